#include "cmd/stop_signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace corvane::cmd {

namespace {

// kHeld: starting up with something to take down; kAsked: a signal came while held.
enum Phase : int { kStartingUp, kHeld, kAsked, kRunning, kWindowed, kStopping };

// Touched by the handler, so only lock-free atomics, plain descriptors and handlers written
// before it was put in.
std::atomic<int> phase{kStartingUp};
int wake_read = -1;
int wake_write = -1;
static_assert(std::atomic<int>::is_always_lock_free);
using Handler = void (*)(int);
Handler window_on_int = nullptr;
Handler window_on_term = nullptr;

void OnStop(int sig);

void Take(int sig) {
  struct sigaction sa {};
  sa.sa_handler = OnStop;
  sigemptyset(&sa.sa_mask);
  // Restarted: the signal lands on whichever thread, and none of them should see EINTR for it.
  sa.sa_flags = SA_RESTART;
  sigaction(sig, &sa, nullptr);
}

void OnStop(int sig) {
  const int saved = errno;
  int expected = kRunning;
  int held = kHeld;
  if (phase.compare_exchange_strong(expected, kStopping) ||
      phase.compare_exchange_strong(held, kAsked)) {
    const char byte = 1;
    (void)!::write(wake_write, &byte, 1);
    errno = saved;
    return;
  }
  expected = kWindowed;
  if (phase.compare_exchange_strong(expected, kStopping)) {
    const Handler window = sig == SIGINT ? window_on_int : window_on_term;
    if (window != nullptr) window(sig);
    // The window library's handler may put itself back in; this one stays, so that the next
    // signal is not turned into a quit the ending window loop no longer reads.
    Take(sig);
    errno = saved;
    return;
  }
  ::_exit(0);
}

// The handler the window library put in for sig, or nullptr for a default or ignored signal.
Handler WindowHandler(int sig) {
  struct sigaction old {};
  if (sigaction(sig, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) != 0) return nullptr;
  if (old.sa_handler == SIG_DFL || old.sa_handler == SIG_IGN || old.sa_handler == OnStop) {
    return nullptr;
  }
  return old.sa_handler;
}

}  // namespace

void StopSignals::Install() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;  // then the signals keep their default action
  wake_read = fds[0];
  wake_write = fds[1];
  Take(SIGINT);
  Take(SIGTERM);
}

void StopSignals::HoldDuringStartUp() {
  if (wake_read < 0) return;  // no handlers: the signals keep their default action
  int expected = kStartingUp;
  phase.compare_exchange_strong(expected, kHeld);
}

void StopSignals::PassFirstToWindow() {
  window_on_int = WindowHandler(SIGINT);
  window_on_term = WindowHandler(SIGTERM);
  // Set before the handlers go in, so that whichever signal comes first finds it.
  phase.store(kWindowed);
  if (window_on_int != nullptr) Take(SIGINT);
  if (window_on_term != nullptr) Take(SIGTERM);
}

void StopSignals::EndAtNextSignal() {
  phase.store(kStopping);
  Take(SIGINT);
  Take(SIGTERM);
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
  // A signal kept while held has left its byte in the pipe, and the read returns at once.
  int expected = kStartingUp;
  int held = kHeld;
  if (!phase.compare_exchange_strong(expected, kRunning))
    phase.compare_exchange_strong(held, kRunning);
  char byte = 0;
  while (::read(wake_read, &byte, 1) < 0 && errno == EINTR) {
  }
}

}  // namespace corvane::cmd
