// What an X server's errors do to the process while SDL's video runs on X11.
#pragma once

namespace corvane::viewer {

// Once, before SDL's video starts: errors that only say an SDL wakeup found its window gone
// are dropped instead of ending the process; every other error goes where it went before. A
// broken connection to the server ends the process once, with one log line and status 1,
// however many threads notice it.
void InstallXErrorHandler();

}  // namespace corvane::viewer
