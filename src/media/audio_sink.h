// AudioSink: a long-lived consumer of received audio blocks (the speakers, the microphone, a
// recorder). As with FrameSink, each stream opens a session on every audio sink as it starts,
// pushes its blocks, and closes the session as it ends; a sink whose Open fails is closed again
// and the others go on.
//
// Open, Push and Close come from the stream's consumer task. SetAudio comes from whichever task
// switches the stream's audio (the controller's), never at the same time as Open or Close (the
// stream serialises them); an implementation serialises it with Push itself.
#pragma once

#include <chrono>

#include "base/result.h"
#include "media/received.h"
#include "media/session.h"

namespace corvane::media {

class AudioSink {
 public:
  virtual ~AudioSink() = default;
  virtual base::Status Open(const Session& session) = 0;
  // One block. An error is for the pipeline to log; the session stays open.
  virtual base::Status Push(const AudioFrame& frame) = 0;
  virtual void Close() = 0;
  // The running session's audio switch (Session::audio) changed. A sink that does not follow it
  // (the microphone has a switch of its own) ignores it.
  virtual void SetAudio(bool /*on*/) {}
  // How long a block pushed now takes to be heard, as last measured; zero while nothing plays.
  // The stream holds its pictures back by this much, so that sound and picture meet.
  virtual std::chrono::microseconds Latency() const { return {}; }
};

}  // namespace corvane::media
