// The audio converter every output plays through, on arbitrary blocks: the first bytes pick the
// format code (0 to 5, so unknown codes are tried too), the channel count and the sample rate,
// the rest are the samples. Several blocks go through one Converter, as a stream's do, so the
// resampler's state is carried from block to block and across rate changes.
#include <cstddef>
#include <cstdint>

#include "audio/converter.h"
#include "check.h"
#include "protocol/packet.h"

using namespace corvane;

namespace {

// Rates a sender may name, the refused ones at both ends included.
constexpr int kRates[] = {48000, 44100, 8000, 96000, 22050, 192000, 11025, 768000,
                          1000,  999,   0,    -48000, 768001, 16000, 32000, 24000};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  audio::Converter conv;
  // Each block: 3 header bytes (format, channels, rate index) and a length byte, then samples.
  while (size >= 4) {
    media::AudioFrame frame;
    frame.format = data[0] % 6;
    frame.speakers = static_cast<int32_t>(data[1] % 12) - 1;  // -1 to 10
    frame.sample_rate = kRates[data[2] % std::size(kRates)];
    size_t n = size_t{data[3]} * 16;
    data += 4;
    size -= 4;
    if (n > size) n = size;
    frame.pcm.assign(data, data + n);
    data += n;
    size -= n;

    auto out = conv.Convert(frame);
    const int bps = audio::BytesPerSample(frame.format);
    if (!out.ok()) {
      FUZZ_CHECK(bps == 0 || frame.speakers < 1 || frame.sample_rate < audio::kMinRate ||
                 frame.sample_rate > audio::kMaxRate);
      continue;
    }
    FUZZ_CHECK(bps > 0 && frame.speakers >= 1);
    const auto bytes = out->bytes();
    FUZZ_CHECK(bytes.size() % audio::kOutputFrameBytes == 0);
    const size_t in_frames = n / (static_cast<size_t>(bps) * static_cast<size_t>(frame.speakers));
    if (frame.sample_rate == audio::kOutputRate) {
      FUZZ_CHECK(bytes.size() / audio::kOutputFrameBytes == in_frames);
    } else {
      // Resampled: never more than the ratio allows, plus the filter's slack.
      const double ratio = double(audio::kOutputRate) / frame.sample_rate;
      FUZZ_CHECK(bytes.size() / audio::kOutputFrameBytes <= size_t(double(in_frames) * ratio) + 64);
    }
    uint32_t sum = 0;  // every byte handed out is readable
    for (uint8_t b : bytes) sum += b;
    (void)sum;
  }
  return 0;
}
