#include "cmd/stop_signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace corvane::cmd {

namespace {

enum Phase : int { kStartingUp, kRunning, kStopping };

// Touched by the handler, so only lock-free atomics and plain descriptors.
std::atomic<int> phase{kStartingUp};
int wake_read = -1;
int wake_write = -1;
static_assert(std::atomic<int>::is_always_lock_free);

void OnStop(int) {
  int running = kRunning;
  if (phase.compare_exchange_strong(running, kStopping)) {
    const int saved = errno;
    const char byte = 1;
    (void)!::write(wake_write, &byte, 1);
    errno = saved;
    return;
  }
  ::_exit(0);
}

}  // namespace

void StopSignals::Install() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;  // then the signals keep their default action
  wake_read = fds[0];
  wake_write = fds[1];
  struct sigaction sa {};
  sa.sa_handler = OnStop;
  sigemptyset(&sa.sa_mask);
  // Restarted: the signal lands on whichever thread, and none of them should see EINTR for it.
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

void StopSignals::EndAtNextSignal() {
  phase.store(kStopping);
  struct sigaction sa {};
  sa.sa_handler = OnStop;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // A process-directed signal goes to a thread that does not block it: this one, at least.
  sigset_t quit;
  sigemptyset(&quit);
  sigaddset(&quit, SIGINT);
  sigaddset(&quit, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &quit, nullptr);
}

void StopSignals::WaitForStop() {
  if (wake_read < 0) {
    ::pause();  // no pipe: the default action ends the process
    return;
  }
  phase.store(kRunning);
  char byte = 0;
  while (::read(wake_read, &byte, 1) < 0 && errno == EINTR) {
  }
}

}  // namespace corvane::cmd
