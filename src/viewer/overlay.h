// The statistics overlay: the stream's figures as a few lines of text in a small translucent
// box in the top-right corner of the logical screen, over the picture, where the settings menu
// (top left) does not cover it. The lines are built from the latest published snapshot, which
// changes about twice a second. Window loop (main thread) only, inside a UI frame.
#pragma once

#include <string>
#include <vector>

#include "media/statistics.h"

namespace corvane::viewer {

// The overlay's text, one entry per line. Texts that come from the sender are cut to a
// screen's width and lose their control characters.
std::vector<std::string> OverlayLines(const media::StatsSnapshot& s);

// Declares the overlay's box in the current UI frame, on a logical screen `width` pixels wide.
void DrawOverlay(const std::vector<std::string>& lines, float width);

// "REC 1:05  12.3 MB": the recording's time since its first frame and the file's size.
std::string RecMarker(double elapsed_s, int64_t bytes);
// Declares the REC marker's box in the bottom-right corner of a width x height logical screen.
void DrawRecMarker(const std::string& text, float width, float height);

inline constexpr const char* kOverlayTitle = "##statistics";
inline constexpr const char* kRecMarkerTitle = "##recording";
inline constexpr float kOverlayMargin = 10;

}  // namespace corvane::viewer
