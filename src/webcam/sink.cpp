#include "webcam/sink.h"

namespace corvane::webcam {

base::Status Sink::Open(const media::Session& session) {
  used_ = session.UsesWebcam();
  camera_->Use(session.UsesWebcam(), session.device, session.sender.name);
  return base::Ok();
}

void Sink::Push(const media::Frame& frame) {
  if (used_) camera_->Push(frame);
}

void Sink::Close() { used_ = false; }

media::FrameNeed Sink::Need() const {
  media::FrameNeed need;
  need.wanted = used_;
  need.order = media::PixelOrder::kBgra;
  return need;
}

}  // namespace corvane::webcam
