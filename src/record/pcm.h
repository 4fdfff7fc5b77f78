// PcmConverter: brings received audio blocks to the recording's one format, 48 kHz stereo
// signed 16-bit. A block already in that format passes through untouched; any other goes through
// libswresample, set up again whenever the sender's format, rate or channel count changes, so a
// change in the middle of a recording keeps one audio track. Used by one thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"
#include "media/received.h"

struct SwrContext;

namespace corvane::record {

class PcmConverter {
 public:
  PcmConverter() = default;
  ~PcmConverter();
  PcmConverter(const PcmConverter&) = delete;
  PcmConverter& operator=(const PcmConverter&) = delete;

  // The block as interleaved stereo samples, valid until the next call. A block whose size does
  // not match its header, or whose format, rate or channel count is outside what a sender may
  // send, fails with kInvalidData.
  base::Result<std::span<const int16_t>> Convert(const media::AudioFrame& block);

 private:
  SwrContext* swr_ = nullptr;
  int32_t format_ = 0, rate_ = 0, channels_ = 0;  // what swr_ was set up for
  std::vector<int16_t> out_;
};

}  // namespace corvane::record
