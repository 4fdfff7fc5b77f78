// Test helpers for a private PulseAudio daemon (started by tests/integration/lib.sh's
// start_pulse): pactl's output, a parec recording of any source, and the measures the audio tests
// check on a recorded sine (its length, pitch, level and the silent gaps inside it).
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace corvane::testing {

inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The standard output of a shell command.
inline std::string Run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// parec on one source at 48000 Hz stereo signed 16-bit; records from construction to Stop.
class Recorder {
 public:
  explicit Recorder(const std::string& source) {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addclose(&fa, fds[1]);
    const char* argv[] = {"parec", "--latency-msec=10", "-d",           source.c_str(),
                          "--raw", "--format=s16le",    "--rate=48000", "--channels=2",
                          nullptr};
    if (posix_spawnp(&pid_, "parec", &fa, nullptr, const_cast<char**>(argv), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    fd_ = fds[0];
    reader_ = std::jthread([this] { Read(); });
  }
  ~Recorder() { Stop(); }
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Waits until the recorder delivers data (0.05 s of it), so the source runs before playback.
  bool WaitRunning() {
    std::unique_lock lock(mu_);
    using namespace std::chrono_literals;
    return grew_.wait_for(lock, 20s, [&] { return bytes_.size() >= 9600 || ended_; }) && !ended_;
  }

  // Bytes recorded so far.
  size_t Size() {
    std::lock_guard lock(mu_);
    return bytes_.size();
  }

  // Interleaved stereo samples recorded until now; stops the recorder.
  std::vector<int16_t> Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    std::lock_guard lock(mu_);
    std::vector<int16_t> s(bytes_.size() / 2);
    for (size_t i = 0; i < s.size(); ++i) {
      s[i] = static_cast<int16_t>(bytes_[2 * i] | bytes_[2 * i + 1] << 8);
    }
    return s;
  }

 private:
  void Read() {
    uint8_t buf[8192];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      std::lock_guard lock(mu_);
      if (n <= 0) {
        ended_ = true;
        grew_.notify_all();
        return;
      }
      bytes_.insert(bytes_.end(), buf, buf + n);
      grew_.notify_all();
    }
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  std::mutex mu_;
  std::condition_variable grew_;
  std::vector<uint8_t> bytes_;  // guarded by mu_
  bool ended_ = false;          // guarded by mu_
  std::jthread reader_;
};

// What a recorded sine looks like, from one channel at 48000 Hz.
struct ToneMeasure {
  double seconds = 0;  // from the first to the last loud sample
  double hz = 0;       // median period between upward zero crossings
  int level = 0;       // median peak between crossings
  int gaps = 0;        // silent stretches of more than a millisecond inside the tone
  size_t periods = 0;
};

inline ToneMeasure MeasureTone(const std::vector<int16_t>& stereo, int channel = 0) {
  std::vector<int> s;
  for (size_t i = static_cast<size_t>(channel); i < stereo.size(); i += 2) s.push_back(stereo[i]);
  ToneMeasure m;
  auto loud = [](int v) { return std::abs(v) > 2000; };
  auto first = std::find_if(s.begin(), s.end(), loud);
  auto last = std::find_if(s.rbegin(), s.rend(), loud).base();
  if (first >= last) return m;
  m.seconds = static_cast<double>(last - first) / 48000;
  std::vector<int> periods, peaks;
  int quiet = 0, peak = 0;
  ptrdiff_t last_up = -1;
  for (auto it = first + 1; it < last; ++it) {
    peak = std::max(peak, std::abs(*it));
    quiet = std::abs(*it) < 500 ? quiet + 1 : 0;
    if (quiet == 48) ++m.gaps;
    if (*(it - 1) < 0 && *it >= 0) {
      ptrdiff_t at = it - s.begin();
      if (last_up >= 0) {
        periods.push_back(static_cast<int>(at - last_up));
        peaks.push_back(peak);
      }
      last_up = at;
      peak = 0;
    }
  }
  m.periods = periods.size();
  if (periods.empty()) return m;
  std::nth_element(periods.begin(), periods.begin() + periods.size() / 2, periods.end());
  std::nth_element(peaks.begin(), peaks.begin() + peaks.size() / 2, peaks.end());
  m.hz = 48000.0 / periods[periods.size() / 2];
  m.level = peaks[peaks.size() / 2];
  return m;
}

}  // namespace corvane::testing
