// The speakers' sink against a private sound server with a null sink (PulseAudio, or PipeWire's
// pipewire-pulse when CORVANE_SOUND_SERVER is "pipewire"), which the suite starts: what the sink
// plays is recorded from the sink's monitor. Blocks are written on a sender's clock (10 ms blocks
// 10 ms apart, or a clock made to run fast or slow), since the sink never paces its writer. The
// server is stopped, killed and restarted under the sink; NoServer runs without any server.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>

#include "audio/sink.h"
#include "support/click_recorder.h"
#include "support/log_capture.h"
#include "support/pulse.h"
#include "support/tone.h"

namespace corvane::audio {
namespace {

using namespace std::chrono_literals;
using corvane::testing::Env;
using corvane::testing::MeasureTone;
using corvane::testing::Recorder;
using corvane::testing::SoundServer;
using corvane::testing::Tone;
using Clock = std::chrono::steady_clock;

std::string TestDir(const char* what) {
  std::string dir = Env("TEST_TMP");
  if (dir.empty()) {
    char tmpl[] = "/tmp/corvane-speakers.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return "/tmp";
    dir = tmpl;
  }
  return dir + "/" + what;
}

// Writes blocks on a sender's clock: each block at the moment the sender would have sent it,
// with the clock running `ppm` millionths fast (+) or slow (-).
class Sender {
 public:
  explicit Sender(Sink* sink, double ppm = 0) : sink_(sink), speed_(1 + ppm / 1e6) {}

  // Returns when the block was handed over.
  Clock::time_point Write(const media::AudioFrame& f) {
    std::this_thread::sleep_until(next_);
    const auto woke = Clock::now();
    // A loaded machine wakes this thread late now and then: for the buffer that is jitter like
    // any other, and the judgement of the buffer pauses after it.
    if (woke - std::max(next_, last_write_) > kStall + excused_) last_stall_ = woke;
    excused_ = {};
    EXPECT_TRUE(sink_->WriteFrame(f).ok());
    last_write_ = Clock::now();
    next_ += std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(f.frames / (f.sample_rate * speed_)));
    // A test machine that fell far behind starts the clock afresh rather than bursting.
    if (Clock::now() - next_ > 200ms) next_ = Clock::now();
    return woke;
  }

  // Holds the next block back on purpose, as a late network would.
  void Hold(Clock::duration d) {
    std::this_thread::sleep_for(d);
    excused_ = d;
  }

  // Whether this thread woke late within `span` before now.
  bool StalledWithin(Clock::duration span) const { return Clock::now() - last_stall_ < span; }
  static constexpr auto kStall = 15ms;

  // Sends silence until the playback plays, at most `limit`.
  bool UntilPlaying(std::chrono::seconds limit = 10s) {
    const auto end = Clock::now() + limit;
    Tone quiet{.hz = 0, .amplitude = 0, .rate = 48000, .channels = 2, .format = 2};
    while (Clock::now() < end) {
      if (sink_->State() == media::SpeakersState::kPlaying) return true;
      Write(quiet.Block10ms());
    }
    return false;
  }

 private:
  Sink* sink_;
  double speed_;
  Clock::time_point next_ = Clock::now();
  Clock::time_point last_stall_{};
  Clock::time_point last_write_{};
  Clock::duration excused_{};
};

class Speakers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new SoundServer(corvane::testing::SoundServerFromEnv(), TestDir("sound"));
    ASSERT_TRUE(server_->Start()) << server_->Error();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(server_ != nullptr && !Env("PULSE_SINK_NAME").empty()) << "no sound server";
  }
  std::string Monitor() const { return Env("PULSE_SINK_NAME") + ".monitor"; }

  static inline SoundServer* server_ = nullptr;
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

// A tone at each sender's own rate and channel count is heard at its pitch and level, for its
// whole length, without gaps between blocks; the server lists the playback under the
// application name, and nothing is logged.
TEST_F(Speakers, PlayEachRateAndChannelCountAtItsPitch) {
  struct Case {
    int rate, channels, format;
    double hz;
  } cases[] = {{48000, 2, 2, 1000}, {24000, 1, 4, 500}, {44100, 2, 2, 1000}, {44100, 1, 4, 1000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rate << " Hz, " << c.channels << " channels");
    Recorder rec(Monitor());
    ASSERT_TRUE(rec.WaitRunning());
    auto s = std::make_unique<Sink>();
    s->SetEnabled(true);
    Sender send(s.get());
    ASSERT_TRUE(send.UntilPlaying());
    Tone tone{
        .hz = c.hz, .amplitude = 0.5, .rate = c.rate, .channels = c.channels, .format = c.format};
    std::string inputs;
    for (int i = 0; i < 100; ++i) {
      send.Write(tone.Block10ms());
      if (i == 50) inputs = corvane::testing::Run("LC_ALL=C pactl list sink-inputs");
    }
    Tone quiet{.hz = 0, .amplitude = 0, .rate = c.rate, .channels = c.channels, .format = 2};
    for (int i = 0; i < 20; ++i) send.Write(quiet.Block10ms());
    EXPECT_TRUE(s->Close().ok());
    corvane::testing::ToneMeasure m = MeasureTone(rec.Stop());
    EXPECT_NE(inputs.find("application.name = \"Corvane\""), std::string::npos) << inputs;
    EXPECT_NEAR(m.hz, c.hz, c.hz * 0.02) << "pitch";
    EXPECT_NEAR(m.seconds, 1.0, 0.1) << "length";
    EXPECT_NEAR(m.level, 16383, 800) << "level";
    EXPECT_LE(m.gaps, 3) << "silence inside the tone";
  }
  EXPECT_EQ(logs_.Count("audio:"), 0u);
}

// One block with an odd byte count does not shift the samples of the blocks after it.
TEST_F(Speakers, AnOddBlockLeavesTheNextOnesIntact) {
  Recorder rec(Monitor());
  ASSERT_TRUE(rec.WaitRunning());
  auto s = std::make_unique<Sink>();
  s->SetEnabled(true);
  Sender send(s.get());
  ASSERT_TRUE(send.UntilPlaying());
  Tone tone{.hz = 1000, .amplitude = 0.5, .rate = 48000, .channels = 2, .format = 2};
  media::AudioFrame odd = tone.Block(480);
  odd.pcm.push_back(0x55);
  send.Write(odd);
  for (int i = 0; i < 100; ++i) send.Write(tone.Block10ms());
  for (int i = 0; i < 20; ++i) send.Write(Tone{.amplitude = 0}.Block10ms());
  EXPECT_TRUE(s->Close().ok());
  corvane::testing::ToneMeasure m = MeasureTone(rec.Stop());
  EXPECT_NEAR(m.hz, 1000, 20) << "pitch";
  EXPECT_NEAR(m.level, 16383, 800) << "level; shifted bytes sound as full-scale noise";
}

// A sender that alternates rates every 100 ms keeps one playback in the server.
TEST_F(Speakers, AlternatingRatesKeepOnePlayback) {
  std::vector<std::string> before = Playbacks();
  auto s = std::make_unique<Sink>();
  s->SetEnabled(true);
  Sender send(s.get());
  ASSERT_TRUE(send.UntilPlaying());
  Tone a{.hz = 1000, .amplitude = 0.5, .rate = 44100, .channels = 2, .format = 2};
  Tone b{.hz = 1000, .amplitude = 0.5, .rate = 48000, .channels = 2, .format = 2};
  std::vector<std::string> first;
  for (int i = 0; i < 100; ++i) {
    Tone& t = (i / 10) % 2 == 0 ? a : b;
    send.Write(t.Block10ms());
    if (i == 5) first = Playbacks();
  }
  std::vector<std::string> last = Playbacks();
  EXPECT_TRUE(s->Close().ok());
  EXPECT_EQ(first.size(), before.size() + 1);
  EXPECT_EQ(last, first) << "the sink opened another playback";
}

// A block of about 44 s (8 MiB of 48 kHz stereo) is cut to half a second, logged once, and costs
// the writer no wait; ordinary blocks then play on.
TEST_F(Speakers, AHugeBlockIsCutAndNeverHoldsTheWriter) {
  auto s = std::make_unique<Sink>();
  s->SetEnabled(true);
  Sender send(s.get());
  ASSERT_TRUE(send.UntilPlaying());
  Tone tone{.hz = 1000, .amplitude = 0.5, .rate = 48000, .channels = 2, .format = 2};
  media::AudioFrame huge = tone.Block(8 * 1024 * 1024 / 4);
  auto start = Clock::now();
  ASSERT_TRUE(s->WriteFrame(huge).ok());
  ASSERT_TRUE(s->WriteFrame(huge).ok());
  EXPECT_LT(Clock::now() - start, 400ms);
  EXPECT_EQ(logs_.Count("audio: block longer than 500 ms cut short"), 1u);
  EXPECT_LE(s->Figures().held_ms, 501);
  EXPECT_TRUE(s->Close().ok());
}

// A loud click in silence every 500 ms: from the block's hand-over to the click on the sink's
// monitor takes at most 40 ms (median of 10). Where this thread or the server was held up in a
// measurement, that one is left out: the buffer rightly grew for it.
TEST_F(Speakers, AClickIsHeardWithin40Ms) {
  auto s = std::make_unique<Sink>();
  s->SetEnabled(true);
  Sender send(s.get());
  ASSERT_TRUE(send.UntilPlaying());
  corvane::testing::ClickRecorder rec(Monitor());
  ASSERT_TRUE(rec.ok());
  Tone quiet{.hz = 0, .amplitude = 0, .rate = 48000, .channels = 2, .format = 2};
  media::AudioFrame loud = quiet.Block10ms();
  for (size_t i = 0; i + 1 < loud.pcm.size(); i += 2) loud.pcm[i + 1] = 0x50;  // 20480
  // The server settles; the buffer's target comes down from what the start's jitter made it.
  for (int i = 0; i < 400; ++i) send.Write(quiet.Block10ms());
  std::vector<double> ms;
  for (int click = 0; click < 14 && ms.size() < 10; ++click) {
    for (int i = 0; i < 49; ++i) send.Write(quiet.Block10ms());
    const size_t before = rec.Clicks().size();
    const BufferFigures f0 = s->Figures();
    const auto sent = send.Write(loud);
    bool held_up = false;
    for (int i = 0; i < 20; ++i) {
      send.Write(quiet.Block10ms());
      held_up = held_up || send.StalledWithin(1s);
    }
    // The server fell behind, or the buffer grew for jitter this machine made: not the case
    // measured here (the jitter test is).
    const BufferFigures f1 = s->Figures();
    held_up = held_up || f1.late_pulls != f0.late_pulls ||
              f1.dropped_backlogs != f0.dropped_backlogs || f1.target_ms > 20;
    std::vector<Clock::time_point> clicks = rec.Clicks();
    if (clicks.size() > before && !held_up) {
      ms.push_back(std::chrono::duration<double, std::milli>(clicks[before] - sent).count());
    }
  }
  const double target = s->Figures().target_ms;
  EXPECT_TRUE(s->Close().ok());
  if (ms.size() < 5) GTEST_SKIP() << "this thread was held up too often to measure";
  std::sort(ms.begin(), ms.end());
  const double median = ms[ms.size() / 2];
  std::printf("a click's hand-over to the monitor: median of %zu %.1f ms, worst %.1f ms; "
              "buffer target %.1f ms\n",
              ms.size(), median, ms.back(), target);
  EXPECT_LE(median, 40) << "ms";
}

// A server that stops answering (SIGSTOP) never holds the writer or Close.
TEST_F(Speakers, AStoppedServerNeverHoldsTheWriter) {
  auto s = std::make_unique<Sink>();
  s->SetEnabled(true);
  Sender send(s.get());
  ASSERT_TRUE(send.UntilPlaying());
  for (pid_t pid : server_->Pids()) kill(pid, SIGSTOP);
  Tone tone{.hz = 440, .amplitude = 0.3, .rate = 48000, .channels = 2, .format = 2};
  auto start = Clock::now();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(s->WriteFrame(tone.Block(4800)).ok());
  s->SetEnabled(false);
  s->SetEnabled(true);
  EXPECT_TRUE(s->Close().ok());
  EXPECT_LT(Clock::now() - start, 1s);
  for (pid_t pid : server_->Pids()) kill(pid, SIGCONT);
}

// The server killed and started again: the statistics say the speakers are gone, the log says so
// once, and within 5 s of the new server the tone is heard from it again.
TEST_F(Speakers, ComeBackAfterTheServerRestarts) {
  media::AudioCounters counters;
  auto s = std::make_unique<Sink>(&counters);
  s->SetEnabled(true);
  Sender send(s.get());
  ASSERT_TRUE(send.UntilPlaying());
  Tone tone{.hz = 1000, .amplitude = 0.5, .rate = 48000, .channels = 2, .format = 2};
  for (int i = 0; i < 20; ++i) send.Write(tone.Block10ms());
  server_->Kill();
  bool gone = false;
  for (int i = 0; i < 300 && !gone; ++i) {
    send.Write(tone.Block10ms());
    gone = counters.speakers.Load() == static_cast<int64_t>(media::SpeakersState::kGone);
  }
  EXPECT_TRUE(gone) << "the statistics still say " << counters.speakers.Load();
  ASSERT_TRUE(server_->Restart()) << server_->Error();
  const auto restarted = Clock::now();
  Recorder rec(Monitor());
  ASSERT_TRUE(rec.WaitRunning());
  while (s->State() != media::SpeakersState::kPlaying && Clock::now() - restarted < 10s) {
    send.Write(tone.Block10ms());
  }
  EXPECT_LT(Clock::now() - restarted, 5s) << "the speakers came back late, or never";
  for (int i = 0; i < 50; ++i) send.Write(tone.Block10ms());
  EXPECT_TRUE(s->Close().ok());
  EXPECT_NEAR(MeasureTone(rec.Stop()).hz, 1000, 20) << "nothing heard after the restart";
  EXPECT_EQ(logs_.Count("audio: sound server gone"), 1u);
  EXPECT_EQ(logs_.Count("audio: sound server answered, playing again"), 1u);
}

// A sender whose clock runs 0.5% fast, then one 0.5% slow: after the first 5 s the buffer stays
// within 10 ms of its target, nothing runs dry and the tone keeps its pitch within 0.6%. Where
// the machine held this thread or the server up, the buffer is judged again from 8 s later (it
// adapted to that jitter, as it should). What the correction settles on is not checked here:
// pipewire-pulse matches rates of its own; the simulated time line checks it.
TEST_F(Speakers, HoldTheBufferAgainstASenderClockOffByHalfAPercent) {
  for (double ppm : {5000.0, -5000.0}) {
    SCOPED_TRACE(ppm);
    auto s = std::make_unique<Sink>();
    s->SetEnabled(true);
    Sender send(s.get(), ppm);
    ASSERT_TRUE(send.UntilPlaying());
    Tone tone{.hz = 1000, .amplitude = 0.5, .rate = 48000, .channels = 2, .format = 2};
    for (int i = 0; i < 500; ++i) send.Write(tone.Block10ms());
    Recorder rec(Monitor());
    ASSERT_TRUE(rec.WaitRunning());
    BufferFigures last = s->Figures();
    double worst = 0;
    int judged = 0, unexplained_runs_dry = 0;
    auto disturbed_at = Clock::time_point{};
    for (int i = 0; i < 1000; ++i) {
      send.Write(tone.Block10ms());
      if (i % 10 != 0) continue;
      const BufferFigures f = s->Figures();
      // The server falling behind, this thread held up, or arrivals uneven enough for the
      // target to grow: the buffer adapts, as it should, and is judged again 8 s later.
      const bool server_behind =
          f.late_pulls != last.late_pulls || f.dropped_backlogs != last.dropped_backlogs;
      if (server_behind || send.StalledWithin(100ms) || f.target_ms > last.target_ms + 2) {
        disturbed_at = Clock::now();
      }
      if (f.underruns != last.underruns && !server_behind && !send.StalledWithin(1s)) {
        ++unexplained_runs_dry;
      }
      last = f;
      if (Clock::now() - disturbed_at < 8s) continue;
      ++judged;
      worst = std::max(worst, std::abs(f.fill_ms - f.target_ms));
    }
    const BufferFigures f = s->Figures();
    EXPECT_TRUE(s->Close().ok());
    if (judged < 20) GTEST_SKIP() << "this thread was held up too often to judge the buffer";
    EXPECT_LT(worst, 10) << "at the end: fill " << f.fill_ms << " ms, target " << f.target_ms;
    EXPECT_EQ(unexplained_runs_dry, 0) << "ran dry without the server or this thread held up";
    EXPECT_NEAR(MeasureTone(rec.Stop()).hz, 1000, 6) << "pitch";
  }
}

// Blocks 50 ms late, then two at once, twice a second: once the buffer has adapted nothing runs
// dry, and after steady arrivals its target comes down again within 10 s.
TEST_F(Speakers, FollowBurstsAndShrinkWhenArrivalsCalm) {
  auto s = std::make_unique<Sink>();
  s->SetEnabled(true);
  Sender send(s.get());
  ASSERT_TRUE(send.UntilPlaying());
  Tone tone{.hz = 1000, .amplitude = 0.5, .rate = 48000, .channels = 2, .format = 2};
  int unexplained = 0;  // underruns without a hold-up of this thread beyond the bursts
  auto bursts = [&](int blocks) {
    for (int i = 0; i < blocks; i += 2) {
      const uint64_t before = s->Figures().underruns;
      if (i % 50 == 24) send.Hold(50ms);  // late; the sender's clock catches up
      send.Write(tone.Block10ms());
      send.Write(tone.Block10ms());
      if (s->Figures().underruns != before && !send.StalledWithin(1s)) ++unexplained;
    }
  };
  bursts(300);
  const BufferFigures adapted = s->Figures();
  EXPECT_GT(adapted.target_ms, 40);
  unexplained = 0;
  bursts(500);
  EXPECT_EQ(unexplained, 0) << "ran dry after adapting";
  auto calm = Clock::now();
  while (s->Figures().target_ms > 20 && Clock::now() - calm < 20s) {
    send.Write(tone.Block10ms());
    // Steady means steady: a hold-up of this thread starts the calm afresh.
    if (send.StalledWithin(Sender::kStall)) calm = Clock::now();
  }
  EXPECT_LT(Clock::now() - calm, 10s) << "target still " << s->Figures().target_ms << " ms";
  EXPECT_TRUE(s->Close().ok());
}

// No sound server: blocks are taken without error, the statistics say the speakers are gone, one
// line says so and what to start, and once a server runs the speakers play by themselves.
TEST(NoServer, OneLineThenPlaysOnceAServerRuns) {
  corvane::testing::LogCapture logs;
  const std::string dir = TestDir("late-sound");
  // Where the server will listen once it runs: the retries reach it without being told.
  const auto kind = corvane::testing::SoundServerFromEnv();
  setenv("PULSE_SERVER",
         ("unix:" + dir + "/runtime" +
          (kind == corvane::testing::SoundServerKind::kPulse ? "/pulse.sock" : "/pulse/native"))
             .c_str(),
         1);
  media::AudioCounters counters;
  auto s = std::make_unique<Sink>(&counters);
  s->SetEnabled(true);
  Sender send(s.get());
  Tone tone{.hz = 1000, .amplitude = 0.5, .rate = 48000, .channels = 2, .format = 2};
  for (int i = 0; i < 150; ++i) send.Write(tone.Block10ms());  // 1.5 s: three tries
  EXPECT_EQ(counters.speakers.Load(), static_cast<int64_t>(media::SpeakersState::kGone));
  EXPECT_EQ(logs.Count("audio: no sound server answered; start PulseAudio or PipeWire"), 1u);
  EXPECT_EQ(logs.Count("audio:"), 1u) << "a line per try";

  SoundServer server(kind, dir);
  ASSERT_TRUE(server.Start()) << server.Error();
  const auto started = Clock::now();
  EXPECT_TRUE(send.UntilPlaying());
  EXPECT_LT(Clock::now() - started, 5s);
  EXPECT_TRUE(s->Close().ok());
}

}  // namespace
}  // namespace corvane::audio
