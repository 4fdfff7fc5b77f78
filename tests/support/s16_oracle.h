// A second, deliberately plain reading of the stream's sample formats into signed 16-bit
// little-endian, for tests that check what an output played: at 48000 Hz stereo the converter
// must give exactly these bytes. Trailing bytes that do not make a whole sample are dropped; an
// unknown format code gives an empty result.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "media/received.h"

namespace corvane::test {

inline std::optional<std::vector<uint8_t>> ToS16LE(const media::AudioFrame& frame) {
  const auto& in = frame.pcm;
  std::vector<uint8_t> out;
  auto put = [&out](int16_t s) {
    auto u = static_cast<uint16_t>(s);
    out.push_back(static_cast<uint8_t>(u & 0xff));
    out.push_back(static_cast<uint8_t>(u >> 8));
  };
  auto le32 = [&in](size_t i) {
    return uint32_t{in[i]} | uint32_t{in[i + 1]} << 8 | uint32_t{in[i + 2]} << 16 |
           uint32_t{in[i + 3]} << 24;
  };
  switch (frame.format) {
    case 1:  // unsigned 8-bit
      for (uint8_t b : in) put(static_cast<int16_t>((int{b} - 128) * 256));
      return out;
    case 2:  // signed 16-bit
      out.assign(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(in.size() & ~size_t{1}));
      return out;
    case 3:  // signed 32-bit: the upper half
      for (size_t i = 0; i + 4 <= in.size(); i += 4) put(static_cast<int16_t>(le32(i) >> 16));
      return out;
    case 4:  // float: clipped at full scale, NaN silent, truncated toward zero
      for (size_t i = 0; i + 4 <= in.size(); i += 4) {
        const double x = std::bit_cast<float>(le32(i));
        put(std::isnan(x) ? 0 : x >= 1.0 ? 32767 : x <= -1.0 ? -32768
                                         : static_cast<int16_t>(32767.0 * x));
      }
      return out;
    default:
      return std::nullopt;
  }
}

}  // namespace corvane::test
