/*
 * Forwards each block to the optional microphone and then to the speakers, and keeps the
 * microphone's sender name set from construction to the first Close.
 */
#include "audio/stream_audio.h"

namespace corvane::audio {

StreamAudio::StreamAudio(std::unique_ptr<Sink> speakers, MicrophoneOutput* mic,
                         std::string sender_name)
    : speakers_(std::move(speakers)), mic_(mic) {
  if (mic_ != nullptr) mic_->SetSenderName(sender_name);
}

StreamAudio::~StreamAudio() { (void)Close(); }

void StreamAudio::SetEnabled(bool on) { speakers_->SetEnabled(on); }

base::Status StreamAudio::WriteFrame(const media::AudioFrame& frame) {
  base::Status from_mic = mic_ != nullptr ? mic_->WriteFrame(frame) : base::Ok();
  base::Status from_speakers = speakers_->WriteFrame(frame);
  return from_speakers.ok() ? from_mic : from_speakers;
}

base::Status StreamAudio::Close() {
  // The destructor calls this again after an explicit Close; returning early keeps it from
  // clearing a name set on the shared microphone since.
  if (closed_) return base::Ok();
  closed_ = true;
  if (mic_ != nullptr) mic_->SetSenderName("");
  return speakers_->Close();
}

}  // namespace corvane::audio
