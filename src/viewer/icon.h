// The window's icon: the 48x48 PNG the package installs beside its SVG, built into the program
// and set on the window when it opens, so a task bar shows it without an installed icon theme.
#pragma once

#include <SDL.h>

namespace corvane::viewer {

// Sets the icon on window; a picture that does not decode leaves SDL's default. Main thread.
void SetWindowIcon(SDL_Window* window);

}  // namespace corvane::viewer
