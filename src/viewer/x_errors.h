// What an X server's errors do to the process while SDL's video runs on X11.
#pragma once

namespace corvane::viewer {

// Once, before SDL's video starts: errors that only say an SDL wakeup found its window gone
// are dropped instead of ending the process; every other error goes where it went before.
void InstallXErrorHandler();

}  // namespace corvane::viewer
