// The audio sink of one stream as the entry point makes it: the stream's own speakers sink and
// the program's microphone, which outlives the stream. SetEnabled switches the speakers only; the
// microphone has its own switch (MicrophoneOutput::SetEnabled), so every block goes to both and
// each drops it while it is off. The microphone goes first, since it never waits, while the
// speakers pace the stream's consumer by playback.
#pragma once

#include <memory>
#include <string>

#include "audio/microphone_output.h"
#include "audio/sink.h"
#include "media/audio_sink.h"

namespace corvane::audio {

class StreamAudio : public media::AudioSink {
 public:
  // mic is borrowed and must outlive this sink; it may be null. The microphone's playback is
  // named after sender_name while the stream lasts.
  StreamAudio(std::unique_ptr<Sink> speakers, MicrophoneOutput* mic, std::string sender_name);
  ~StreamAudio() override;  // Close()

  void SetEnabled(bool on) override;
  // The speakers' error when they have one, else the microphone's; both are given the block.
  base::Status WriteFrame(const media::AudioFrame& frame) override;
  // Closes the speakers; the microphone stays and turns silent once what it holds has played.
  base::Status Close() override;

 private:
  std::unique_ptr<Sink> speakers_;
  MicrophoneOutput* const mic_;
  bool closed_ = false;  // used by the consumer task only
};

}  // namespace corvane::audio
