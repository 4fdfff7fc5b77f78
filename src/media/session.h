// Session: one stream's time on a long-lived sink. The sinks (the window, the webcam, the
// speakers, the microphone, a recorder) live as long as the program; each stream opens one
// session on every sink as it starts, pushes its frames or blocks, and closes the session as it
// ends. The record says who sends and what the user chose for the stream; a sink reads what
// concerns it and ignores the rest. A plain value, copied by each sink that keeps it.
#pragma once

#include <cstdint>
#include <string>

#include "media/sender.h"

namespace corvane::media {

struct Session {
  Sender sender;
  // The output mode chosen for the stream: "display", "webcam" or "both". The window shows the
  // stream in every mode.
  std::string mode = "display";
  std::string device;  // the webcam device the stream's settings name
  bool audio = false;  // the speakers play, as the stream starts (later: AudioSink::SetAudio)
  // Distinct for each stream of the run, counted from 1, so that a sink can tell a new session
  // from the last one.
  uint64_t id = 0;

  bool UsesWebcam() const { return mode == "webcam" || mode == "both"; }
};

}  // namespace corvane::media
