// Test helper: runs the corvane-send binary on a free port, collects its log and stops it with
// SIGTERM when it goes away. The process inherits the network namespace of the thread that
// creates the helper.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "media/sender.h"

extern char** environ;

namespace corvane::receive {

using namespace std::chrono_literals;

// A corvane-send process on a free port. Its log is collected; it is stopped with SIGTERM.
class SendProcess {
 public:
  explicit SendProcess(std::vector<std::string> args) {
    args.insert(args.begin(), {CORVANE_SEND, "--port", "0"});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 2);
    if (posix_spawn(&pid_, CORVANE_SEND, &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(p[1]);
    out_.Reset(p[0]);
    reader_ = std::jthread([this] {
      char buf[4096];
      for (ssize_t n; (n = read(out_.get(), buf, sizeof buf)) > 0;) {
        std::lock_guard lock(mu_);
        log_.append(buf, static_cast<size_t>(n));
        cv_.notify_all();
      }
      std::lock_guard lock(mu_);
      eof_ = true;
      cv_.notify_all();
    });
    if (WaitLog("listening on ")) {
      std::string l = Log();
      size_t at = l.rfind(':', l.find(';', l.find("listening on ")));  // [::1]:port too
      port_ = std::atoi(l.c_str() + at + 1);
    }
  }
  ~SendProcess() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGTERM);
      Wait();
    }
  }

  int port() const { return port_; }
  media::Sender sender() const { return media::Sender{"send", "127.0.0.1", port_, false, "", {}, "", "", false}; }

  // Waits until the log contains needle; false on timeout or when the process has ended.
  bool WaitLog(const std::string& needle, std::chrono::seconds t = 20s) {
    std::unique_lock lock(mu_);
    bool found = false;
    cv_.wait_for(lock, t, [&] {
      found = log_.find(needle) != std::string::npos;
      return found || eof_;  // a process that has ended will write no more
    });
    return found;
  }
  std::string Log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  // The exit status, or -1 when it did not end normally.
  int Wait() {
    int st = 0;
    waitpid(pid_, &st, 0);
    exited_ = true;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int port_ = 0;
  base::UniqueFd out_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string log_;
  bool eof_ = false;
  std::jthread reader_;
};

}  // namespace corvane::receive
