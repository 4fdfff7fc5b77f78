// The speakers' sink against a private PulseAudio daemon, for senders that do not send 48 kHz
// stereo or that send malformed or huge blocks: what the sink plays is recorded from the null
// sink's monitor. Started by tests/integration/audio_pulse.sh.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "audio/sink.h"
#include "support/log_capture.h"
#include "support/pulse.h"
#include "support/tone.h"

namespace corvane::audio {
namespace {

using namespace std::chrono_literals;
using corvane::testing::Env;
using corvane::testing::MeasureTone;
using corvane::testing::Recorder;
using corvane::testing::Tone;
using Clock = std::chrono::steady_clock;

class Speakers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Env("PULSE_SINK_NAME").empty()) << "run from tests/integration/audio_pulse.sh";
  }
  std::string Monitor() const { return Env("PULSE_SINK_NAME") + ".monitor"; }
  corvane::testing::LogCapture logs_;
};

// The indexes of the playbacks the server has now.
std::vector<std::string> Playbacks() {
  std::string out = corvane::testing::Run("LC_ALL=C pactl list short sink-inputs");
  std::vector<std::string> ids;
  std::regex first(R"(^(\d+)\s)", std::regex::multiline);
  for (auto it = std::sregex_iterator(out.begin(), out.end(), first); it != std::sregex_iterator();
       ++it) {
    ids.push_back((*it)[1]);
  }
  return ids;
}

// One second of a tone at each sender's own rate and channel count is heard at its pitch, for
// its whole length, without the silence a wrong rate leaves between blocks.
TEST_F(Speakers, PlayEachRateAndChannelCountAtItsPitch) {
  struct Case {
    int rate, channels, format;
    double hz;
  } cases[] = {{24000, 1, 4, 500}, {44100, 2, 2, 1000}, {44100, 1, 4, 1000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rate << " Hz, " << c.channels << " channels");
    Recorder rec(Monitor());
    ASSERT_TRUE(rec.WaitRunning());
    auto s = std::make_unique<Sink>();
    s->SetEnabled(true);
    Tone tone{
        .hz = c.hz, .amplitude = 0.5, .rate = c.rate, .channels = c.channels, .format = c.format};
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(s->WriteFrame(tone.Block10ms()).ok());
    Tone quiet{.hz = 0, .amplitude = 0, .rate = c.rate, .channels = c.channels, .format = 2};
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(s->WriteFrame(quiet.Block10ms()).ok());
    EXPECT_TRUE(s->Close().ok());
    corvane::testing::ToneMeasure m = MeasureTone(rec.Stop());
    EXPECT_NEAR(m.hz, c.hz, c.hz * 0.02) << "pitch";
    EXPECT_NEAR(m.seconds, 1.0, 0.1) << "length";
    EXPECT_NEAR(m.level, 16383, 800) << "level";
    EXPECT_LE(m.gaps, 3) << "silence inside the tone";
  }
}

// One block with an odd byte count does not shift the samples of the blocks after it.
TEST_F(Speakers, AnOddBlockLeavesTheNextOnesIntact) {
  Recorder rec(Monitor());
  ASSERT_TRUE(rec.WaitRunning());
  auto s = std::make_unique<Sink>();
  s->SetEnabled(true);
  Tone tone{.hz = 1000, .amplitude = 0.5, .rate = 48000, .channels = 2, .format = 2};
  media::AudioFrame odd = tone.Block(480);
  odd.pcm.push_back(0x55);
  ASSERT_TRUE(s->WriteFrame(odd).ok());
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(s->WriteFrame(tone.Block10ms()).ok());
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(s->WriteFrame(Tone{.amplitude = 0}.Block10ms()).ok());
  EXPECT_TRUE(s->Close().ok());
  corvane::testing::ToneMeasure m = MeasureTone(rec.Stop());
  EXPECT_NEAR(m.hz, 1000, 20) << "pitch";
  EXPECT_NEAR(m.level, 16383, 800) << "level; shifted bytes sound as full-scale noise";
}

// A sender that alternates rates every 100 ms keeps one playback in the server.
TEST_F(Speakers, AlternatingRatesKeepOnePlayback) {
  Recorder rec(Monitor());
  ASSERT_TRUE(rec.WaitRunning());
  std::vector<std::string> before = Playbacks();
  auto s = std::make_unique<Sink>();
  s->SetEnabled(true);
  Tone a{.hz = 1000, .amplitude = 0.5, .rate = 44100, .channels = 2, .format = 2};
  Tone b{.hz = 1000, .amplitude = 0.5, .rate = 48000, .channels = 2, .format = 2};
  std::vector<std::string> first;
  for (int i = 0; i < 100; ++i) {
    Tone& t = (i / 10) % 2 == 0 ? a : b;
    ASSERT_TRUE(s->WriteFrame(t.Block10ms()).ok());
    if (i == 5) first = Playbacks();
  }
  std::vector<std::string> last = Playbacks();
  EXPECT_TRUE(s->Close().ok());
  EXPECT_EQ(first.size(), before.size() + 1);
  EXPECT_EQ(last, first) << "the sink opened another playback";
  EXPECT_NEAR(MeasureTone(rec.Stop()).hz, 1000, 20);
}

// A block of about 44 s (8 MiB of 48 kHz stereo) holds the writer for about half a second of
// playing, not for its whole length; the cut is logged once. Ordinary blocks then flow again.
TEST_F(Speakers, AHugeBlockCostsTheWriterHalfASecond) {
  Recorder rec(Monitor());
  ASSERT_TRUE(rec.WaitRunning());
  auto s = std::make_unique<Sink>();
  s->SetEnabled(true);
  Tone tone{.hz = 1000, .amplitude = 0.5, .rate = 48000, .channels = 2, .format = 2};
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(s->WriteFrame(tone.Block10ms()).ok());
  media::AudioFrame huge = tone.Block(8 * 1024 * 1024 / 4);
  auto start = Clock::now();
  ASSERT_TRUE(s->WriteFrame(huge).ok());
  ASSERT_TRUE(s->WriteFrame(huge).ok());
  auto held = Clock::now() - start;
  // Two blocks: each is cut to 500 ms, played behind what the player already holds.
  EXPECT_LT(held, 1500ms);
  EXPECT_GT(held, 700ms) << "the cut part is played, not dropped";
  EXPECT_EQ(logs_.Count("audio: block longer than 500 ms cut short"), 1u);
  start = Clock::now();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(s->WriteFrame(tone.Block10ms()).ok());
  EXPECT_LT(Clock::now() - start, 800ms);
  EXPECT_TRUE(s->Close().ok());
}

}  // namespace
}  // namespace corvane::audio
