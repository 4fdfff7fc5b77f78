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
  receive::AudioFrame frame;
  frame.Format = data[0] % 6;
  frame.SampleRate = 48000;
  frame.Speakers = 2;
  frame.PCM.assign(data + 1, data + size);
  const size_t n = frame.PCM.size();
  auto out = audio::toS16LE(frame);
  if (!out.ok()) {
    FUZZ_CHECK(frame.Format < protocol::AudioFormatU8 || frame.Format > protocol::AudioFormatF32);
    return 0;
  }
  const size_t got = out->bytes().size();
  switch (frame.Format) {
    case protocol::AudioFormatU8:
      FUZZ_CHECK(got == 2 * n);
      break;
    case protocol::AudioFormatS16:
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
