// Frame: one decoded picture, BGRA, rows packed. Pix is borrowed from the decoder and stays
// valid only until its next Decode; consumers copy what they keep.
#pragma once

#include <cstdint>
#include <span>

namespace corvane::decode {

struct Frame {
  std::span<const uint8_t> Pix;  // Width * Height * 4 bytes: B, G, R, A
  int64_t Width = 0;
  int64_t Height = 0;
  int64_t Stride = 0;  // always Width * 4
  uint64_t Timestamp = 0;
};

}  // namespace corvane::decode
