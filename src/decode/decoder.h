// Decoder: turns the JPEG bytes of one received video frame into a BGRA or RGBA Frame, or into
// YUV planes, with libturbojpeg. Each Decoder owns one decompressor handle and is used by one
// thread at a time; it has no lock. Decode takes each frame's pixel buffer from a pool of its
// own (media::FramePool): the Frame holds its buffer, which goes back to the pool when the last
// sink lets go of the frame. DecodeInto writes into memory the caller owns instead.
//
// Every frame is first checked (CheckFrame) before any pixel memory is set aside for it: its
// markers are walked, its declared size bounded, and its scans held to a budget in proportion
// to its size, so that a frame costs at most what an honest frame of its size costs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "decode/inspect.h"
#include "media/frame.h"
#include "media/frame_pool.h"

namespace corvane::decode {

// How much smaller than the sent picture a frame is decoded, as the denominator of the fraction
// of its width and height. Only these: the library's DCT scaling makes 1/2, 1/4 and 1/8 cheaper
// than a full decode, while 3/4, 5/8 and 7/8 cost 1.75-2.9 times a full decode.
enum class Scale : int { kFull = 1, kHalf = 2, kQuarter = 4, kEighth = 8 };

// The length of a side of `size` pixels at scale s, rounded up as the library does.
inline int64_t ScaledSize(int64_t size, Scale s) {
  const int64_t d = static_cast<int64_t>(s);
  return (size + d - 1) / d;
}

// The smallest scale at which a width x height picture is still at least need_w x need_h; kFull
// when a need is 0 (unknown) or not smaller than the picture.
Scale PickScale(int64_t width, int64_t height, int64_t need_w, int64_t need_h);

// Refuses, before anything is allocated for it, a frame that is not a whole JPEG image (see
// InspectJpeg), that declares more than 2^30 bytes of pixels, that has less coded data than its
// size needs, or whose scans would cost more than an honest frame of its size (see
// decoder.cpp). Pure; any thread. Errors have code kInvalidData or
// kUnsupported.
base::Result<JpegLayout> CheckFrame(std::span<const uint8_t> jpeg);

// Cuts a received frame after its image: bytes after the EOI are a sender's padding, not the
// picture, so they are neither kept with the frame nor saved in a screenshot. The memory is
// given back when the padding was most of it (a 640 x 480 frame padded with 200 MiB kept them).
void TrimToImage(base::Bytes* jpeg, const JpegLayout& layout);

class Decoder {
 public:
  // A Decoder with its own decompressor handle.
  static base::Result<std::unique_ptr<Decoder>> Create();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Decodes one JPEG image at `scale`; jpeg is read during the call only. After a failure the
  // Decoder stays usable and the next call starts afresh.
  base::Result<media::Frame> Decode(std::span<const uint8_t> jpeg, uint64_t timestamp,
                                    media::PixelOrder order = media::PixelOrder::kBgra,
                                    Scale scale = Scale::kFull);

  // The same, for a frame that CheckFrame accepted as `layout`.
  base::Result<media::Frame> Decode(std::span<const uint8_t> jpeg, const JpegLayout& layout,
                                    uint64_t timestamp, media::PixelOrder order,
                                    Scale scale = Scale::kFull);

  // Decodes an image that CheckFrame accepted as `layout` into dst: ScaledSize(height) rows of
  // ScaledSize(width) pixels, `stride` bytes apart. Nothing but the decode writes dst.
  base::Status DecodeInto(std::span<const uint8_t> jpeg, const JpegLayout& layout, Scale scale,
                          media::PixelOrder order, std::span<uint8_t> dst, int64_t stride);

  // Decodes a 4:2:0 or 4:2:2 image to its YUV planes at `scale` (Frame::yuv, pix empty), with
  // no colour conversion, in a pooled buffer as Decode does. Other subsamplings and colour
  // spaces fail with kUnsupported: the caller decodes those to RGB.
  base::Result<media::Frame> DecodeYuv(std::span<const uint8_t> jpeg, uint64_t timestamp,
                                       Scale scale = Scale::kFull);
  base::Result<media::Frame> DecodeYuv(std::span<const uint8_t> jpeg, const JpegLayout& layout,
                                       uint64_t timestamp, Scale scale = Scale::kFull);

  // Destroys the handle; later calls do nothing. The pixel buffer is kept until destruction.
  void Close();

  // The size of the pixel buffers full-size frames get now: the largest frame (in bytes) since
  // the pool last shrank (media::FramePool).
  size_t buffer_size() const { return pool_.BufferSize(); }

 private:
  // tjhandle is a void*; the deleter calls tjDestroy.
  struct HandleDeleter {
    void operator()(void* handle) const;
  };
  using Handle = std::unique_ptr<void, HandleDeleter>;

  explicit Decoder(Handle handle) : handle_(std::move(handle)) {}

  void RenewHandle();

  Handle handle_;  // null once closed
  media::FramePool pool_;
};

}  // namespace corvane::decode
