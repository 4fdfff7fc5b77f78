// The virtual microphone as the program holds it: made when it is first switched on (at
// start-up with the mic setting, or from the settings menu), then kept for the rest of the run,
// so that a call app that picked the source keeps it across reconnects and sender switches. The
// running stream feeds it through its audio sink (StreamAudio); switched off, or between
// streams, the source is silent. The entry point owns it; the controller's task switches it and
// the stream's consumer task writes to it.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "audio/microphone.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"

namespace corvane::audio {

class MicrophoneOutput {
 public:
  // `counters`, when given, must outlive this output (see Microphone::Create).
  explicit MicrophoneOutput(media::MicrophoneCounters* counters = nullptr) : counters_(counters) {}
  MicrophoneOutput(const MicrophoneOutput&) = delete;
  MicrophoneOutput& operator=(const MicrophoneOutput&) = delete;

  // On: makes the microphone if there is none yet (which may wait for the sound server up to a
  // few seconds) and feeds it. Returns the reason when it cannot be made; a later call tries
  // again. Off: the source turns silent and stays.
  base::Status SetEnabled(bool on);
  bool Enabled() const;

  // Plays a block into the microphone while it is on; drops it otherwise. Never waits for the
  // sound server.
  base::Status WriteFrame(const media::AudioFrame& frame);

  // Shown as the playback's name in sound mixers; empty between streams.
  void SetSenderName(std::string_view name);

  // Removes the microphone from the sound server (waiting at most kUnloadLimit); a later
  // SetEnabled(true) makes a new one. Also done by the destructor.
  void Close();

  // The server's name of the source, empty while there is no microphone.
  std::string SourceName() const;

 private:
  media::MicrophoneCounters* const counters_;
  mutable base::Mutex mu_;
  std::unique_ptr<Microphone> mic_ GUARDED_BY(mu_);  // set once, kept until the end
  bool on_ GUARDED_BY(mu_) = false;
  base::Mutex create_mu_;  // one creation at a time, outside mu_
};

}  // namespace corvane::audio
