// How corvane without a window learns to end: SIGINT and SIGTERM, taken by a handler that only
// writes a byte to a pipe, so any thread may receive them and no thread has to block them.
// The entry point calls Install before it starts anything and WaitForStop once the program
// runs; a signal before WaitForStop ends the process at once with status 0 (start-up holds
// nothing that has to be taken down, and it may be waiting for a sender for ever), and so does
// a second signal while the program is taking itself down.
#pragma once

namespace corvane::cmd {

class StopSignals {
 public:
  // Main thread, once, before any other thread exists.
  static void Install();
  // Main thread: returns at the first SIGINT or SIGTERM after this call.
  static void WaitForStop();
};

}  // namespace corvane::cmd
