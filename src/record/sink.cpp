#include "record/sink.h"

namespace corvane::record {

media::FrameNeed VideoInput::Need() const {
  media::FrameNeed need;
  need.wanted = recorder_->recording();
  need.pixels = false;
  return need;
}

void VideoInput::Push(const media::Frame& frame) {
  // A picture from no packet has no arrival of its own; it arrives now.
  const Clock::time_point arrival =
      frame.read_end == Clock::time_point{} ? Clock::now() : frame.read_end;
  recorder_->PushVideo(frame.jpeg, frame.width, frame.height, arrival);
}

base::Status AudioInput::Push(const media::AudioFrame& frame) {
  recorder_->PushAudio(frame, Clock::now());
  return base::Ok();
}

}  // namespace corvane::record
