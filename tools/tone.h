// Sound for the test sender: a continuous sine tone cut into blocks in any of the stream's audio
// formats. Each Tone belongs to one thread at a time.
#pragma once

#include <cstdint>

#include "tools/pattern.h"

namespace corvane::tools {

class Tone {
 public:
  // format is one of the protocol's audio format codes 1 to 4.
  Tone(int32_t format, int rate, int channels, double hz, double level)
      : format_(format), rate_(rate), channels_(channels), hz_(hz), level_(level) {}
  // The next `frames` sample frames, interleaved; the phase carries on from block to block.
  Bytes Next(int frames);
  static int SampleBytes(int32_t format);

 private:
  int32_t format_;
  int rate_, channels_;
  double hz_, level_;
  uint64_t pos_ = 0;
};

}  // namespace corvane::tools
