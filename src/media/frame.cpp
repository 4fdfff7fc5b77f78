#include "media/frame.h"

namespace corvane::media {

bool WellFormed(const Frame& frame) {
  if (frame.width <= 0 || frame.height <= 0) return false;
  size_t need = 0;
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

}  // namespace corvane::media
