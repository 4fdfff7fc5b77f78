/*
 * Keeps one speakers sink per session: Open makes it, Close destroys it, and a null speakers_
 * tells Push, SetAudio and Latency that there is no session.
 */
#include "audio/stream_audio.h"

namespace corvane::audio {

StreamAudio::~StreamAudio() { Close(); }

base::Status StreamAudio::Open(const media::Session& session) {
  // An Open while a session is still open ends that session first.
  Close();
  speakers_ = std::make_unique<Sink>(counters_);
  speakers_->SetEnabled(session.audio);
  if (mic_ != nullptr) mic_->SetSenderName(session.sender.name);
  return base::Ok();
}

void StreamAudio::SetAudio(bool on) {
  if (speakers_) speakers_->SetEnabled(on);
}

base::Status StreamAudio::Push(const media::AudioFrame& frame) {
  if (!speakers_) return base::Ok();  // no session
  base::Status from_mic = mic_ != nullptr ? mic_->WriteFrame(frame) : base::Ok();
  base::Status from_speakers = speakers_->WriteFrame(frame);
  // Both writes have run by now, so a microphone error never costs the speakers their block.
  return from_speakers.ok() ? from_mic : from_speakers;
}

std::chrono::microseconds StreamAudio::Latency() const {
  return speakers_ ? speakers_->Latency() : std::chrono::microseconds{};
}

void StreamAudio::Close() {
  // Open and the destructor also come through here, often with nothing open.
  if (!speakers_) return;
  if (mic_ != nullptr) mic_->SetSenderName("");
  (void)speakers_->Close();
  speakers_.reset();
}

}  // namespace corvane::audio
