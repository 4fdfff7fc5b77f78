// Selection: what the settings menu's Connect button posts to the stream controller.
#pragma once

#include <string>

#include "config/config.h"

namespace corvane::viewer {

struct Selection {
  std::string Sender;  // the chosen sender's Name; empty when none is listed
  config::Mode Mode;   // "display", "webcam" or "both"
  std::string Device;  // empty when no device is listed
  bool Fullscreen = false;
  bool Audio = false;
};

inline constexpr size_t kSelectionQueueCapacity = 4;

}  // namespace corvane::viewer
