// Sample helpers shared by the audio outputs: how one input sample of the stream's formats is
// read. Both the block converter and ToS16LE follow these rules, so they agree sample for sample.
#pragma once

#include <cmath>
#include <cstdint>

namespace corvane::audio {

inline uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Float samples beyond full scale are clipped, NaN is silence; the rest truncates toward zero.
inline int16_t FloatToS16(float f) {
  double x = f;
  if (std::isnan(x)) return 0;
  if (x >= 1.0) return 32767;
  if (x <= -1.0) return -32768;
  return static_cast<int16_t>(32767.0 * x);
}

}  // namespace corvane::audio
