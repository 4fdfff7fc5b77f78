// A sine as a sender would send it: consecutive audio blocks of any sample format (2 signed
// 16-bit, 4 float), rate and channel count, the phase continuing from block to block, the same
// sample on every channel.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

#include "media/received.h"

namespace corvane::testing {

struct Tone {
  double hz = 1000;
  double amplitude = 0.5;
  int rate = 48000;
  int channels = 2;
  int format = 4;
  int64_t next = 0;

  media::AudioFrame Block(int frames) {
    media::AudioFrame f;
    f.format = format;
    f.sample_rate = rate;
    f.speakers = channels;
    f.frames = frames;
    for (int i = 0; i < frames; ++i, ++next) {
      double x = amplitude * std::sin(2 * M_PI * hz * static_cast<double>(next) / rate);
      for (int ch = 0; ch < channels; ++ch) {
        if (format == 2) {
          auto u = static_cast<uint16_t>(static_cast<int16_t>(std::lround(x * 32767)));
          f.pcm.push_back(static_cast<uint8_t>(u & 0xff));
          f.pcm.push_back(static_cast<uint8_t>(u >> 8));
        } else {
          auto u = std::bit_cast<uint32_t>(static_cast<float>(x));
          for (int k = 0; k < 4; ++k) f.pcm.push_back(static_cast<uint8_t>(u >> (8 * k)));
        }
      }
    }
    return f;
  }

  // Blocks of 10 ms, as the test sender sends them.
  media::AudioFrame Block10ms() { return Block(rate / 100); }
};

}  // namespace corvane::testing
