#include "audio/converter.h"

#include <samplerate.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>

#include "audio/samples.h"
#include "protocol/packet.h"

namespace corvane::audio {

static_assert(std::endian::native == std::endian::little,
              "the outputs' samples are written in host order");

namespace {

// One input sample as signed 16-bit, by the same rules as the format table of the sink.
int16_t SampleAt(int32_t format, const uint8_t* p) {
  switch (format) {
    case protocol::kAudioFormatU8:
      return static_cast<int16_t>((p[0] - 128) * 256);
    case protocol::kAudioFormatS16:
      return static_cast<int16_t>(p[0] | p[1] << 8);
    case protocol::kAudioFormatS32:
      return static_cast<int16_t>(p[2] | p[3] << 8);  // the upper half, sign included
    default:
      return FloatToS16(std::bit_cast<float>(Le32(p)));
  }
}

// How each channel of the usual WAVE layouts goes into the left and right output; the low
// frequency channel is left out. Layouts: 3 FL FR FC, 4 FL FR BL BR, 5 FL FR FC BL BR,
// 6 FL FR FC LFE BL BR, 7 FL FR FC LFE BC SL SR, 8 FL FR FC LFE BL BR SL SR.
struct Gain {
  float left, right;
};
constexpr float kSide = 0.7071f;
constexpr Gain kFL{1, 0}, kFR{0, 1}, kFC{kSide, kSide}, kLFE{0, 0}, kBL{kSide, 0}, kBR{0, kSide},
    kBC{0.5f, 0.5f};
constexpr std::array<std::array<Gain, 8>, 9> kDownmix{{
    {},
    {},
    {},
    {{kFL, kFR, kFC}},
    {{kFL, kFR, kBL, kBR}},
    {{kFL, kFR, kFC, kBL, kBR}},
    {{kFL, kFR, kFC, kLFE, kBL, kBR}},
    {{kFL, kFR, kFC, kLFE, kBC, kBL, kBR}},
    {{kFL, kFR, kFC, kLFE, kBL, kBR, kBL, kBR}},
}};

// Interleaved stereo floats in [-1, 1) from `frames` whole input frames.
void ToStereo(int32_t format, int bps, int channels, const uint8_t* in, size_t frames,
              std::vector<float>& out) {
  out.resize(frames * 2);
  const size_t frame_bytes = static_cast<size_t>(channels) * bps;
  auto at = [&](size_t f, int ch) {
    return SampleAt(format, in + f * frame_bytes + static_cast<size_t>(ch) * bps) / 32768.0f;
  };
  if (channels <= 2 || channels > 8) {
    // Mono goes to both sides; beyond 7.1 no layout is standard, and the first two channels are
    // the front pair in every one of them.
    for (size_t f = 0; f < frames; ++f) {
      out[2 * f] = at(f, 0);
      out[2 * f + 1] = channels == 1 ? out[2 * f] : at(f, 1);
    }
    return;
  }
  const auto& gains = kDownmix[static_cast<size_t>(channels)];
  float total_left = 0, total_right = 0;
  for (int ch = 0; ch < channels; ++ch) {
    total_left += gains[static_cast<size_t>(ch)].left;
    total_right += gains[static_cast<size_t>(ch)].right;
  }
  for (size_t f = 0; f < frames; ++f) {
    float l = 0, r = 0;
    for (int ch = 0; ch < channels; ++ch) {
      float x = at(f, ch);
      l += gains[static_cast<size_t>(ch)].left * x;
      r += gains[static_cast<size_t>(ch)].right * x;
    }
    // Divided by the sum of the gains, so that full scale on every channel stays in range.
    out[2 * f] = l / total_left;
    out[2 * f + 1] = r / total_right;
  }
}

}  // namespace

int BytesPerSample(int32_t format) {
  switch (format) {
    case protocol::kAudioFormatU8:
      return 1;
    case protocol::kAudioFormatS16:
      return 2;
    case protocol::kAudioFormatS32:
    case protocol::kAudioFormatF32:
      return 4;
    default:
      return 0;
  }
}

Converter::Converter() = default;

Converter::~Converter() {
  if (resampler_ != nullptr) src_delete(resampler_);
}

base::Result<Pcm> Converter::Convert(const media::AudioFrame& frame) {
  const int bps = BytesPerSample(frame.format);
  // The wording users know for a refused sample format; the code is what callers test.
  if (bps == 0) return base::Error(base::ErrorCode::kUnsupported, "unexpected EOF");
  const int rate = frame.sample_rate;
  const int channels = frame.speakers;
  if (rate < kMinRate || rate > kMaxRate) {
    return base::Error("audio: sample rate " + std::to_string(rate) + " not supported");
  }
  if (channels < 1) {
    return base::Error("audio: " + std::to_string(channels) + " channels not supported");
  }

  Pcm out;
  const size_t frame_bytes = static_cast<size_t>(channels) * static_cast<size_t>(bps);
  size_t frames = frame.pcm.size() / frame_bytes;
  const size_t max_frames = static_cast<size_t>(rate) * kMaxBlock.count() / 1000;
  if (frames > max_frames) {
    out.cut_ms = static_cast<int64_t>((frames - max_frames) * 1000 / static_cast<size_t>(rate));
    frames = max_frames;
  }
  const uint8_t* in = frame.pcm.data();

  if (rate == kOutputRate && channels == kOutputChannels) {
    if (frame.format == protocol::kAudioFormatS16) {
      out.borrowed = std::span<const uint8_t>(in, frames * frame_bytes);
      out.is_borrowed = true;
      return out;
    }
    out.converted.resize(frames * kOutputFrameBytes);
    for (size_t i = 0; i < frames * 2; ++i) {
      auto s = static_cast<uint16_t>(SampleAt(frame.format, in + i * static_cast<size_t>(bps)));
      out.converted[2 * i] = static_cast<uint8_t>(s & 0xff);
      out.converted[2 * i + 1] = static_cast<uint8_t>(s >> 8);
    }
    return out;
  }

  ToStereo(frame.format, bps, channels, in, frames, stereo_);
  const float* samples = stereo_.data();
  size_t out_frames = frames;
  if (rate != kOutputRate) {
    if (resampler_ == nullptr) {
      int err = 0;
      resampler_ = src_new(SRC_SINC_FASTEST, kOutputChannels, &err);
      if (resampler_ == nullptr) return base::Error(std::string("audio: ") + src_strerror(err));
    }
    if (rate_ != rate) {
      src_reset(resampler_);  // the filter's history belongs to the old rate
      rate_ = rate;
    }
    const double ratio = static_cast<double>(kOutputRate) / rate;
    resampled_.resize((static_cast<size_t>(static_cast<double>(frames) * ratio) + 64) * 2);
    SRC_DATA d{};
    d.src_ratio = ratio;
    size_t used = 0;
    out_frames = 0;
    while (used < frames) {
      d.data_in = stereo_.data() + 2 * used;
      d.input_frames = static_cast<long>(frames - used);
      d.data_out = resampled_.data() + 2 * out_frames;
      d.output_frames = static_cast<long>(resampled_.size() / 2 - out_frames);
      if (int err = src_process(resampler_, &d); err != 0) {
        src_reset(resampler_);
        return base::Error(std::string("audio: ") + src_strerror(err));
      }
      used += static_cast<size_t>(d.input_frames_used);
      out_frames += static_cast<size_t>(d.output_frames_gen);
      if (d.input_frames_used == 0 && d.output_frames_gen == 0) break;  // nothing more it takes
      if (resampled_.size() / 2 - out_frames < 64) resampled_.resize(resampled_.size() * 2);
    }
    samples = resampled_.data();
  } else {
    rate_ = 0;  // a later resampled block starts from a clean filter
  }

  // A block too short to fill the resampler's filter, or one with no whole frame, gives nothing
  // yet; the empty buffers have no storage to copy between.
  if (out_frames == 0) return out;
  shorts_.resize(out_frames * kOutputChannels);
  src_float_to_short_array(samples, shorts_.data(), static_cast<int>(shorts_.size()));
  out.converted.resize(out_frames * kOutputFrameBytes);
  std::memcpy(out.converted.data(), shorts_.data(), out.converted.size());
  return out;
}

}  // namespace corvane::audio
