/*
 * Forwards each frame to the Camera, and reports ok from every call.
 */
#include "webcam/sink.h"

namespace corvane::webcam {

base::Status Sink::Open(int64_t, int64_t) { return base::Ok(); }

base::Status Sink::Push(const media::Frame& frame) {
  // Open ignores its size arguments, so the size travels with each frame.
  camera_->Push(frame.pix, frame.width, frame.height);
  return base::Ok();
}

base::Status Sink::Close() { return base::Ok(); }

}  // namespace corvane::webcam
