// The typeface of the words corvane draws itself (the webcam's placeholder picture, the window's
// status screens): DejaVu Sans Bold from Debian's fonts-dejavu-core, built into the program so
// that nothing has to be found at run time.
#pragma once

#include <cstdint>
#include <span>

namespace corvane::media {

// The TrueType file's bytes; static, read-only.
std::span<const uint8_t> EmbeddedFont();

}  // namespace corvane::media
