// How the window's pictures meet the speakers' sound, as the user sets it. With sound playing, a
// stream holds each picture for the window back by the sound's measured latency (the speakers'
// buffer and the server's), so that the picture and its sound come out together, shifted by the
// user's offset (--av-offset, the window's [ and ] keys) and capped at kMaxVideoDelay. With low
// latency (--low-latency) pictures are shown at once and the sound trails; without sound nothing
// is held. Shared by the entry point (which owns it), the window and the streams; any thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace corvane::media {

// Bluetooth headphones report 150-250 ms; beyond this a picture would wait too long to be live.
inline constexpr std::chrono::milliseconds kMaxVideoDelay{300};
inline constexpr int64_t kMaxAvOffsetMs = 1000;
inline constexpr int64_t kAvOffsetStepMs = 10;  // one press of [ or ]

class AvSync {
 public:
  explicit AvSync(int64_t offset_ms = 0, bool low_latency = false)
      : offset_ms_(std::clamp(offset_ms, -kMaxAvOffsetMs, kMaxAvOffsetMs)),
        low_latency_(low_latency) {}

  int64_t OffsetMs() const { return offset_ms_.load(std::memory_order_relaxed); }
  bool LowLatency() const { return low_latency_.load(std::memory_order_relaxed); }
  // Moves the offset by `ms` (positive: pictures later), within +-kMaxAvOffsetMs; the new one.
  int64_t Shift(int64_t ms) {
    int64_t cur = offset_ms_.load(std::memory_order_relaxed), next;
    do {
      next = std::clamp(cur + ms, -kMaxAvOffsetMs, kMaxAvOffsetMs);
    } while (!offset_ms_.compare_exchange_weak(cur, next, std::memory_order_relaxed));
    return next;
  }

  // How long to hold a picture back while sound plays with `audio_latency` (zero: none plays).
  std::chrono::microseconds VideoDelay(std::chrono::microseconds audio_latency) const {
    if (LowLatency() || audio_latency <= std::chrono::microseconds::zero()) return {};
    const auto d = audio_latency + std::chrono::milliseconds(OffsetMs());
    return std::clamp<std::chrono::microseconds>(d, std::chrono::microseconds::zero(),
                                                 kMaxVideoDelay);
  }

 private:
  std::atomic<int64_t> offset_ms_;
  std::atomic<bool> low_latency_;
};

}  // namespace corvane::media
