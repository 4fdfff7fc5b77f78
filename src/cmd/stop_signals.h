// How corvane without a window learns to end: SIGINT and SIGTERM, taken by a handler that only
// writes a byte to a pipe, so any thread may receive them and no thread has to block them.
// The entry point calls Install before it starts anything and WaitForStop once the program
// runs; a signal before WaitForStop ends the process at once with status 0 (start-up holds
// nothing that has to be taken down, and it may be waiting for a sender for ever) unless
// HoldDuringStartUp said that it does, and so does
// a second signal while the program is taking itself down. With a window, the window loop
// takes the first signal; PassFirstToWindow makes every signal after it end the process at
// once, also while the window loop is still ending, and EndAtNextSignal does so after a quit
// that came from the window itself.
#pragma once

namespace corvane::cmd {

class StopSignals {
 public:
  // Main thread, once, before any other thread exists.
  static void Install();
  // Main thread: returns at the first SIGINT or SIGTERM after this call, or at once when one
  // was kept by HoldDuringStartUp.
  static void WaitForStop();
  // Main thread, after Install, before start-up makes something that only a normal end takes
  // down again (the virtual microphone's modules, which stay in the sound server after the
  // process): from here on a first SIGINT or SIGTERM is kept for WaitForStop instead of ending
  // the process (a second one still ends it at once).
  static void HoldDuringStartUp();
  // Main thread, once the window library has put in its handlers (they turn SIGINT and SIGTERM
  // into a quit for the window loop): the first signal still goes to them, and a later one
  // ends the process at once with status 0. A signal the window library does not take is left
  // as it is.
  static void PassFirstToWindow();
  // Main thread, once the program is taking itself down: from here on SIGINT and SIGTERM end
  // the process at once with status 0, whichever thread they land on and whatever handler
  // was there (the window library's turns them into events nobody reads any more).
  static void EndAtNextSignal();
};

}  // namespace corvane::cmd
