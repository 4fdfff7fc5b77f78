// The virtual microphone against a private sound server with a null sink (PulseAudio, or
// PipeWire's pipewire-pulse when CORVANE_SOUND_SERVER is "pipewire"), which the suite starts: the
// source is listed as a microphone, records the tone that is written into it, leaves the defaults
// alone, and is cleaned up after a normal end and after a killed process. The killed process is
// this binary run again as Child.HoldsAMicrophone, on the parent's server.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "audio/microphone.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/pulse.h"
#include "support/tone.h"

namespace corvane::audio {
namespace {

using namespace std::chrono_literals;
using corvane::testing::Env;
using corvane::testing::Run;
using Clock = std::chrono::steady_clock;

// Sources described as corvane's microphone that are not monitors, as a call app lists them.
int Microphones() {
  std::istringstream in(Run("LC_ALL=C pactl list sources"));
  std::string line;
  int n = 0;
  bool ours = false;
  while (std::getline(in, line)) {
    if (line.rfind("Source #", 0) == 0) ours = false;
    if (line.find("Description: Corvane microphone") != std::string::npos) ours = true;
    if (line.find("Monitor of Sink: n/a") != std::string::npos && ours) ++n;
  }
  return n;
}

// Modules that carry corvane's owner tag.
int TaggedModules() {
  std::istringstream in(Run("LC_ALL=C pactl list short modules"));
  std::string line;
  int n = 0;
  while (std::getline(in, line)) n += line.find("corvane.owner=") != std::string::npos;
  return n;
}

std::string Defaults() {
  return Run("pactl get-default-sink") + "|" + Run("pactl get-default-source");
}

// WirePlumber moves the default to a new source a moment after the source appears, and the
// microphone puts it back a moment later again.
bool DefaultsBecome(const std::string& want) {
  return corvane::testing::Eventually([&] { return Defaults() == want; }, 5s);
}

class PulseMicrophone : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string dir = Env("TEST_TMP");
    if (dir.empty()) {
      char tmpl[] = "/tmp/corvane-mic.XXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      dir = tmpl;
    }
    server_ =
        new corvane::testing::SoundServer(corvane::testing::SoundServerFromEnv(), dir + "/sound");
    ASSERT_TRUE(server_->Start()) << server_->Error();
    initial_defaults_ = Defaults();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(server_ != nullptr && !Env("PULSE_SINK_NAME").empty()) << "no sound server";
    ASSERT_EQ(Microphones(), 0) << "a test left a microphone behind";
  }
  static corvane::testing::SoundServer* server_;
  static std::string initial_defaults_;
  corvane::testing::LogCapture logs_;
};

corvane::testing::SoundServer* PulseMicrophone::server_ = nullptr;
std::string PulseMicrophone::initial_defaults_;

std::unique_ptr<Microphone> MakeMicrophone() {
  base::Result<std::unique_ptr<Microphone>> mic = Microphone::Create();
  EXPECT_TRUE(mic.ok()) << mic.error().text();
  return mic.ok() ? std::move(*mic) : nullptr;
}

TEST_F(PulseMicrophone, IsListedAsAMicrophoneAndLeavesTheDefaultsAlone) {
  std::string before = Defaults();
  {
    std::unique_ptr<Microphone> mic = MakeMicrophone();
    ASSERT_TRUE(mic);
    EXPECT_EQ(mic->SourceName(), kMicrophoneSourceName);
    EXPECT_EQ(Microphones(), 1);
    EXPECT_EQ(TaggedModules(), 2);
    EXPECT_TRUE(DefaultsBecome(before)) << Defaults() << " instead of " << before;
    std::string sources = corvane::testing::Run("LC_ALL=C pactl list sources");
    EXPECT_NE(sources.find("Name: corvane_mic\n"), std::string::npos) << sources;
  }
  EXPECT_EQ(Microphones(), 0) << "left behind after the end";
  EXPECT_EQ(TaggedModules(), 0);
  EXPECT_TRUE(DefaultsBecome(before)) << Defaults() << " instead of " << before;
}

// A sender's tone written into the microphone, paced as a sender sends it, is recorded from the
// source at its own pitch and level, whatever the sender's rate and channel count.
TEST_F(PulseMicrophone, RecordsTheToneAtItsPitchAndLevel) {
  std::unique_ptr<Microphone> mic = MakeMicrophone();
  ASSERT_TRUE(mic);
  struct Case {
    int rate, channels, format;
    double hz;
  } cases[] = {{48000, 2, 4, 1000}, {44100, 1, 2, 1000}, {24000, 1, 4, 500}};
  // How far this thread, held up by a loaded machine, fell behind the sender's clock: the blocks
  // it then writes at once fill the server past the microphone's bound on lag.
  Clock::duration late{};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rate << " Hz, " << c.channels << " channels");
    corvane::testing::Recorder rec(mic->SourceName());
    ASSERT_TRUE(rec.WaitRunning()) << "parec did not start";
    corvane::testing::Tone tone{
        .hz = c.hz, .amplitude = 0.5, .rate = c.rate, .channels = c.channels, .format = c.format};
    auto start = Clock::now();
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_until(start + i * 10ms);  // the sender's clock
      late = std::max(late, Clock::now() - (start + i * 10ms));
      base::Status st = mic->WriteFrame(tone.Block10ms());
      ASSERT_TRUE(st.ok()) << st.error().text();
    }
    std::this_thread::sleep_for(300ms);  // the tail reaches the recorder
    std::vector<int16_t> recorded = rec.Stop();
    for (int channel : {0, 1}) {
      SCOPED_TRACE(channel == 0 ? "left" : "right");
      corvane::testing::ToneMeasure m = corvane::testing::MeasureTone(recorded, channel);
      EXPECT_NEAR(m.hz, c.hz, c.hz * 0.02) << "pitch";
      EXPECT_NEAR(m.level, 16383, 800) << "level";
      // A writer held up for longer than the playback's buffer leaves the sink without sound.
      if (late < kMicrophoneBuffer / 2) {
        EXPECT_NEAR(m.seconds, 1.0, 0.1) << "the whole tone, once";
        EXPECT_LE(m.gaps, 3) << "silent gaps inside the tone";
      }
    }
  }
  // Audio is dropped only when it came faster than the server plays it, which here only a
  // writer catching up after a delay longer than half the bound does.
  const size_t behind = logs_.Count("the sound server is behind; dropping audio");
  EXPECT_EQ(logs_.Count("audio:") - behind, 0u);
  if (late < kMaxLag / 2) {
    EXPECT_EQ(behind, 0u) << "the writer was at most "
                          << std::chrono::duration_cast<std::chrono::milliseconds>(late).count()
                          << " ms late";
  }
}

// Without anything written, the source delivers silence and keeps running.
TEST_F(PulseMicrophone, IsSilentWhileNothingIsWritten) {
  std::unique_ptr<Microphone> mic = MakeMicrophone();
  ASSERT_TRUE(mic);
  corvane::testing::Recorder rec(mic->SourceName());
  ASSERT_TRUE(rec.WaitRunning());
  std::this_thread::sleep_for(500ms);
  std::vector<int16_t> s = rec.Stop();
  EXPECT_GE(s.size(), 48000u / 2 * 2 / 2) << "the source stopped delivering";
  int peak = 0;
  for (int16_t v : s) peak = std::max(peak, std::abs(static_cast<int>(v)));
  EXPECT_EQ(peak, 0);
}

// Switched off, the microphone turns silent at once, without waiting for what the server held.
TEST_F(PulseMicrophone, TurnsSilentWhenSwitchedOff) {
  std::unique_ptr<Microphone> mic = MakeMicrophone();
  ASSERT_TRUE(mic);
  corvane::testing::Recorder rec(mic->SourceName());
  ASSERT_TRUE(rec.WaitRunning());
  corvane::testing::Tone tone;
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(mic->WriteFrame(tone.Block10ms()).ok());  // 200 ms
  std::this_thread::sleep_for(50ms);
  mic->SetEnabled(false);
  size_t off_at = rec.Size();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(mic->WriteFrame(tone.Block10ms()).ok());
  std::this_thread::sleep_for(400ms);
  std::vector<int16_t> s = rec.Stop();
  // Allow the recorder's and the sink's own latency after the switch.
  size_t from = off_at / 2 + 2 * 48000 / 10;
  int peak = 0;
  for (size_t i = from; i < s.size(); ++i) peak = std::max(peak, std::abs(static_cast<int>(s[i])));
  EXPECT_EQ(peak, 0) << "sound after the microphone was switched off";
}

// A child process that holds a microphone until it is killed.
pid_t SpawnHolder() {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addclose(&fa, fds[1]);
  const char* argv[] = {"audio_microphone_test", "--gtest_filter=Child.HoldsAMicrophone", nullptr};
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  setenv("CORVANE_MIC_CHILD", "1", 1);
  pid_t pid = -1;
  if (posix_spawn(&pid, self.c_str(), &fa, nullptr, const_cast<char**>(argv), environ) != 0) {
    pid = -1;
  }
  unsetenv("CORVANE_MIC_CHILD");
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  // The child writes one line once its microphone exists.
  std::string got;
  char c;
  while (pid > 0 && got.find("ready\n") == std::string::npos && ::read(fds[0], &c, 1) == 1) {
    got += c;
  }
  close(fds[0]);
  return pid;
}

void Kill9(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

TEST(Child, HoldsAMicrophone) {
  if (Env("CORVANE_MIC_CHILD").empty()) GTEST_SKIP() << "run by the tests below";
  std::unique_ptr<Microphone> mic = MakeMicrophone();
  ASSERT_TRUE(mic);
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) pause();
}

// After a kill -9 the killed process's modules stay behind; the next start removes them and
// makes its own, so exactly one microphone is listed.
TEST_F(PulseMicrophone, ANewStartRemovesWhatAKilledOneLeft) {
  pid_t child = SpawnHolder();
  ASSERT_GT(child, 0);
  ASSERT_EQ(Microphones(), 1);
  ASSERT_TRUE(DefaultsBecome(initial_defaults_)) << "the child did not put the defaults back";
  Kill9(child);
  ASSERT_EQ(Microphones(), 1) << "the server itself removed the killed process's modules";
  std::string before = Defaults();
  {
    std::unique_ptr<Microphone> mic = MakeMicrophone();
    ASSERT_TRUE(mic);
    EXPECT_EQ(Microphones(), 1);
    EXPECT_EQ(TaggedModules(), 2);
    EXPECT_EQ(mic->SourceName(), kMicrophoneSourceName) << "the name a call app remembers";
  }
  EXPECT_EQ(Microphones(), 0);
  EXPECT_TRUE(DefaultsBecome(before)) << Defaults() << " instead of " << before;
}

// Another corvane that still runs keeps its microphone.
TEST_F(PulseMicrophone, KeepsTheMicrophoneOfAProcessThatRuns) {
  pid_t child = SpawnHolder();
  ASSERT_GT(child, 0);
  {
    std::unique_ptr<Microphone> mic = MakeMicrophone();
    ASSERT_TRUE(mic);
    EXPECT_EQ(Microphones(), 2);
  }
  EXPECT_EQ(Microphones(), 1);
  Kill9(child);
  { std::unique_ptr<Microphone> cleaner = MakeMicrophone(); }
  EXPECT_EQ(Microphones(), 0);
}

// The playback carries the sender's name, quoted like a log line: it is a peer's text.
TEST_F(PulseMicrophone, NamesThePlaybackAfterTheSender) {
  std::unique_ptr<Microphone> mic = MakeMicrophone();
  ASSERT_TRUE(mic);
  mic->SetSenderName("Phone\x1b]52;c;x\x07");
  std::string inputs;
  for (int i = 0; i < 50; ++i) {
    inputs = corvane::testing::Run("LC_ALL=C pactl list sink-inputs");
    if (inputs.find("Corvane microphone: ") != std::string::npos) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(inputs.find("media.name = \"Corvane microphone: Phone\\x1b]52;c;x\\a\""),
            std::string::npos)
      << inputs;
  EXPECT_EQ(inputs.find('\x1b'), std::string::npos);
}

// After the server is killed and started again the microphone makes itself again, under the same
// name, and plays again; while the server is down it says it is gone, and it can be destroyed
// at once.
TEST_F(PulseMicrophone, ComesBackAfterTheServerRestarts) {
  using media::MicrophoneState;
  media::MicrophoneCounters counters;
  base::Result<std::unique_ptr<Microphone>> made = Microphone::Create({}, &counters);
  ASSERT_TRUE(made.ok()) << made.error().text();
  std::unique_ptr<Microphone> mic = std::move(*made);
  EXPECT_EQ(counters.state.Load(), static_cast<int64_t>(MicrophoneState::kOn));

  ASSERT_TRUE(server_->Restart()) << server_->Error();
  auto restarted = Clock::now();
  EXPECT_TRUE(corvane::testing::Eventually([&] { return mic->Present() && Microphones() == 1; },
                                           5s))
      << "not back within 5 s";
  std::printf("back %lld ms after the server's restart\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         Clock::now() - restarted)
                                         .count()));
  EXPECT_EQ(mic->SourceName(), kMicrophoneSourceName);
  EXPECT_EQ(counters.state.Load(), static_cast<int64_t>(MicrophoneState::kOn));
  EXPECT_EQ(logs_.Count("the sound server has gone"), 1u);
  EXPECT_EQ(logs_.Count("back as \"corvane_mic\""), 1u);

  corvane::testing::Recorder rec(mic->SourceName());
  ASSERT_TRUE(rec.WaitRunning());
  corvane::testing::Tone tone;
  auto start = Clock::now();
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_until(start + i * 10ms);
    ASSERT_TRUE(mic->WriteFrame(tone.Block10ms()).ok());
  }
  std::this_thread::sleep_for(300ms);
  std::vector<int16_t> s = rec.Stop();
  for (int channel : {0, 1}) {
    EXPECT_NEAR(corvane::testing::MeasureTone(s, channel).hz, 1000, 20) << "channel " << channel;
  }

  // Gone, and destroyed while it waits for the server: at once, with nothing left behind.
  server_->Kill();
  EXPECT_TRUE(corvane::testing::Eventually(
      [&] { return counters.state.Load() == static_cast<int64_t>(MicrophoneState::kGone); }, 5s));
  EXPECT_FALSE(mic->Present());
  EXPECT_TRUE(mic->WriteFrame(tone.Block10ms()).ok()) << "a write while it is gone";
  auto destroying = Clock::now();
  mic.reset();
  EXPECT_LT(Clock::now() - destroying, 500ms);
  EXPECT_EQ(counters.state.Load(), static_cast<int64_t>(MicrophoneState::kOff));
  ASSERT_TRUE(server_->Restart()) << server_->Error();
  EXPECT_EQ(TaggedModules(), 0);
}

// No sound server: Create says so at once, with the reason.
TEST_F(PulseMicrophone, WithoutAServerCreateFailsAtOnce) {
  std::string real = Env("PULSE_SERVER");
  setenv("PULSE_SERVER", ("unix:" + Env("TEST_TMP") + "/nowhere.sock").c_str(), 1);
  auto start = Clock::now();
  base::Result<std::unique_ptr<Microphone>> mic = Microphone::Create();
  setenv("PULSE_SERVER", real.c_str(), 1);
  ASSERT_FALSE(mic.ok());
  EXPECT_EQ(mic.error().text().rfind("connect: ", 0), 0u) << mic.error().text();
  EXPECT_LT(Clock::now() - start, kServerLimit);
}

}  // namespace
}  // namespace corvane::audio
