// Blocks of any rate, channel count and sample format reach the outputs as 48000 Hz stereo at
// the right pitch and length, with no device involved.
#include "audio/converter.h"

#include <gtest/gtest.h>

#include <cstring>

#include "support/pulse.h"
#include "support/tone.h"

namespace corvane::audio {
namespace {

using corvane::testing::MeasureTone;
using corvane::testing::Tone;

std::vector<int16_t> Samples(std::span<const uint8_t> bytes) {
  std::vector<int16_t> s(bytes.size() / 2);
  std::memcpy(s.data(), bytes.data(), s.size() * 2);
  return s;
}

// Two seconds of a tone in 10 ms blocks, converted block by block.
std::vector<int16_t> ConvertTone(Tone tone) {
  Converter c;
  std::vector<int16_t> out;
  for (int i = 0; i < 200; ++i) {
    media::AudioFrame f = tone.Block10ms();
    base::Result<Pcm> pcm = c.Convert(f);
    EXPECT_TRUE(pcm.ok()) << pcm.error().text();
    if (!pcm.ok()) return out;
    std::vector<int16_t> s = Samples(pcm->bytes());
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

TEST(Converter, EveryRateAndChannelCountPlaysAtItsOwnPitchAndLength) {
  struct Case {
    int rate, channels, format;
    double hz;
  } cases[] = {
      {48000, 2, 4, 1000}, {48000, 2, 2, 1000}, {24000, 1, 4, 500},  {44100, 1, 2, 1000},
      {44100, 2, 4, 440},  {22050, 2, 2, 300},  {96000, 2, 4, 1000}, {16000, 1, 2, 250},
      {48000, 1, 2, 1000}, {32000, 6, 4, 500},  {48000, 8, 2, 1000}, {8000, 12, 2, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.rate << " Hz, " << c.channels << " channels, format " << c.format);
    std::vector<int16_t> out = ConvertTone(
        {.hz = c.hz, .amplitude = 0.5, .rate = c.rate, .channels = c.channels, .format = c.format});
    // 2 s of stereo at 48 kHz, less the resampler's few milliseconds of delay.
    EXPECT_NEAR(static_cast<double>(out.size()) / 2 / 48000, 2.0, 0.02) << "length";
    for (int channel = 0; channel < 2; ++channel) {
      corvane::testing::ToneMeasure m = MeasureTone(out, channel);
      EXPECT_NEAR(m.hz, c.hz, c.hz * 0.01) << "pitch, channel " << channel;
      EXPECT_EQ(m.gaps, 0) << "silence inside the tone, channel " << channel;
      if (c.channels <= 2 || c.channels > 8) {
        EXPECT_NEAR(m.level, 16383, 600) << "level, channel " << channel;
      } else {
        // The same sample on every channel, mixed down by the gains' sum: the level is kept.
        EXPECT_NEAR(m.level, 16383, 1200) << "level, channel " << channel;
      }
    }
  }
}

// A stereo 48 kHz signed 16-bit block is handed on as it is, with no copy; only whole frames of
// it, so an odd byte or a lone sample at its end cannot shift every later block.
TEST(Converter, KeepsOnlyWholeFramesOfEveryBlock) {
  struct Case {
    int format, channels;
    size_t in_bytes, out_bytes;
  } cases[] = {
      {2, 2, 8, 8},  {2, 2, 9, 8},  {2, 2, 7, 4}, {2, 2, 1, 0},
      {4, 2, 17, 8}, {3, 2, 15, 4}, {1, 2, 5, 8}, {2, 1, 5, 8},  // mono doubles into stereo
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "format " << c.format << ", " << c.channels
                                      << " channels, " << c.in_bytes << " bytes");
    media::AudioFrame f;
    f.format = c.format;
    f.sample_rate = 48000;
    f.speakers = c.channels;
    f.pcm.assign(c.in_bytes, 0x10);
    Converter conv;
    base::Result<Pcm> pcm = conv.Convert(f);
    ASSERT_TRUE(pcm.ok()) << pcm.error().text();
    EXPECT_EQ(pcm->bytes().size(), c.out_bytes);
    if (c.format == 2 && c.channels == 2) {
      EXPECT_TRUE(pcm->is_borrowed);
      EXPECT_EQ(pcm->bytes().data(), f.pcm.data());
    }
  }
}

// After a block with an odd length the next one still plays the same samples.
TEST(Converter, AnOddBlockDoesNotShiftTheNextOne) {
  Converter conv;
  Tone tone{.hz = 1000, .amplitude = 0.5, .rate = 48000, .channels = 2, .format = 2};
  media::AudioFrame odd = tone.Block(480);
  odd.pcm.push_back(0x7f);
  ASSERT_TRUE(conv.Convert(odd).ok());
  media::AudioFrame next = tone.Block(480);
  base::Result<Pcm> pcm = conv.Convert(next);
  ASSERT_TRUE(pcm.ok());
  ASSERT_EQ(pcm->bytes().size(), next.pcm.size());
  EXPECT_EQ(0, std::memcmp(pcm->bytes().data(), next.pcm.data(), next.pcm.size()));
}

// A block of many seconds costs half a second: that much is converted, the rest is reported as
// cut. Ordinary blocks are never cut.
TEST(Converter, CutsABlockToHalfASecond) {
  struct Case {
    int rate, channels, format;
    int frames;
    size_t out_bytes;
    int64_t cut_ms;
  } cases[] = {
      // 8 MiB of s16 stereo at 48 kHz, about 44 s.
      {48000, 2, 2, 8 * 1024 * 1024 / 4, 24000 * 4, 43690 - 500},
      {44100, 1, 4, 44100 * 10, 0, 9500},
      {48000, 2, 4, 48000 / 2, 24000 * 4, 0},
      {48000, 2, 2, 960, 960 * 4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rate << " Hz, " << c.frames << " frames");
    media::AudioFrame f;
    f.format = c.format;
    f.sample_rate = c.rate;
    f.speakers = c.channels;
    f.pcm.assign(static_cast<size_t>(c.frames) * static_cast<size_t>(c.channels) *
                     static_cast<size_t>(BytesPerSample(c.format)),
                 0);
    Converter conv;
    base::Result<Pcm> pcm = conv.Convert(f);
    ASSERT_TRUE(pcm.ok()) << pcm.error().text();
    EXPECT_NEAR(pcm->cut_ms, c.cut_ms, 2);
    if (c.out_bytes != 0) {
      EXPECT_EQ(pcm->bytes().size(), c.out_bytes);
    }
    EXPECT_LE(pcm->bytes().size(), 24000u * 4 + 64 * 4);
  }
}

TEST(Converter, RefusesWhatItCannotPlay) {
  struct Case {
    int format, rate, channels;
    const char* error;
  } cases[] = {
      {0, 48000, 2, "unexpected EOF"},
      {5, 48000, 2, "unexpected EOF"},
      {2, 999, 2, "audio: sample rate 999 not supported"},
      {2, 768001, 2, "audio: sample rate 768001 not supported"},
      {2, 48000, 0, "audio: 0 channels not supported"},
  };
  for (const Case& c : cases) {
    media::AudioFrame f;
    f.format = c.format;
    f.sample_rate = c.rate;
    f.speakers = c.channels;
    f.pcm.assign(64, 0);
    Converter conv;
    base::Result<Pcm> pcm = conv.Convert(f);
    ASSERT_FALSE(pcm.ok());
    EXPECT_EQ(pcm.error().text(), c.error);
  }
}

// Blocks with no whole frame, or too short to come out of the resampler's filter yet, give an
// empty result (under the sanitizers: without touching a buffer that has no storage).
TEST(Converter, BlocksThatGiveNothingYetAreEmptyResults) {
  for (int rate : {44100, 48000, 8000}) {
    for (size_t bytes : {size_t{0}, size_t{3}, size_t{4}}) {
      media::AudioFrame f;
      f.format = 2;
      f.sample_rate = rate;
      f.speakers = 2;
      f.pcm.assign(bytes, 1);
      Converter conv;
      base::Result<Pcm> pcm = conv.Convert(f);
      ASSERT_TRUE(pcm.ok()) << rate << " " << bytes << ": " << pcm.error().text();
      EXPECT_LE(pcm->bytes().size(), 4u) << rate << " " << bytes;
    }
  }
}

// A sender that alternates rates keeps one converter: each block still plays at its own pitch.
TEST(Converter, FollowsARateThatChangesBetweenBlocks) {
  Converter conv;
  Tone a{.hz = 1000, .amplitude = 0.5, .rate = 44100, .channels = 2, .format = 4};
  Tone b{.hz = 1000, .amplitude = 0.5, .rate = 48000, .channels = 1, .format = 2};
  std::vector<int16_t> out;
  for (int i = 0; i < 40; ++i) {
    media::AudioFrame f = (i / 10) % 2 == 0 ? a.Block(a.rate / 10) : b.Block(b.rate / 10);
    base::Result<Pcm> pcm = conv.Convert(f);
    ASSERT_TRUE(pcm.ok());
    std::vector<int16_t> s = Samples(pcm->bytes());
    out.insert(out.end(), s.begin(), s.end());
  }
  EXPECT_NEAR(static_cast<double>(out.size()) / 2 / 48000, 4.0, 0.05);
  EXPECT_NEAR(MeasureTone(out).hz, 1000, 10);
}

}  // namespace
}  // namespace corvane::audio
