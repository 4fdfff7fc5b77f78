#include "decode/decoder.h"

#include <turbojpeg.h>

namespace corvane::decode {

namespace {

// Refused before any allocation: a header can declare up to 65535 x 65535 pixels (16 GiB of
// BGRA) in a few hundred bytes, so one hostile frame could otherwise exhaust memory. 2^30 bytes
// still admits 16384 x 16384.
constexpr uint64_t kMaxFrameBytes = uint64_t{1} << 30;

}  // namespace

void Decoder::HandleDeleter::operator()(void* handle) const { tjDestroy(handle); }

base::Result<std::unique_ptr<Decoder>> Decoder::Create() {
  Handle handle(tjInitDecompress());
  if (!handle) return base::Error("turbojpeg: tjInitDecompress failed");
  return std::unique_ptr<Decoder>(new Decoder(std::move(handle)));
}

void Decoder::Close() { handle_.reset(); }

base::Result<media::Frame> Decoder::Decode(std::span<const uint8_t> jpeg, uint64_t timestamp,
                                           media::PixelOrder order) {
  if (jpeg.size() < 2) return base::Error("turbojpeg: empty jpeg");
  // A closed Decoder has no handle to read the header with.
  if (!handle_) return base::Error("turbojpeg: decompress header failed");

  int width = 0, height = 0, subsamp = 0;
  const auto len = static_cast<unsigned long>(jpeg.size());
  if (tjDecompressHeader2(handle_.get(), const_cast<uint8_t*>(jpeg.data()), len, &width, &height,
                          &subsamp) != 0) {
    return base::Error("turbojpeg: decompress header failed");
  }
  if (width <= 0 || height <= 0) return base::Error("turbojpeg: invalid dimensions");
  const uint64_t need = uint64_t(width) * uint64_t(height) * 4;
  if (need > kMaxFrameBytes) return base::Error("turbojpeg: invalid dimensions");

  if (buf_.size() < need) {
    // A fresh zero-filled buffer of exactly the frame's size; the old pixels are not worth copying.
    buf_ = std::vector<uint8_t>(need);
  }
  const int format = order == media::PixelOrder::kRgba ? TJPF_RGBA : TJPF_BGRA;
  if (tjDecompress2(handle_.get(), jpeg.data(), len, buf_.data(), width, 0, height, format, 0) !=
      0) {
    return base::Error("turbojpeg: decompress failed");
  }
  return media::Frame{
      .pix = std::span<const uint8_t>(buf_.data(), need),
      .width = width,
      .height = height,
      .stride = int64_t{width} * 4,
      .timestamp = timestamp,
      .order = order,
      .storage = &buf_,
      .jpeg = nullptr,
  };
}

}  // namespace corvane::decode
