#include "viewer/icon.h"

#include <stb_image.h>

#include <cstdint>
#include <memory>

// CORVANE_ICON_FILE is set by the build to the path of the PNG to take in.
asm(R"(
  .pushsection .rodata
  .balign 16
corvane_viewer_icon_begin:
  .incbin ")" CORVANE_ICON_FILE R"("
corvane_viewer_icon_end:
  .popsection
  .pushsection .data.rel.ro
  .balign 8
  .globl corvane_viewer_icon_bounds
corvane_viewer_icon_bounds:
  .quad corvane_viewer_icon_begin
  .quad corvane_viewer_icon_end
  .popsection
)");

// The symbol the assembly above defines.
extern "C" const uint8_t* const corvane_viewer_icon_bounds[2];  // NOLINT(readability-identifier-naming)

namespace corvane::viewer {

void SetWindowIcon(SDL_Window* window) {
  const uint8_t* begin = corvane_viewer_icon_bounds[0];
  const int size = static_cast<int>(corvane_viewer_icon_bounds[1] - begin);
  int w = 0, h = 0, channels = 0;
  std::unique_ptr<stbi_uc, decltype(&stbi_image_free)> px(
      stbi_load_from_memory(begin, size, &w, &h, &channels, 4), &stbi_image_free);
  if (!px) return;
  // Bytes R, G, B, A in memory, whatever the machine's byte order.
  std::unique_ptr<SDL_Surface, decltype(&SDL_FreeSurface)> surface(
      SDL_CreateRGBSurfaceWithFormatFrom(px.get(), w, h, 32, w * 4, SDL_PIXELFORMAT_RGBA32),
      &SDL_FreeSurface);
  if (surface) SDL_SetWindowIcon(window, surface.get());
}

}  // namespace corvane::viewer
