/*
 * Checks a frame's claimed sizes against the bytes it really spans, for packed four-byte pixels
 * and for separate planes, without reading a pixel.
 */
#include "media/frame.h"

namespace corvane::media {

bool WellFormed(const Frame& frame) {
  if (frame.width <= 0 || frame.height <= 0) return false;
  size_t need = 0;
  // A wrapped product could match a small span: 2^32 by 2^32 would wrap to 0 and pass with empty
  // pix.
  if (__builtin_mul_overflow(static_cast<uint64_t>(frame.width),
                             static_cast<uint64_t>(frame.height), &need) ||
      __builtin_mul_overflow(need, size_t{4}, &need)) {
    return false;
  }
  if (frame.pix.size() != need) return false;
  // Pixels said to be in a buffer must lie inside it.
  if (frame.buffer) {
    const uint8_t* begin = frame.buffer->data();
    if (frame.pix.data() < begin || frame.pix.data() + need > begin + frame.buffer->size()) {
      return false;
    }
  }
  return true;
}

bool WellFormedYuv(const Frame& frame) {
  if (!frame.yuv || frame.width <= 0 || frame.height <= 0) return false;
  const YuvPlanes& p = *frame.yuv;
  // Odd sizes round up: a 5 by 5 picture with half-height chroma needs 3 by 3 samples.
  const int64_t cw = (frame.width + 1) / 2;
  const int64_t ch = p.chroma_half_height ? (frame.height + 1) / 2 : frame.height;
  if (p.y_stride < frame.width || p.uv_stride < cw) return false;
  // Bounded by the frame size limit (2^30 bytes of BGRA), so the products cannot overflow.
  if (frame.width > (int64_t{1} << 16) || frame.height > (int64_t{1} << 16)) return false;
  // The last row needs only its width, not a whole stride: 3 rows of 5 at stride 8 take 8 * 2 + 5
  // = 21 bytes.
  auto holds = [](std::span<const uint8_t> plane, int64_t stride, int64_t rows, int64_t width) {
    return static_cast<int64_t>(plane.size()) >= stride * (rows - 1) + width;
  };
  return holds(p.y, p.y_stride, frame.height, frame.width) && holds(p.u, p.uv_stride, ch, cw) &&
         holds(p.v, p.uv_stride, ch, cw);
}

}  // namespace corvane::media
