// Sample helpers shared by the audio outputs: how one input sample of the stream's formats is
// read, in one place so that every reader of the stream's samples agrees with the converter.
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
