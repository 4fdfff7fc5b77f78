// Test helpers for a private sound server: SoundServer starts one (PulseAudio, or PipeWire with
// pipewire-pulse), as tests/integration/lib.sh's start_sound_server does for scripts; pactl's
// output, a parec recording of any source, and the measures the audio tests check on a recorded
// sine (its length, pitch, level and the silent gaps inside it).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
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

enum class SoundServerKind { kPulse, kPipeWire };

// CORVANE_SOUND_SERVER's kind ("pulse" or "pipewire"; PulseAudio when unset).
inline SoundServerKind SoundServerFromEnv() {
  return Env("CORVANE_SOUND_SERVER") == "pipewire" ? SoundServerKind::kPipeWire
                                                   : SoundServerKind::kPulse;
}

inline const char* SoundServerName(SoundServerKind kind) {
  return kind == SoundServerKind::kPipeWire ? "pipewire" : "pulse";
}

// A private sound server in a directory of the test's own, with a null sink "corvane_test"
// (48000 Hz stereo) as the default sink: PulseAudio, or PipeWire with WirePlumber and
// pipewire-pulse on a private D-Bus session (each with XDG_RUNTIME_DIR, XDG_STATE_HOME and
// XDG_CONFIG_HOME under the directory). Start sets XDG_RUNTIME_DIR, PULSE_SERVER,
// PULSE_SINK_NAME and DBUS_SESSION_BUS_ADDRESS in this process's environment, so libpulse and
// pactl in the test reach it. Every process is stopped by its PID.
class SoundServer {
 public:
  static constexpr char kSinkName[] = "corvane_test";

  SoundServer(SoundServerKind kind, std::string dir) : kind_(kind), dir_(std::move(dir)) {}
  ~SoundServer() {
    Kill();
    if (dbus_ > 0) {
      kill(dbus_, SIGTERM);
      waitpid(dbus_, nullptr, 0);
    }
  }
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  SoundServerKind kind() const { return kind_; }

  // Starts the server and makes the sink; false with Error() set when it does not come up.
  bool Start() {
    std::string runtime = dir_ + "/runtime";
    for (const std::string& d :
         {dir_, runtime, dir_ + "/home", dir_ + "/config", dir_ + "/state"}) {
      std::filesystem::create_directories(d);
    }
    chmod(runtime.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    setenv("HOME", (dir_ + "/home").c_str(), 1);
    setenv("PULSE_SINK_NAME", kSinkName, 1);
    if (kind_ == SoundServerKind::kPulse) {
      setenv("PULSE_SERVER", ("unix:" + runtime + "/pulse.sock").c_str(), 1);
    } else {
      if (dbus_ <= 0 && !StartDbus(runtime)) return false;
      setenv("PULSE_SERVER", ("unix:" + runtime + "/pulse/native").c_str(), 1);
    }
    return StartProcesses();
  }

  // kill -9 the server's processes (the D-Bus session stays).
  void Kill() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
    pids_.clear();
  }

  // Kill, then the same server again on the same socket, with the sink made anew.
  bool Restart() {
    Kill();
    return StartProcesses();
  }

  const std::string& Error() const { return error_; }
  // The server's own processes (PipeWire: all three), e.g. to stop them for a while.
  const std::vector<pid_t>& Pids() const { return pids_; }

 private:
  bool Fail(const std::string& what) {
    std::ifstream f(log_);
    std::string log((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (log.size() > 2000) log = log.substr(log.size() - 2000);
    error_ = std::string(SoundServerName(kind_)) + ": " + what + "; log " + log_ + ":\n" + log;
    return false;
  }

  // Runs argv with stdout and stderr appended to `log`, `extra` added to the environment and,
  // when `fd3` is given, that descriptor as descriptor 3; no other descriptor of the test is
  // inherited (a recorder's pipe held by the server would never end). The process is killed when
  // the thread that made it ends, so that a test that crashes leaves no server behind: Start and
  // Restart belong on the test's main thread.
  pid_t Spawn(std::vector<std::string> argv, const std::string& log,
              const std::vector<std::string>& extra = {}, int fd3 = -1) {
    std::vector<std::string> env_text(extra);
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    std::vector<char*> envp, args;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // Looked up before the fork: the child may only make async-signal-safe calls.
    std::string path;
    for (std::string dirs = Env("PATH"); path.empty() && !dirs.empty();) {
      size_t colon = dirs.find(':');
      std::string candidate = dirs.substr(0, colon) + "/" + argv[0];
      if (access(candidate.c_str(), X_OK) == 0) path = candidate;
      dirs = colon == std::string::npos ? "" : dirs.substr(colon + 1);
    }
    if (path.empty()) return -1;
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0) return -1;
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
      if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
      if (fd3 >= 0 && (fd3 == 3 ? fcntl(3, F_SETFD, 0) : dup2(fd3, 3)) < 0) _exit(127);
      if (dup2(out, STDOUT_FILENO) < 0 || dup2(out, STDERR_FILENO) < 0) _exit(127);
      close_range(fd3 >= 0 ? 4 : 3, ~0U, 0);
      execve(path.c_str(), args.data(), envp.data());
      _exit(127);
    }
    close(out);
    return pid;
  }

  // dbus-daemon without forking, so its PID is ours; it prints its address once it listens.
  bool StartDbus(const std::string& runtime) {
    int fds[2];
    if (pipe(fds) != 0) return Fail("pipe");
    std::string address = "unix:path=" + runtime + "/bus";
    dbus_ = Spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address,
                   "--print-address=3"},
                  dir_ + "/dbus.log", {}, fds[1]);
    close(fds[1]);
    std::string got;
    char c;
    while (dbus_ > 0 && got.find('\n') == std::string::npos && ::read(fds[0], &c, 1) == 1) got += c;
    close(fds[0]);
    if (dbus_ <= 0 || got.empty()) return Fail("dbus-daemon did not start");
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    return true;
  }

  // Until `cmd` succeeds, within 20 s: the server has nothing to wait on from outside.
  static bool Until(const std::string& cmd) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  bool StartProcesses() {
    std::string runtime = Env("XDG_RUNTIME_DIR");
    if (kind_ == SoundServerKind::kPulse) {
      log_ = dir_ + "/pulse.log";
      pids_.push_back(Spawn(
          {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
           "--use-pid-file=no", "--system=no", "--log-target=stderr",
           "--load=module-native-protocol-unix socket=" + runtime + "/pulse.sock auth-anonymous=1"},
          log_));
    } else {
      std::vector<std::string> own = {"XDG_CONFIG_HOME=" + dir_ + "/config",
                                      "XDG_STATE_HOME=" + dir_ + "/state"};
      // The others connect to pipewire once its socket is there; a killed one's is left behind.
      std::filesystem::remove(runtime + "/pipewire-0");
      std::filesystem::remove(runtime + "/pipewire-0.lock");
      for (const char* p : {"pipewire", "wireplumber", "pipewire-pulse"}) {
        log_ = dir_ + "/" + p + ".log";
        pids_.push_back(Spawn({p}, log_, own));
        if (std::string_view(p) == "pipewire" && !Until("test -S " + runtime + "/pipewire-0")) {
          return Fail("no socket");
        }
      }
    }
    for (pid_t pid : pids_) {
      if (pid <= 0) return Fail("cannot run the server");
    }
    if (!Until("pactl info")) return Fail("no answer");
    std::string sink = kSinkName;
    if (std::system(("pactl load-module module-null-sink sink_name=" + sink +
                     " rate=48000 channels=2 >/dev/null")
                        .c_str()) != 0) {
      return Fail("no null sink");
    }
    // PipeWire answers a module load before it lists the module's sink.
    if (!Until("pactl list short sinks | grep -q '\t" + sink + "\t'"))
      return Fail("no sink listed");
    // On PipeWire the defaults live in WirePlumber's metadata, which may not exist yet.
    if (!Until("pactl set-default-sink " + sink)) return Fail("cannot make the sink the default");
    return true;
  }

  SoundServerKind kind_;
  std::string dir_;
  std::string log_;
  std::string error_;
  std::vector<pid_t> pids_;
  pid_t dbus_ = -1;
};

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

  // Interleaved stereo samples recorded until now; the recorder goes on.
  std::vector<int16_t> Peek() {
    std::lock_guard lock(mu_);
    return Samples();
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
    return Samples();
  }

 private:
  std::vector<int16_t> Samples() {  // with mu_ held
    std::vector<int16_t> s(bytes_.size() / 2);
    for (size_t i = 0; i < s.size(); ++i) {
      s[i] = static_cast<int16_t>(bytes_[2 * i] | bytes_[2 * i + 1] << 8);
    }
    return s;
  }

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
