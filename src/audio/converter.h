// Turns the audio blocks of one stream, whatever their sample format, rate and channel count, into
// the one format that every output plays: 48000 Hz, two channels, signed 16-bit little-endian.
// Because the outputs never change format, a sender that alternates rates or channel counts never
// makes an output reopen its device; the resampler keeps its state from block to block, so a tone
// stays continuous across block boundaries.
//
// A block is outside input: only whole sample frames are read (a trailing partial frame, such as
// the odd byte of a 16-bit block, is dropped so that later blocks stay aligned), and no more than
// kMaxBlock of one block is converted, so a block of minutes costs no more than half a second of
// work and of playing time. One Converter serves one output's stream of blocks on one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"
#include "media/received.h"

struct SRC_STATE_tag;

namespace corvane::audio {

inline constexpr int kOutputRate = 48000;
inline constexpr int kOutputChannels = 2;
inline constexpr int kOutputFrameBytes = kOutputChannels * 2;
inline constexpr int kOutputBytesPerSecond = kOutputRate * kOutputFrameBytes;
// The most of one block that is played; the rest is dropped. Ordinary blocks last 10-20 ms.
inline constexpr std::chrono::milliseconds kMaxBlock{500};
// Sample rates outside this range are refused: libsamplerate converts by ratios up to 256, and
// no real sender goes beyond these.
inline constexpr int kMinRate = 1000;
inline constexpr int kMaxRate = 768000;

// Converted samples: for a 48000 Hz stereo signed 16-bit block they are the block's own bytes,
// borrowed, so the frame must outlive the result; every other block has a new buffer.
struct Pcm {
  std::vector<uint8_t> converted;
  std::span<const uint8_t> borrowed;
  bool is_borrowed = false;
  // Milliseconds of the block's end that were not converted because the block was longer than
  // kMaxBlock; 0 for every ordinary block.
  int64_t cut_ms = 0;

  std::span<const uint8_t> bytes() const {
    return is_borrowed ? borrowed : std::span<const uint8_t>(converted);
  }
};

class Converter {
 public:
  Converter();
  ~Converter();
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  // Converts one block. Fails with "unexpected EOF" for an unknown sample format and with
  // "audio: sample rate %d not supported" or "audio: %d channels not supported" for a rate
  // outside [kMinRate, kMaxRate] or a channel count below 1. More than two channels are mixed
  // down to stereo (the usual layouts up to 7.1; beyond eight channels the first two are kept).
  base::Result<Pcm> Convert(const media::AudioFrame& frame);

 private:
  SRC_STATE_tag* resampler_ = nullptr;  // made at the first block that needs it
  int rate_ = 0;                        // the input rate the resampler's state belongs to
  std::vector<float> stereo_;           // reused between blocks
  std::vector<float> resampled_;
  std::vector<short> shorts_;
};

// Bytes of one input sample of a Format code, 0 for an unknown code.
int BytesPerSample(int32_t format);

}  // namespace corvane::audio
