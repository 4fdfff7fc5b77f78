#include "webcam/sink.h"

#include <tuple>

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
  // Once the device's format is fixed, a larger frame is fitted down to it anyway: the decoder
  // may decode it at 1/2, 1/4 or 1/8 as long as that still covers the format.
  if (used_) std::tie(need.width, need.height) = camera_->Size();
  // It takes the JPEG's YUV planes too, and fits and packs them to YUYV without RGB.
  need.yuv = true;
  return need;
}

}  // namespace corvane::webcam
