// Frame: one decoded picture, BGRA, rows packed. pix is borrowed from the decoder and stays
// valid only until its next Decode; every sink copies what it keeps before Push returns.
#pragma once

#include <cstdint>
#include <span>

namespace corvane::media {

struct Frame {
  std::span<const uint8_t> pix;  // width * height * 4 bytes: B, G, R, A
  int64_t width = 0;
  int64_t height = 0;
  int64_t stride = 0;  // always width * 4
  uint64_t timestamp = 0;
};

}  // namespace corvane::media
