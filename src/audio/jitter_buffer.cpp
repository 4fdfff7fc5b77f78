#include "audio/jitter_buffer.h"

#include <samplerate.h>

#include <algorithm>
#include <cmath>

#include "audio/converter.h"

namespace corvane::audio {

namespace {

constexpr double kRate = kOutputRate;
// What the ring holds at most: the largest target and a third of a second above it, for a
// burst to land in before the oldest audio is dropped.
constexpr size_t kRingFrames = kOutputRate / 2;
// Arrivals kept for the jitter window; a hostile sender's tiny blocks cannot make it grow.
constexpr size_t kMaxArrivals = 2048;
// The drift controller. A fill error of 5 ms asks for a 0.5% correction; the integral term
// learns the clock difference itself, so the fill settles on the target rather than beside it. Critically damped: the fill follows a step in about 4 s without
// overshoot to speak of.
constexpr double kGain = 1.0;         // per second
constexpr double kIntegralGain = 0.25;  // per second squared
constexpr double kFillSmoothing = 0.3;  // seconds
// How fast the correction may change: 0.5% a second, far below anything a listener hears as a
// change of pitch.
constexpr double kSlew = 0.005;  // per second

double Seconds(BufferClock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

JitterBuffer::JitterBuffer() : target_s_(Seconds(kMinTarget)) {
  base::MutexLock lock(&mu_);
  int err = 0;
  src_ = src_new(SRC_SINC_FASTEST, kOutputChannels, &err);  // null: played unresampled
  ring_.resize(kRingFrames * kOutputChannels);
}

JitterBuffer::~JitterBuffer() {
  base::MutexLock lock(&mu_);
  if (src_ != nullptr) src_delete(src_);
}

double JitterBuffer::HeldSeconds() const { return static_cast<double>(held_) / kRate; }

void JitterBuffer::DropOldest(size_t frames) {
  frames = std::min(frames, held_);
  head_ = (head_ + frames) % kRingFrames;
  held_ -= frames;
}

void JitterBuffer::Push(std::span<const int16_t> samples, BufferClock::time_point arrival) {
  size_t frames = samples.size() / kOutputChannels;
  if (frames == 0) return;
  base::MutexLock lock(&mu_);
  MeasureArrival(arrival, frames);
  if (held_ + frames > kRingFrames) {
    DropOldest(held_ - std::min(held_, static_cast<size_t>(target_s_ * kRate)));
  }
  if (frames > kRingFrames - held_) {  // a block longer than the ring: its end is kept
    const size_t skip = frames - (kRingFrames - held_);
    samples = samples.subspan(skip * kOutputChannels);
    frames -= skip;
  }
  size_t at = (head_ + held_) % kRingFrames;
  for (size_t i = 0; i < frames * kOutputChannels; ++i) {
    ring_[at * kOutputChannels + i % kOutputChannels] = samples[i] / 32768.0f;
    if (i % kOutputChannels == kOutputChannels - 1) at = (at + 1) % kRingFrames;
  }
  held_ += frames;
}

void JitterBuffer::MeasureArrival(BufferClock::time_point arrival, size_t frames) {
  const bool gap = !have_origin_ || arrival - last_arrival_ > kArrivalGap;
  const double dt = have_origin_ ? std::max(0.0, Seconds(arrival - last_arrival_)) : 0.0;
  last_arrival_ = arrival;
  if (gap) {
    // Lateness is only comparable between blocks of one unbroken run of sending.
    have_origin_ = true;
    origin_ = arrival;
    media_s_ = 0;
    arrivals_.clear();
    have_fill_ = false;
  }
  arrivals_.push_back({arrival, Seconds(arrival - origin_) - media_s_});
  last_block_s_ = static_cast<double>(frames) / kRate;
  media_s_ += last_block_s_;
  while (arrivals_.size() > kMaxArrivals || arrival - arrivals_.front().at > kJitterWindow) {
    arrivals_.pop_front();
  }
  auto [lo, hi] = std::minmax_element(arrivals_.begin(), arrivals_.end(),
                                      [](const Arrival& a, const Arrival& b) {
                                        return a.offset_s < b.offset_s;
                                      });
  const double wanted =
      std::min(Seconds(kMinTarget) + (hi->offset_s - lo->offset_s), Seconds(kMaxTarget));
  if (wanted >= target_s_) {
    target_s_ = wanted;
    jitter_high_at_ = arrival;
  } else if (arrival - jitter_high_at_ > kShrinkHold) {
    // Never further below the fill than the fill can follow: it comes down only as fast as the
    // correction lets it, and a target far below it would just be a number.
    const double floor = have_fill_ ? fill_s_ - Seconds(kShrinkLead) : 0.0;
    target_s_ = std::max({wanted, target_s_ - kShrinkRate / 1000 * dt,
                          std::min(target_s_, floor)});
  }
  if (!playing_ || gap) return;
  const double fill = FillAt(arrival);
  if (fill > target_s_ + Seconds(kMaxExcess)) {
    DropOldest(static_cast<size_t>((fill - target_s_) * kRate));
    ++dropped_backlogs_;
    have_fill_ = false;
    return;
  }
  Steer(fill, dt);
}

double JitterBuffer::FillAt(BufferClock::time_point now) const {
  // The card plays continuously but takes its samples in chunks: what it has taken since its
  // last pull is playing out, not waiting, so the fill is counted down across the chunk.
  const double since_pull = std::clamp(Seconds(now - last_pull_at_), 0.0, last_pull_s_);
  return std::max(0.0, HeldSeconds() - since_pull * (1 + correction_));
}

void JitterBuffer::Steer(double fill, double dt_s) {
  if (!have_fill_) {
    have_fill_ = true;
    fill_s_ = fill;
  } else {
    fill_s_ += std::min(1.0, dt_s / kFillSmoothing) * (fill - fill_s_);
  }
  const double err = fill_s_ - target_s_;
  const double unclamped = kGain * err + kIntegralGain * integral_;
  // The integral grows only while it can still help: no wind-up behind a saturated output.
  if (std::abs(unclamped) < kMaxCorrection || (unclamped > 0) != (err > 0)) {
    integral_ += err * dt_s;
    integral_ = std::clamp(integral_, -kMaxCorrection / kIntegralGain,
                           kMaxCorrection / kIntegralGain);
  }
  const double wanted =
      std::clamp(kGain * err + kIntegralGain * integral_, -kMaxCorrection, kMaxCorrection);
  const double step = kSlew * dt_s;
  correction_ += std::clamp(wanted - correction_, -step, step);
}

size_t JitterBuffer::Resample(std::span<float> out_frames) {
  const size_t want = out_frames.size() / kOutputChannels;
  size_t made = 0;
  while (made < want) {
    const size_t contiguous = std::min(held_, kRingFrames - head_);
    if (src_ == nullptr) {
      if (contiguous == 0) break;
      const size_t n = std::min(contiguous, want - made);
      std::copy_n(&ring_[head_ * kOutputChannels], n * kOutputChannels,
                  &out_frames[made * kOutputChannels]);
      DropOldest(n);
      made += n;
      continue;
    }
    // Only what this output needs (and a frame more): libsamplerate takes in all it is given,
    // and audio inside it would be hidden from the fill the drift controller holds.
    const double ratio = 1.0 / (1.0 + correction_);
    const auto needed = static_cast<size_t>(static_cast<double>(want - made) / ratio) + 1;
    SRC_DATA d{};
    d.data_in = &ring_[head_ * kOutputChannels];
    d.input_frames = static_cast<long>(std::min(contiguous, needed));
    d.data_out = &out_frames[made * kOutputChannels];
    d.output_frames = static_cast<long>(want - made);
    // Output over input: a sender whose clock runs fast is played faster, so fewer frames come
    // out of each received one.
    d.src_ratio = ratio;
    d.end_of_input = 0;
    if (src_process(src_, &d) != 0) break;
    DropOldest(static_cast<size_t>(d.input_frames_used));
    made += static_cast<size_t>(d.output_frames_gen);
    if (d.input_frames_used == 0 && d.output_frames_gen == 0) break;
  }
  return made;
}

size_t JitterBuffer::Pull(std::span<int16_t> out, BufferClock::time_point now) {
  const size_t want = out.size() / kOutputChannels;
  size_t made = 0;
  {
    base::MutexLock lock(&mu_);
    if (playing_ && now - last_pull_at_ > std::chrono::duration_cast<BufferClock::duration>(
                                               std::chrono::duration<double>(last_pull_s_)) +
                                               kLatePull) {
      ++late_pulls_;
    }
    last_pull_at_ = now;
    last_pull_s_ = static_cast<double>(want) / kRate;
    if (!playing_) {
      // Filled up to the target with a block more, the next block finds the target waiting
      // ahead of it.
      playing_ = held_ > 0 && HeldSeconds() >= target_s_ + last_block_s_;
    }
    if (playing_) {
      out_.resize(want * kOutputChannels);
      made = Resample(out_);
      if (made < want) {
        ++underruns_;
        playing_ = false;
        have_fill_ = false;
      }
      for (size_t i = 0; i < made * kOutputChannels; ++i) {
        const float v = std::clamp(out_[i] * 32768.0f, -32768.0f, 32767.0f);
        out[i] = static_cast<int16_t>(std::lrint(v));
      }
    }
  }
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(made * kOutputChannels), out.end(),
            int16_t{0});
  return made;
}

void JitterBuffer::Restart() {
  base::MutexLock lock(&mu_);
  head_ = 0;
  held_ = 0;
  playing_ = false;
  have_origin_ = false;
  have_fill_ = false;
  if (src_ != nullptr) src_reset(src_);
}

BufferFigures JitterBuffer::Figures() const {
  base::MutexLock lock(&mu_);
  BufferFigures f;
  f.fill_ms = (have_fill_ ? fill_s_ : HeldSeconds()) * 1000;
  f.target_ms = target_s_ * 1000;
  f.held_ms = HeldSeconds() * 1000;
  f.underruns = underruns_;
  f.correction_ppm = std::lround(correction_ * 1e6);
  f.playing = playing_;
  f.late_pulls = late_pulls_;
  f.dropped_backlogs = dropped_backlogs_;
  return f;
}

}  // namespace corvane::audio
