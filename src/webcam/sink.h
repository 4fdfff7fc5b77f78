// The webcam as a stream's frame sink: a stream's view of the Camera that outlives it. Open
// succeeds without touching the device (the Camera's Output opens it on its own thread, at its
// fixed size or at this first frame's, and logs the outcome); Push hands the frame over and
// never waits for the device; Close leaves the device open for the next stream. Used by the
// stream's consumer task only; the Camera is borrowed and outlives the sink.
#pragma once

#include "media/frame_sink.h"
#include "webcam/camera.h"

namespace corvane::webcam {

class Sink : public media::FrameSink {
 public:
  explicit Sink(Camera* camera) : camera_(camera) {}

  base::Status Open(int64_t width, int64_t height) override;
  base::Status Push(const media::Frame& frame) override;
  base::Status Close() override;

 private:
  Camera* const camera_;
};

}  // namespace corvane::webcam
