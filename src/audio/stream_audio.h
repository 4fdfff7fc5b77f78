// The audio of whichever stream runs, as the entry point holds it for the program's life: a
// long-lived AudioSink that gives each session its own speakers sink (opened with the session,
// closed with it) and feeds the program's microphone, which outlives every stream. SetAudio
// switches the speakers only; the microphone has its own switch (MicrophoneOutput::SetEnabled),
// so every block goes to both and each drops it while it is off. The microphone goes first,
// since neither waits.
#pragma once

#include <memory>
#include <string>

#include "audio/microphone_output.h"
#include "audio/sink.h"
#include "media/audio_sink.h"
#include "media/statistics.h"

namespace corvane::audio {

class StreamAudio : public media::AudioSink {
 public:
  // counters and mic are borrowed and must outlive this sink; either may be null. The
  // microphone's playback is named after the session's sender while the session lasts.
  StreamAudio(media::AudioCounters* counters, MicrophoneOutput* mic)
      : counters_(counters), mic_(mic) {}
  ~StreamAudio() override;  // Close()

  base::Status Open(const media::Session& session) override;
  // The speakers' error when they have one, else the microphone's; both are given the block.
  base::Status Push(const media::AudioFrame& frame) override;
  // Closes the speakers; the microphone stays and turns silent once what it holds has played.
  void Close() override;
  void SetAudio(bool on) override;
  // The speakers' latency: the microphone's sound is not what a viewer of the window hears.
  std::chrono::microseconds Latency() const override;

 private:
  media::AudioCounters* const counters_;
  MicrophoneOutput* const mic_;
  // The open session's speakers; null between sessions. Set by Open and Close, which the stream
  // never runs at the same time as SetAudio.
  std::unique_ptr<Sink> speakers_;
};

}  // namespace corvane::audio
