// Shared by the audio latency benchmarks: a recorder of one source that notes when the first loud
// sample comes out after being armed, and the 10 ms blocks (silent or loud) that a sender plays.
#pragma once

#include <pulse/simple.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "media/received.h"

namespace corvane::bench {

using Clock = std::chrono::steady_clock;

// Records one source and notes when the first loud sample comes out after being armed.
class Recorder {
 public:
  explicit Recorder(const std::string& source) {
    pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 2};
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.fragsize = 5 * 48 * 4;  // 5 ms
    int err = 0;
    rec_ = pa_simple_new(nullptr, "corvane-bench", PA_STREAM_RECORD, source.c_str(), "latency",
                         &spec, nullptr, &attr, &err);
    if (rec_ == nullptr) return;
    thread_ = std::jthread([this](std::stop_token stop) {
      std::vector<int16_t> buf(60 * 2);  // 1.25 ms
      while (!stop.stop_requested()) {
        int e = 0;
        if (pa_simple_read(rec_, buf.data(), buf.size() * 2, &e) < 0) return;
        auto now = Clock::now();
        ++reads_;
        if (!armed_) continue;
        for (int16_t s : buf) {
          if (std::abs(static_cast<int>(s)) > 8000) {
            // What the recorder itself still buffers is not the outputs' delay: count back to
            // when the sample left the source.
            int e2 = 0;
            pa_usec_t behind = pa_simple_get_latency(rec_, &e2);
            now -= std::chrono::microseconds(behind);
            heard_ = now.time_since_epoch().count();
            armed_ = false;
            break;
          }
        }
      }
    });
  }
  ~Recorder() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    if (rec_ != nullptr) pa_simple_free(rec_);
  }
  bool ok() const { return rec_ != nullptr; }
  // Reads that returned sound (silent or not) so far.
  int64_t Reads() const { return reads_; }
  void Arm() {
    heard_ = 0;
    armed_ = true;
  }
  // The moment the loud samples came out, or none yet.
  std::optional<Clock::time_point> Heard() const {
    int64_t t = heard_;
    if (t == 0) return std::nullopt;
    return Clock::time_point(Clock::duration(t));
  }

 private:
  pa_simple* rec_ = nullptr;
  std::atomic<bool> armed_{false};
  std::atomic<int64_t> heard_{0};
  std::atomic<int64_t> reads_{0};
  std::jthread thread_;
};

inline media::AudioFrame Block(int16_t level) {
  media::AudioFrame f;
  f.format = 2;
  f.sample_rate = 48000;
  f.speakers = 2;
  f.frames = 480;
  for (int i = 0; i < 480 * 2; ++i) {
    auto v = static_cast<uint16_t>(i % 96 < 48 ? level : -level);  // a 500 Hz square
    f.pcm.push_back(static_cast<uint8_t>(v & 0xff));
    f.pcm.push_back(static_cast<uint8_t>(v >> 8));
  }
  return f;
}

}  // namespace corvane::bench
