// Ending the program in bounded time once it has been asked to quit (the window closed, or
// SIGINT or SIGTERM). What is left then is the teardown of the stream and the long-lived
// outputs, and nothing a peer or a device does may stretch that without bound: the entry point
// runs it on a thread of its own and waits only for a limited time.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "base/signal.h"

namespace corvane::cmd {

// How long the entry point waits for its teardown after the window loop or the wait for a stop
// signal has returned; with the loop's own ending this keeps quitting within 3 seconds.
inline constexpr std::chrono::milliseconds kTeardownLimit{2500};

// Runs a teardown on its own thread, so that the caller can stop waiting for it. When WaitFor
// gives up, the caller ends the process without returning (std::_Exit): the teardown's thread
// is still running, and the objects it uses must stay alive. Otherwise the destructor joins it,
// which returns at once.
class BoundedTeardown {
 public:
  explicit BoundedTeardown(std::function<void()> teardown);
  BoundedTeardown(const BoundedTeardown&) = delete;
  BoundedTeardown& operator=(const BoundedTeardown&) = delete;

  // True when the teardown has finished within `limit`.
  bool WaitFor(std::chrono::milliseconds limit) { return done_.WaitFor(limit); }

 private:
  base::Signal done_;
  std::jthread thread_;  // last: started once done_ exists, joined before it goes
};

// Runs teardown within kTeardownLimit, or logs one line saying it gave up and ends the process
// with `status`, the status it would have had.
void TearDownWithin(std::function<void()> teardown, int status);

}  // namespace corvane::cmd
