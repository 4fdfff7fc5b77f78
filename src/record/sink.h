// The recorder as the pipeline's long-lived sinks: VideoInput takes every frame as received,
// before any decoding (so a window that shows fewer frames, or a decoder that falls behind, loses
// none from the recording, and none is decoded for it), and AudioInput the received blocks. A
// stream's session on them opens nothing: the recording outlives streams, so a sender switch or a
// reconnect goes on in the same file. While nothing is recorded the video input asks for no
// frames at all. Both are called by the stream's consumer task; the recorder is borrowed and
// outlives them.
#pragma once

#include "media/audio_sink.h"
#include "media/frame_sink.h"
#include "record/recorder.h"

namespace corvane::record {

class VideoInput : public media::FrameSink {
 public:
  explicit VideoInput(Recorder* recorder) : recorder_(recorder) {}
  base::Status Open(const media::Session&) override { return base::Ok(); }
  void Push(const media::Frame&) override {}
  void PushReceived(const media::VideoFrame& frame) override;
  void Close() override {}
  media::FrameNeed Need() const override;

 private:
  Recorder* const recorder_;
};

class AudioInput : public media::AudioSink {
 public:
  explicit AudioInput(Recorder* recorder) : recorder_(recorder) {}
  base::Status Open(const media::Session&) override { return base::Ok(); }
  base::Status Push(const media::AudioFrame& frame) override;
  void Close() override {}

 private:
  Recorder* const recorder_;
};

}  // namespace corvane::record
