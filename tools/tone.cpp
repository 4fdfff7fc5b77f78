/*
 * Renders a sine as interleaved samples, low byte first. Each value comes from the running frame
 * count pos_, not from a per-block phase, so consecutive blocks join without a jump.
 */
#include "tools/tone.h"

#include <bit>
#include <cmath>
#include <numbers>

#include "protocol/packet.h"

namespace corvane::tools {

int Tone::SampleBytes(int32_t format) {
  switch (format) {
    case protocol::kAudioFormatU8:
      return 1;
    case protocol::kAudioFormatS16:
      return 2;
    default:
      return 4;
  }
}

Bytes Tone::Next(int frames) {
  const int sb = SampleBytes(format_);
  Bytes out(static_cast<size_t>(frames) * channels_ * sb);
  uint8_t* p = out.data();
  for (int f = 0; f < frames; ++f, ++pos_) {
    const double v = level_ * std::sin(2 * std::numbers::pi * hz_ * static_cast<double>(pos_) /
                                       static_cast<double>(rate_));
    uint32_t word = 0;
    switch (format_) {
      case protocol::kAudioFormatU8:
        // Unsigned samples centre on 128, so at level 1 they run from 1 to 255.
        word = static_cast<uint8_t>(std::lround(128 + v * 127));
        break;
      case protocol::kAudioFormatS16:
        // Going through int16_t keeps the two's complement bits: -1 becomes 0xffff.
        word = static_cast<uint16_t>(static_cast<int16_t>(std::lround(v * 32767)));
        break;
      case protocol::kAudioFormatS32:
        word = static_cast<uint32_t>(static_cast<int32_t>(std::llround(v * 2147483647.0)));
        break;
      default:
        word = std::bit_cast<uint32_t>(static_cast<float>(v));
    }
    for (int ch = 0; ch < channels_; ++ch) {
      // Shifting makes the byte order independent of the host: 0x1234 goes out as 34 12.
      for (int k = 0; k < sb; ++k) *p++ = static_cast<uint8_t>(word >> (8 * k));
    }
  }
  return out;
}

}  // namespace corvane::tools
