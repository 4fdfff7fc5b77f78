// Sample conversion to signed 16-bit little-endian, without any audio device.
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "audio/converter.h"

namespace corvane::audio {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Takes each float's bit pattern apart from the lowest byte up, so the result is little-endian
// whatever the host's order: 1.0f is 0x3F800000 and becomes 00 00 80 3F.
Bytes Floats(std::initializer_list<float> xs) {
  Bytes b;
  for (float x : xs) {
    auto u = std::bit_cast<uint32_t>(x);
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(u >> (8 * i)));
  }
  return b;
}

Bytes S16(std::initializer_list<int16_t> xs) {
  Bytes b;
  for (int16_t x : xs) {
    // Goes through unsigned so that the shift below yields the plain high byte of a negative
    // sample: -32768 becomes 0x8000 and is stored as 00 80.
    auto u = static_cast<uint16_t>(x);
    b.push_back(static_cast<uint8_t>(u & 0xff));
    b.push_back(static_cast<uint8_t>(u >> 8));
  }
  return b;
}

// Rate and channel count are fixed at the output's own, so a frame is always two samples: 2 bytes
// in format 1, 4 in format 2, 8 in formats 3 and 4.
media::AudioFrame Block(int32_t format, Bytes pcm) {
  media::AudioFrame f;
  f.pcm.assign(pcm.begin(), pcm.end());
  f.format = format;
  f.sample_rate = 48000;
  f.speakers = 2;
  return f;
}

// At the outputs' own rate and channel count each sample is only read into signed 16-bit; these
// are the reading rules of every format, whole sample frames only.
TEST(Converter, ReadsEachFormatAtTheOutputRate) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The expected floats follow from scaling by 32767 and cutting toward zero: 0.5 gives 16383.5,
  // hence 16383. Input of -1.0 or below gives -32768 rather than -32767, and NaN gives 0.
  struct Case {
    const char* name;
    int32_t format;
    Bytes in;
    Bytes want;
  } cases[] = {
      {"u8 low, middle, high, one below middle",
       1,
       {0x00, 0x80, 0xFF, 0x7F},
       {0x00, 0x80, 0x00, 0x00, 0x00, 0x7F, 0x00, 0xFF}},
      {"u8 empty", 1, {}, {}},
      {"s16 unchanged", 2, {0x01, 0x02, 0x03, 0x04}, {0x01, 0x02, 0x03, 0x04}},
      {"s16 partial frame dropped", 2, {0x01, 0x02, 0x03, 0x04, 0x05}, {0x01, 0x02, 0x03, 0x04}},
      {"s32 upper half",
       3,
       {0x78, 0x56, 0x34, 0x12, 0x00, 0x00, 0xFF, 0xFF},
       {0x34, 0x12, 0xFF, 0xFF}},
      {"s32 most negative and most positive",
       3,
       {0x00, 0x00, 0x00, 0x80, 0xFF, 0xFF, 0xFF, 0x7F},
       S16({-32768, 32767})},
      {"s32 trailing bytes dropped",
       3,
       {0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0, 0xAA, 0xBB, 0xCC},
       {0x34, 0x12, 0x00, 0x00}},
      {"s32 shorter than a frame", 3, {0xAA, 0xBB, 0xCC, 0xDD, 0xEE}, {}},
      {"f32 clamps, truncation, NaN", 4,
       Floats({1.0f, 2.0f, 0.5f, -0.5f, -1.0f, -3.0f, nan, 0.0f}),
       S16({32767, 32767, 16383, -16383, -32768, -32768, 0, 0})},
      {"f32 infinities and tiny values", 4, Floats({inf, -inf, 1e-9f, -1e-9f, 0.99999f, 0.0f}),
       S16({32767, -32768, 0, 0, 32766, 0})},
      {"f32 trailing bytes dropped", 4,
       [&] {
         // One whole 8-byte frame plus two stray bytes, so only the two samples may come out.
         Bytes b = Floats({0.25f, -0.25f});
         b.push_back(0x3F);
         b.push_back(0x80);
         return b;
       }(),
       S16({8191, -8191})},
  };
  for (const Case& c : cases) {
    // The block is a named variable because the result may point into its bytes, which are read
    // further down.
    media::AudioFrame f = Block(c.format, c.in);
    // A new converter for each case keeps one case's leftovers out of the next.
    Converter conv;
    base::Result<Pcm> got = conv.Convert(f);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
    auto bytes = got->bytes();
    EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), c.want) << c.name;
  }
}

TEST(Converter, LendsTheBytesOfABlockAlreadyInTheOutputFormat) {
  media::AudioFrame f = Block(2, {1, 2, 3, 4, 5});
  Converter conv;
  base::Result<Pcm> got = conv.Convert(f);
  ASSERT_TRUE(got.ok());
  // Equal addresses show that nothing was copied, so the block has to outlive the result.
  EXPECT_EQ(got->bytes().data(), f.pcm.data());
  EXPECT_EQ(got->bytes().size(), 4u) << "the partial trailing frame is dropped";
}

TEST(Converter, UnknownFormatsAreRefusedByCode) {
  // The values lie just below and just above the accepted 1 to 4, then negative and very large.
  for (int32_t format : {0, 5, -1, 1 << 30}) {
    Converter conv;
    // The temporary block is gone after this statement; only the error is read afterwards.
    base::Result<Pcm> got = conv.Convert(Block(format, {0, 0, 0, 0}));
    ASSERT_FALSE(got.ok()) << format;
    EXPECT_EQ(got.error().code(), base::ErrorCode::kUnsupported) << format;
    EXPECT_EQ(got.error().text(), "unexpected EOF") << format;
  }
}

}  // namespace
}  // namespace corvane::audio
