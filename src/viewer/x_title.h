// The window's title as X window managers read it (_NET_WM_NAME, UTF-8), set directly: SDL's
// own conversion goes through the C locale and leaves a title beyond ASCII unset. Main thread
// (SDL's X connection); does nothing for a window that is not on X.
#pragma once

#include <SDL.h>

#include <string>

namespace corvane::viewer {

void SetNetWmName(SDL_Window* window, const std::string& title);

}  // namespace corvane::viewer
