#include "webcam/sink.h"

namespace corvane::webcam {

base::Status Sink::Open(int64_t width, int64_t height) {
  auto w = Writer::Open(device_, width, height);
  if (!w.ok()) return w.error();
  writer_ = std::move(*w);
  return base::Ok();
}

base::Status Sink::Push(const media::Frame& frame) {
  if (!writer_) return base::Ok();
  return writer_->WriteFrame(frame.pix, frame.width, frame.height);
}

base::Status Sink::Close() {
  if (!writer_) return base::Ok();
  return writer_->Close();
}

}  // namespace corvane::webcam
