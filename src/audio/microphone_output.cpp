#include "audio/microphone_output.h"

namespace corvane::audio {

base::Status MicrophoneOutput::SetEnabled(bool on) {
  {
    base::MutexLock lock(&mu_);
    on_ = on;
    if (mic_ || !on) {
      if (mic_) mic_->SetEnabled(on);
      return base::Ok();
    }
  }
  // Made outside mu_: the sound server may take seconds, and the consumer's writes must not
  // wait for it meanwhile.
  base::MutexLock creating(&create_mu_);
  {
    base::MutexLock lock(&mu_);
    if (mic_) return base::Ok();  // made by a call that ran meanwhile
  }
  base::Result<std::unique_ptr<Microphone>> made = Microphone::Create({}, counters_);
  if (!made.ok()) return made.error();
  base::MutexLock lock(&mu_);
  mic_ = std::move(*made);
  mic_->SetEnabled(on_);
  return base::Ok();
}

bool MicrophoneOutput::Enabled() const {
  base::MutexLock lock(&mu_);
  return on_ && mic_ != nullptr;
}

base::Status MicrophoneOutput::WriteFrame(const media::AudioFrame& frame) {
  base::MutexLock lock(&mu_);
  if (!on_ || !mic_) return base::Ok();
  return mic_->WriteFrame(frame);
}

void MicrophoneOutput::SetSenderName(std::string_view name) {
  base::MutexLock lock(&mu_);
  if (mic_) mic_->SetSenderName(name);
}

void MicrophoneOutput::Close() {
  std::unique_ptr<Microphone> mic;
  {
    base::MutexLock lock(&mu_);
    mic = std::move(mic_);
  }
  // Unloaded outside mu_, so that a write meanwhile finds no microphone instead of waiting.
  mic.reset();
}

std::string MicrophoneOutput::SourceName() const {
  base::MutexLock lock(&mu_);
  return mic_ ? mic_->SourceName() : std::string();
}

}  // namespace corvane::audio
