/*
 * Checks a received block against its own header, then fills out_ either by a plain copy or
 * through the resampler, and returns a view of it. The resampler is built at the first block that
 * needs one and kept in swr_ between calls, since it may hold back input samples that come out
 * with a later block.
 */
#include "record/pcm.h"

#include <cstring>

#include "record/matroska_file.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace corvane::record {
namespace {

constexpr int32_t kMinRate = 8000;
constexpr int32_t kMaxRate = 192000;
constexpr int32_t kMaxChannels = 8;

// The wire's sample formats (1 unsigned 8-bit, 2 signed 16-bit, 3 signed 32-bit, 4 float), all
// little-endian and interleaved.
bool SampleFormat(int32_t format, AVSampleFormat* fmt, int* bytes) {
  switch (format) {
    case 1:
      *fmt = AV_SAMPLE_FMT_U8, *bytes = 1;
      return true;
    case 2:
      *fmt = AV_SAMPLE_FMT_S16, *bytes = 2;
      return true;
    case 3:
      *fmt = AV_SAMPLE_FMT_S32, *bytes = 4;
      return true;
    case 4:
      *fmt = AV_SAMPLE_FMT_FLT, *bytes = 4;
      return true;
    default:
      return false;
  }
}

}  // namespace

PcmConverter::~PcmConverter() { swr_free(&swr_); }

base::Result<std::span<const int16_t>> PcmConverter::Convert(const media::AudioFrame& block) {
  AVSampleFormat fmt{};
  int bytes = 0;
  // The size must match exactly, because swr_convert is told only the frame count: 480 stereo
  // frames of 16 bits need 480 * 2 * 2 = 1920 bytes. Negative counts are refused before the cast
  // to size_t would make them huge.
  if (!SampleFormat(block.format, &fmt, &bytes) || block.sample_rate < kMinRate ||
      block.sample_rate > kMaxRate || block.speakers < 1 || block.speakers > kMaxChannels ||
      block.frames < 0 ||
      block.pcm.size() != static_cast<size_t>(block.frames) * block.speakers * bytes) {
    return base::Error(base::ErrorCode::kInvalidData, "audio block not in a format it names");
  }
  if (block.format == 2 && block.sample_rate == kAudioRate && block.speakers == kAudioChannels) {
    out_.resize(block.pcm.size() / 2);
    std::memcpy(out_.data(), block.pcm.data(), block.pcm.size());
    return std::span<const int16_t>(out_);
  }
  if (swr_ == nullptr || block.format != format_ || block.sample_rate != rate_ ||
      block.speakers != channels_) {
    // swr_free also nulls swr_, so after a failed setup the next block that needs converting tries
    // again.
    swr_free(&swr_);
    AVChannelLayout in{}, out{};
    // A block carries only a channel count, so the default layout for that count is assumed.
    av_channel_layout_default(&in, block.speakers);
    av_channel_layout_default(&out, kAudioChannels);
    const int r = swr_alloc_set_opts2(&swr_, &out, AV_SAMPLE_FMT_S16, kAudioRate, &in, fmt,
                                      block.sample_rate, 0, nullptr);
    av_channel_layout_uninit(&in);
    av_channel_layout_uninit(&out);
    if (r < 0 || swr_ == nullptr || swr_init(swr_) < 0) {
      swr_free(&swr_);
      return base::Error(base::ErrorCode::kFailed, "audio converter");
    }
    format_ = block.format;
    rate_ = block.sample_rate;
    channels_ = block.speakers;
  }
  // An upper bound in frames per channel, counting samples still held in swr_; 480 frames at 44100
  // Hz make about 522 at 48000.
  const int room = swr_get_out_samples(swr_, block.frames);
  if (room < 0) return base::Error(base::ErrorCode::kFailed, "audio converter");
  out_.resize(static_cast<size_t>(room) * kAudioChannels);
  auto* out_ptr = reinterpret_cast<uint8_t*>(out_.data());
  const uint8_t* in_ptr = block.pcm.data();
  const int n = swr_convert(swr_, &out_ptr, room, &in_ptr, block.frames);
  if (n < 0) return base::Error(base::ErrorCode::kFailed, "audio converter");
  // Trimmed to what was really produced, which may be nothing; the caller then gets an empty span,
  // not an error.
  out_.resize(static_cast<size_t>(n) * kAudioChannels);
  return std::span<const int16_t>(out_);
}

}  // namespace corvane::record
