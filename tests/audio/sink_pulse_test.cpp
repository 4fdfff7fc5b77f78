// The Sink against a real PulseAudio daemon with a null sink, started by
// tests/integration/audio_pulse.sh: what the sink plays is recorded from the sink's monitor, the
// playback is looked up in the server by name, and the server is suspended or stopped to stall
// the output. NoServer runs in a process of its own whose PULSE_SERVER points nowhere.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "audio/sink.h"
#include "support/log_capture.h"
#include "support/pulse.h"
#include "support/tone.h"

namespace corvane::audio {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testing::Env;
using testing::Tone;

// What the sink plays, recorded from the null sink's monitor.
class Recorder : public testing::Recorder {
 public:
  Recorder() : testing::Recorder(Env("PULSE_SINK_NAME") + ".monitor") {}
};

media::AudioFrame Silence(int frames) {
  media::AudioFrame f;
  f.format = 2;
  f.sample_rate = 48000;
  f.speakers = 2;
  f.pcm.resize(static_cast<size_t>(frames) * 4);
  return f;
}

class PulseSink : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Env("PULSE_SINK_NAME").empty()) << "run from tests/integration/audio_pulse.sh";
  }
  corvane::testing::LogCapture logs_;
};

// A 1 kHz tone sent as 10 ms blocks reaches the sound server whole: right pitch, right level, no
// gaps between blocks; the server lists the playback under the application name.
TEST_F(PulseSink, PlaysAToneUnderTheApplicationName) {
  Recorder rec;
  ASSERT_TRUE(rec.WaitRunning()) << "parec did not start";
  std::unique_ptr<Sink> s = std::make_unique<Sink>();
  s->SetEnabled(true);
  Tone tone{1000, 0.5};
  std::string inputs;
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(s->WriteFrame(tone.Block(480)).ok()) << i;
    if (i == 50) inputs = testing::Run("pactl list sink-inputs");
  }
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(s->WriteFrame(Silence(480)).ok());
  EXPECT_TRUE(s->Close().ok());
  std::vector<int16_t> rec_s = rec.Stop();
  EXPECT_NE(inputs.find("application.name = \"Corvane\""), std::string::npos) << inputs;
  EXPECT_EQ(logs_.Count("audio:"), 0u);

  // Left channel only; the right one carries the same samples.
  std::vector<int> left;
  for (size_t i = 0; i + 1 < rec_s.size(); i += 2) left.push_back(rec_s[i]);
  auto loud = [](int v) { return std::abs(v) > 2000; };
  auto first = std::find_if(left.begin(), left.end(), loud);
  auto last = std::find_if(left.rbegin(), left.rend(), loud).base();
  ASSERT_LT(first, last) << "nothing was played";
  double seconds = static_cast<double>(last - first) / 48000;
  EXPECT_NEAR(seconds, 2.0, 0.15) << "the whole tone, once";

  // Periods between upward zero crossings, the peak of each, and silent stretches of more than
  // a millisecond, which would be gaps between blocks.
  std::vector<int> periods, peaks;
  int gaps = 0, quiet = 0, peak = 0;
  ptrdiff_t last_up = -1;
  for (auto it = first + 1; it < last; ++it) {
    peak = std::max(peak, std::abs(*it));
    quiet = std::abs(*it) < 500 ? quiet + 1 : 0;
    if (quiet == 48) ++gaps;
    if (*(it - 1) < 0 && *it >= 0) {
      ptrdiff_t at = it - left.begin();
      if (last_up >= 0) {
        periods.push_back(static_cast<int>(at - last_up));
        peaks.push_back(peak);
      }
      last_up = at;
      peak = 0;
    }
  }
  ASSERT_GT(periods.size(), 1000u);
  std::nth_element(periods.begin(), periods.begin() + periods.size() / 2, periods.end());
  std::nth_element(peaks.begin(), peaks.begin() + peaks.size() / 2, peaks.end());
  EXPECT_NEAR(48000.0 / periods[periods.size() / 2], 1000.0, 20.0) << "pitch";
  EXPECT_NEAR(peaks[peaks.size() / 2], 16383, 800) << "level";
  EXPECT_LE(gaps, 3) << "silent gaps inside the tone";
}

// While the output takes nothing, each block returns after its playing time plus a second, the
// failed hand-over is logged, and SetEnabled and Close still return.
void ExpectBoundedWhileStalled(Sink& s, corvane::testing::LogCapture& logs) {
  Tone tone{440, 0.3};
  for (int i = 0; i < 6; ++i) {  // 0.6 s: more than the player's buffer can take
    auto start = Clock::now();
    ASSERT_TRUE(s.WriteFrame(tone.Block(4800)).ok());
    EXPECT_LT(Clock::now() - start, 100ms + 1s + 5s) << "block " << i;
  }
  EXPECT_GE(logs.Count("audio: write to player: timed out"), 1u);
  auto start = Clock::now();
  s.SetEnabled(false);
  s.SetEnabled(true);
  EXPECT_TRUE(s.Close().ok());
  EXPECT_LT(Clock::now() - start, kCloseLimit + 5s);
}

// Whether a new Sink plays again after a stall, once the close the stall left behind on the
// device worker has finished; until then new players are refused at once.
bool PlaysAgain() {
  Tone tone{440, 0.3};
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::unique_ptr<Sink> s = std::make_unique<Sink>();
    s->SetEnabled(true);
    bool ok = s->WriteFrame(tone.Block(480)).ok();
    EXPECT_TRUE(s->Close().ok());
    if (ok) return true;
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

TEST_F(PulseSink, SuspendedSinkDoesNotHoldTheWriter) {
  Recorder rec;
  ASSERT_TRUE(rec.WaitRunning());
  std::unique_ptr<Sink> s = std::make_unique<Sink>();
  s->SetEnabled(true);
  Tone tone{440, 0.3};
  ASSERT_TRUE(s->WriteFrame(tone.Block(480)).ok());
  ASSERT_EQ(std::system(("pactl suspend-sink " + Env("PULSE_SINK_NAME") + " 1").c_str()), 0);
  ExpectBoundedWhileStalled(*s, logs_);
  ASSERT_EQ(std::system(("pactl suspend-sink " + Env("PULSE_SINK_NAME") + " 0").c_str()), 0);
  EXPECT_TRUE(PlaysAgain());
}

// Resumes the daemon on every way out of the test.
struct Stopped {
  pid_t pid;
  explicit Stopped(pid_t p) : pid(p) { kill(pid, SIGSTOP); }
  ~Stopped() { Resume(); }
  void Resume() {
    if (pid > 0) kill(pid, SIGCONT);
    pid = -1;
  }
};

// A daemon that stops answering altogether: writes and Close are bounded as above, a new player
// cannot be opened meanwhile and says so at once, and audio comes back once the daemon runs.
TEST_F(PulseSink, StoppedServerDoesNotHoldTheStream) {
  pid_t daemon = static_cast<pid_t>(std::atoi(Env("PULSE_PID").c_str()));
  ASSERT_GT(daemon, 0);
  Recorder rec;
  ASSERT_TRUE(rec.WaitRunning());
  std::unique_ptr<Sink> s = std::make_unique<Sink>();
  s->SetEnabled(true);
  Tone tone{440, 0.3};
  base::Status st = s->WriteFrame(tone.Block(480));
  ASSERT_TRUE(st.ok()) << st.error().text();
  {
    Stopped stopped(daemon);
    ExpectBoundedWhileStalled(*s, logs_);

    std::unique_ptr<Sink> next = std::make_unique<Sink>();
    next->SetEnabled(true);
    auto start = Clock::now();
    st = next->WriteFrame(tone.Block(480));
    EXPECT_LT(Clock::now() - start, kOpenLimit + 5s);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), "audio: open output: timed out");
    EXPECT_TRUE(next->Close().ok());
  }
  // The close left behind finishes once the daemon runs again; then a new stream plays.
  EXPECT_TRUE(PlaysAgain());
}

// No sound server: the first block gets the error, and the Sink keeps it without trying again,
// even once a server is there; a new Sink does try again.
TEST(NoServer, InitFailsOnceAndIsNotRetried) {
  std::string real = Env("CORVANE_REAL_PULSE_SERVER");
  ASSERT_FALSE(real.empty()) << "run from tests/integration/audio_pulse.sh";
  std::unique_ptr<Sink> s = std::make_unique<Sink>();
  s->SetEnabled(true);
  Tone tone{440, 0.3};
  base::Status first = s->WriteFrame(tone.Block(480));
  ASSERT_FALSE(first.ok());
  EXPECT_FALSE(first.error().text().empty());
  EXPECT_NE(first.error().text(), "audio: open output: timed out");

  setenv("PULSE_SERVER", real.c_str(), 1);
  base::Status second = s->WriteFrame(tone.Block(480));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text(), first.error().text());
  EXPECT_TRUE(s->Close().ok());

  std::unique_ptr<Sink> fresh = std::make_unique<Sink>();
  fresh->SetEnabled(true);
  base::Status st = fresh->WriteFrame(tone.Block(480));
  EXPECT_TRUE(st.ok()) << st.error().text();
  EXPECT_TRUE(fresh->Close().ok());
}

}  // namespace
}  // namespace corvane::audio
