/*
 * Passes converted audio blocks to a playout buffer that a separate playback drains, and publishes
 * the figures of both. A block goes through WriteFrame into the converter, then the buffer, and
 * Report then derives latency and counters from the buffer's fill and the playback's own delay.
 * The playback is made lazily by the first accepted block and survives being switched off; Close
 * ends it for good.
 */
#include "audio/sink.h"

#include <chrono>
#include <cmath>

#include "base/log.h"

namespace corvane::audio {

Sink::Sink(media::AudioCounters* counters) : counters_(counters) {}

Sink::~Sink() { (void)Close(); }

void Sink::SetEnabled(bool on) {
  base::MutexLock lock(&mu_);
  enabled_ = on;
  if (speakers_) speakers_->SetPlaying(on);
  if (!on) latency_us_ = 0;
}

bool Sink::Enabled() const { return enabled_; }

media::SpeakersState Sink::State() const {
  base::MutexLock lock(&mu_);
  return speakers_ ? speakers_->State() : media::SpeakersState::kOff;
}

base::Status Sink::WriteFrame(const media::AudioFrame& frame) {
  const auto arrival =
      frame.read_end != BufferClock::time_point{} ? frame.read_end : BufferClock::now();
  base::MutexLock lock(&mu_);
  // Testing closed_ here keeps a late block from making a new playback after Close.
  if (!enabled_ || frame.sample_rate <= 0 || frame.speakers <= 0 || closed_) return base::Ok();
  if (!speakers_) {
    speakers_ = std::make_unique<Speakers>(&buffer_, counters_);
    speakers_->SetPlaying(true);
  }
  base::Result<Pcm> pcm = converter_.Convert(frame);
  if (!pcm.ok()) return pcm.error();
  if (pcm->cut_ms > 0) log_.Log("audio: block longer than 500 ms cut short");
  // Without a playback there is nothing to wait for: the buffer starts afresh when one is made.
  if (speakers_->State() == media::SpeakersState::kPlaying) {
    std::span<const uint8_t> bytes = pcm->bytes();
    // The span counts samples, not bytes: 1920 bytes become 960 int16 values, which is 480 stereo
    // frames.
    buffer_.Push(std::span<const int16_t>(reinterpret_cast<const int16_t*>(bytes.data()),
                                          bytes.size() / 2),
                 arrival);
    if (counters_ != nullptr) counters_->played_blocks.Add();
  }
  Report();
  return base::Ok();
}

void Sink::Report() {
  const BufferFigures f = buffer_.Figures();
  const bool playing = speakers_ && speakers_->State() == media::SpeakersState::kPlaying;
  // Fill is in milliseconds and latency in microseconds: a fill of 42.5 ms and a device latency of
  // 20000 us give 62500.
  const int64_t latency =
      playing ? std::llround(f.fill_ms * 1000) + speakers_->DeviceLatency().count() : 0;
  latency_us_ = latency;
  if (counters_ == nullptr) return;
  counters_->buffered_ms.Set(std::llround(f.fill_ms));
  counters_->target_us.Set(std::llround(f.target_ms * 1000));
  counters_->drift_ppm.Set(f.correction_ppm);
  counters_->latency_us.Set(latency);
  // The buffer's figure is a running total, so only its growth is added: 3 seen before and 5 now
  // adds 2. A lower total adds nothing and becomes the new base.
  if (f.underruns > underruns_seen_) counters_->underruns.Add(f.underruns - underruns_seen_);
  underruns_seen_ = f.underruns;
}

std::chrono::microseconds Sink::Latency() const {
  return std::chrono::microseconds(latency_us_.load());
}

base::Status Sink::Close() {
  std::unique_ptr<Speakers> speakers;
  {
    base::MutexLock lock(&mu_);
    closed_ = true;
    speakers = std::move(speakers_);
    latency_us_ = 0;
  }
  // Outside the lock: joining the playback's loop must not wait behind a caller of this sink.
  speakers.reset();
  // Set after the reset, because the playback's loop thread can still write its own state to this
  // counter until it is joined.
  if (counters_ != nullptr) counters_->speakers.Set(static_cast<int64_t>(media::SpeakersState::kOff));
  return base::Ok();
}

}  // namespace corvane::audio
