// Screenshots: the JPEG bytes of the frame on screen, written to a file exactly as the sender
// sent them (no decoding, no re-encoding). The viewer holds a reference to the received payload
// of the frame it shows, so keeping it costs nothing per frame; a screenshot writes it once.
// Any thread; the viewer calls it on the game loop when S is pressed.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "base/result.h"

namespace corvane::viewer {

// "corvane-YYYYmmdd-HHMMSS.mmm.jpg" in local time.
std::string ScreenshotName(std::chrono::system_clock::time_point t);

// Writes jpeg to dir/ScreenshotName(t), creating dir (and its parents) when missing. Never
// replaces an existing file; a file that could not be written whole is removed. Returns the
// path written.
base::Result<std::string> SaveScreenshot(const std::string& dir, std::span<const uint8_t> jpeg,
                                         std::chrono::system_clock::time_point t);

}  // namespace corvane::viewer
