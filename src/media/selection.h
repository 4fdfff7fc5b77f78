// Selection: what the settings menu's Connect button posts to the stream controller. The
// full-screen choice is not in it: the window belongs to the viewer, which applies it itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace corvane::media {

struct Selection {
  std::string sender;  // the chosen sender's name; empty when none is listed
  std::string mode;    // "display", "webcam" or "both"
  std::string device;  // empty when no device is listed
  bool audio = false;
  bool microphone = false;
  // Where the chosen entry was heard, to tell two senders of one name apart; empty and 0 when
  // none is listed.
  std::string address{};
  int64_t port = 0;
};

inline constexpr size_t kSelectionQueueCapacity = 4;

}  // namespace corvane::media
