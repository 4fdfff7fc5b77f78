#include "media/font.h"

// CORVANE_FONT_FILE is set by the build to the path of the .ttf file to take in.
asm(R"(
  .pushsection .rodata
  .balign 16
corvane_media_font_begin:
  .incbin ")" CORVANE_FONT_FILE R"("
corvane_media_font_end:
  .popsection
  .pushsection .data.rel.ro
  .balign 8
  .globl corvane_media_font_bounds
corvane_media_font_bounds:
  .quad corvane_media_font_begin
  .quad corvane_media_font_end
  .popsection
)");

// The symbol the assembly above defines.
extern "C" const uint8_t* const
    corvane_media_font_bounds[2];  // NOLINT(readability-identifier-naming)

namespace corvane::media {

std::span<const uint8_t> EmbeddedFont() {
  return {corvane_media_font_bounds[0], corvane_media_font_bounds[1]};
}

}  // namespace corvane::media
