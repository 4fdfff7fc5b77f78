// The audio sink's conversion to signed 16-bit on arbitrary blocks: the first byte picks the
// format code (0 to 5, so unknown codes are tried too), the rest are the samples.
#include <cstddef>
#include <cstdint>

#include "audio/sink.h"
#include "check.h"
#include "protocol/packet.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  media::AudioFrame frame;
  frame.format = data[0] % 6;
  frame.sample_rate = 48000;
  frame.speakers = 2;
  frame.pcm.assign(data + 1, data + size);
  const size_t n = frame.pcm.size();
  auto out = audio::ToS16LE(frame);
  if (!out.ok()) {
    FUZZ_CHECK(frame.format < protocol::kAudioFormatU8 || frame.format > protocol::kAudioFormatF32);
    return 0;
  }
  const size_t got = out->bytes().size();
  switch (frame.format) {
    case protocol::kAudioFormatU8:
      FUZZ_CHECK(got == 2 * n);
      break;
    case protocol::kAudioFormatS16:
      FUZZ_CHECK(got == n || got == (n & ~size_t{1}));
      break;
    default:
      FUZZ_CHECK(got == n / 4 * 2);
      break;
  }
  uint32_t sum = 0;  // every byte handed out is readable
  for (uint8_t b : out->bytes()) sum += b;
  (void)sum;
  return 0;
}
