/*
 * Looks up the X display and window behind an SDL window and replaces a property on it directly
 * through Xlib.
 */
#include "viewer/x_title.h"

#include <SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace corvane::viewer {

void SetNetWmName(SDL_Window* window, const std::string& title) {
  SDL_SysWMinfo info;
  // SDL checks this version before filling info, so it must be set first.
  SDL_VERSION(&info.version);
  if (SDL_GetWindowWMInfo(window, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_X11) return;
  Display* dpy = info.info.x11.display;
  const Atom net_wm_name = XInternAtom(dpy, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  // Format 8 makes the length a byte count: "é" counts as 2.
  XChangeProperty(dpy, info.info.x11.window, net_wm_name, utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title.data()),
                  static_cast<int>(title.size()));
  // Xlib only queues the request; without a flush it could sit unsent.
  XFlush(dpy);
}

}  // namespace corvane::viewer
