// Selection: what the settings menu's Connect button posts to the stream controller. The
// full-screen choice is not in it: the window belongs to the viewer, which applies it itself.
#pragma once

#include <cstddef>
#include <string>

namespace corvane::media {

struct Selection {
  std::string sender;  // the chosen sender's name; empty when none is listed
  std::string mode;    // "display", "webcam" or "both"
  std::string device;  // empty when no device is listed
  bool audio = false;
  bool microphone = false;
};

inline constexpr size_t kSelectionQueueCapacity = 4;

}  // namespace corvane::media
