// The webcam as a long-lived frame sink: the pipeline's view of the Camera. Open follows the
// session's choice (Camera::Use: a webcam mode keeps or makes the Output for its device and names
// the sender in the placeholder; display mode closes it) and succeeds without touching the device
// (the Output opens it on its own thread and logs the outcome); Push hands the frame over and
// never waits for the device; Close leaves the device open for the next stream. The Camera is
// borrowed and outlives the sink.
#pragma once

#include <atomic>

#include "media/frame_sink.h"
#include "webcam/camera.h"

namespace corvane::webcam {

class Sink : public media::FrameSink {
 public:
  explicit Sink(Camera* camera) : camera_(camera) {}

  base::Status Open(const media::Session& session) override;
  void Push(const media::Frame& frame) override;
  void Close() override;
  media::FrameNeed Need() const override;

 private:
  Camera* const camera_;
  std::atomic<bool> used_{false};  // the open session's mode feeds the webcam
};

}  // namespace corvane::webcam
