// Pictures and sound for the test sender: a moving colour-bar pattern, a flat colour, and a
// sine tone in any of the stream's audio formats, plus a small RAII JPEG encoder. Used by
// corvane-send only; each object belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

namespace corvane::tools {

using Bytes = std::vector<uint8_t>;

// Frame `index` of a cycle of `cycle` frames: colour bars, a grey ramp, a white block that
// crosses the picture once per cycle, and the index as digits. RGB, rows packed.
Bytes DrawPattern(int width, int height, int index, int cycle);

// A flat picture of one colour. RGB, rows packed.
Bytes DrawSolid(int width, int height, uint8_t r, uint8_t g, uint8_t b);

class JpegEncoder {
 public:
  static base::Result<JpegEncoder> New();
  JpegEncoder(JpegEncoder&& o) noexcept;
  JpegEncoder& operator=(JpegEncoder&&) = delete;
  JpegEncoder(const JpegEncoder&) = delete;
  ~JpegEncoder();

  // subsamp is 420, 422 or 444.
  base::Result<Bytes> Encode(const Bytes& rgb, int width, int height, int quality, int subsamp);

 private:
  explicit JpegEncoder(void* h) : h_(h) {}
  void* h_;
};

// A continuous sine tone cut into blocks; the phase carries on from block to block.
class Tone {
 public:
  // format is one of the protocol's audio format codes 1 to 4.
  Tone(int32_t format, int rate, int channels, double hz, double level)
      : format_(format), rate_(rate), channels_(channels), hz_(hz), level_(level) {}
  // The next `frames` sample frames, interleaved.
  Bytes Next(int frames);
  static int SampleBytes(int32_t format);

 private:
  int32_t format_;
  int rate_, channels_;
  double hz_, level_;
  uint64_t pos_ = 0;
};

}  // namespace corvane::tools
