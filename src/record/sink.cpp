#include "record/sink.h"

namespace corvane::record {

media::FrameNeed VideoInput::Need() const {
  media::FrameNeed need;
  need.wanted = false;  // no decoded pictures
  need.received = recorder_->recording();
  return need;
}

void VideoInput::PushReceived(const media::VideoFrame& frame) {
  if (!recorder_->recording()) return;
  // A frame from no packet has no arrival of its own; it arrives now.
  const Clock::time_point arrival =
      frame.read_end == Clock::time_point{} ? Clock::now() : frame.read_end;
  // A copy: the bytes go on to the decoder. Its size is read from the bytes on the recorder's
  // thread.
  recorder_->PushVideo(std::make_shared<const base::Bytes>(frame.jpeg), 0, 0, arrival);
}

base::Status AudioInput::Push(const media::AudioFrame& frame) {
  recorder_->PushAudio(frame, Clock::now());
  return base::Ok();
}

}  // namespace corvane::record
