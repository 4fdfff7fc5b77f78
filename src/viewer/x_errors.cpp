#include "viewer/x_errors.h"

#include <X11/Xlib.h>
#include <X11/Xproto.h>

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "base/log.h"

namespace corvane::viewer {

namespace {

// SDL wakes a thread blocked in SDL_WaitEvent from another thread (a frame arriving) by sending
// an event to the window over a second connection to the X server. When that wakeup and the
// window's destruction cross (the window closed just as a frame came in), the server answers
// the send with BadWindow, and Xlib's default handler would end the process with status 1 as
// SDL closes that connection. A wakeup for a window that is gone has nothing left to wake:
// such an error is dropped, and every other error goes to the handler that was there before.
XErrorHandler previous_x_error_handler = nullptr;

int OnXError(Display* display, XErrorEvent* error) {
  if (error->error_code == BadWindow && error->request_code == X_SendEvent) return 0;
  return previous_x_error_handler != nullptr ? previous_x_error_handler(display, error) : 0;
}

// The connection to the X server broke (the server ended, or the session was closed). Xlib's
// default handler calls exit() from whichever thread noticed, and two threads notice together
// more often than not: the window loop, and a stream thread whose new frame wakes the loop over
// SDL's second connection. Two exit() calls at once run the exit handlers twice at once and
// crash in them. The first thread here says so and ends the process without them (there is no
// window left to tear down); any other waits for that.
std::atomic_flag display_lost = ATOMIC_FLAG_INIT;

int OnXIoError(Display* display) {
  if (!display_lost.test_and_set()) {
    const char* name = display != nullptr ? DisplayString(display) : nullptr;
    base::Log(std::string("corvane: lost the connection to the X display ") +
              (name != nullptr ? name : "") + "; exiting");
    ::_exit(1);
  }
  for (;;) ::pause();
}

}  // namespace

// SDL chains its own handler to this one while its video runs and puts this one back when it
// stops, before it closes the connection the wakeups use.
void InstallXErrorHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    previous_x_error_handler = XSetErrorHandler(OnXError);
    XSetIOErrorHandler(OnXIoError);
  });
}

}  // namespace corvane::viewer
