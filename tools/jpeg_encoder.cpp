/*
 * Compresses packed RGB pictures to JPEG through a TurboJPEG handle, which Create makes and
 * HandleDeleter destroys, and returns library failures as errors.
 */
#include "tools/jpeg_encoder.h"

#include <turbojpeg.h>

#include <string>

namespace corvane::tools {

void JpegEncoder::HandleDeleter::operator()(void* handle) const { tjDestroy(handle); }

base::Result<JpegEncoder> JpegEncoder::Create() {
  tjhandle h = tjInitCompress();
  if (h == nullptr) return base::Error(std::string("turbojpeg: ") + tjGetErrorStr());
  return JpegEncoder(Handle(h));
}

base::Result<Bytes> JpegEncoder::Encode(const Bytes& rgb, int width, int height, int quality,
                                        int subsamp) {
  int ss = subsamp == 444 ? TJSAMP_444 : subsamp == 422 ? TJSAMP_422 : TJSAMP_420;
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // The 0 after width is the pitch and means rows without padding, width * 3 bytes each.
  if (tjCompress2(handle_.get(), rgb.data(), width, 0, height, TJPF_RGB, &out, &size, ss, quality,
                  TJFLAG_FASTDCT) != 0) {
    tjFree(out);
    return base::Error(std::string("turbojpeg: ") + tjGetErrorStr2(handle_.get()));
  }
  // The library allocated out, so its bytes are copied before tjFree.
  Bytes jpeg(out, out + size);
  tjFree(out);
  return jpeg;
}

}  // namespace corvane::tools
