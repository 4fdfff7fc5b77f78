#include <SDL.h>

#include <cstdlib>
#include <string>

#include "base/quote.h"
#include "doctor/desktop_check.h"

namespace corvane::doctor {

Check CheckDisplay(bool needed) {
  Check c;
  c.name = "display";
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* forced = std::getenv("SDL_VIDEODRIVER");
  c.data["DISPLAY"] = x11 ? x11 : "";
  c.data["WAYLAND_DISPLAY"] = wayland ? wayland : "";
  c.data["SDL_VIDEODRIVER"] = forced ? forced : "";
  std::string env;
  if (x11 && *x11) env += " DISPLAY=" + base::Quote(x11);
  if (wayland && *wayland) env += " WAYLAND_DISPLAY=" + base::Quote(wayland);
  if (forced && *forced) env += " SDL_VIDEODRIVER=" + base::Quote(forced);

  // The same driver choice as the viewer's window: SDL's own order, or SDL_VIDEODRIVER. SDL
  // falls back to its offscreen driver when nothing else answers; a window there is seen by
  // nobody, so only a driver asked for by name counts as a display then.
  std::string err;
  const char* driver = nullptr;
  // The doctor is SDL's only user in its process, so it ends SDL whole: that also closes the
  // D-Bus connection the video subsystem opens, which quitting the subsystem alone leaves.
  struct QuitSdl {
    ~QuitSdl() { SDL_Quit(); }
  } quit_sdl;
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
    err = SDL_GetError();
  } else {
    driver = SDL_GetCurrentVideoDriver();
    const std::string d = driver ? driver : "";
    if ((d == "offscreen" || d == "dummy") && !(forced && d == forced)) {
      err = "no X11 or Wayland display answers (SDL would fall back to its " + d + " driver)";
    }
  }
  if (!err.empty()) {
    c.level = needed ? Level::kFail : Level::kWarn;
    c.found = "no display can be reached: " + err +
              (env.empty() ? " (no DISPLAY or "
                             "WAYLAND_DISPLAY set)"
                           : " (" + env.substr(1) + ")");
    c.fix = x11 && *x11 ? "xhost +SI:localuser:$USER" : "export DISPLAY=:0";
    c.notes = {"run corvane from a terminal of the desktop session; with no desktop at all, use",
               "the webcam alone: corvane --mode webcam --no-window"};
    c.data["reachable"] = false;
    c.data["error"] = err;
    return c;
  }
  const int displays = SDL_GetNumVideoDisplays();
  c.data["reachable"] = true;
  c.data["driver"] = driver ? driver : "";
  c.data["displays"] = displays;
  c.found = std::string("SDL video driver ") + (driver ? driver : "?") + ", " +
            std::to_string(displays) + (displays == 1 ? " display" : " displays") +
            (env.empty() ? "" : " (" + env.substr(1) + ")");
  return c;
}

}  // namespace corvane::doctor
