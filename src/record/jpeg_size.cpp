#include "record/jpeg_size.h"

namespace corvane::record {

std::optional<std::pair<int64_t, int64_t>> JpegSize(std::span<const uint8_t> jpeg) {
  const size_t n = jpeg.size();
  if (n < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return std::nullopt;
  size_t i = 2;
  while (i + 4 <= n) {
    if (jpeg[i] != 0xFF) return std::nullopt;
    const uint8_t marker = jpeg[i + 1];
    if (marker == 0xFF) {  // fill byte before a marker
      ++i;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // no length follows
      i += 2;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) return std::nullopt;  // scan or end: no frame header
    const size_t len = (size_t{jpeg[i + 2]} << 8) | jpeg[i + 3];
    if (len < 2 || i + 2 + len > n) return std::nullopt;
    // SOF0..SOF15 but DHT (C4), JPG (C8) and DAC (CC): precision, height, width.
    const bool frame_header =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame_header) {
      if (len < 7) return std::nullopt;
      const int64_t h = (int64_t{jpeg[i + 5]} << 8) | jpeg[i + 6];
      const int64_t w = (int64_t{jpeg[i + 7]} << 8) | jpeg[i + 8];
      if (w == 0 || h == 0) return std::nullopt;
      return std::pair{w, h};
    }
    i += 2 + len;
  }
  return std::nullopt;
}

}  // namespace corvane::record
