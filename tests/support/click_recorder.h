// A recording of a source (a sink's monitor, the microphone) that notes when each click came out
// of it: a loud sample after at least 100 ms of quiet, timed as it was read less what the
// recording itself still buffered. For the audio latency and lip sync tests.
#pragma once

#include <pulse/simple.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane::testing {

// Records a source and notes when each click (a loud sample after at least 100 ms of quiet)
// left it: the time it was read, less what the recording itself still buffered.
class ClickRecorder {
 public:
  explicit ClickRecorder(const std::string& source) {
    pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 2};
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.fragsize = 5 * 48 * 4;  // 5 ms
    int err = 0;
    rec_ = pa_simple_new(nullptr, "corvane-test", PA_STREAM_RECORD, source.c_str(), "clicks",
                         &spec, nullptr, &attr, &err);
    if (rec_ == nullptr) return;
    thread_ = std::jthread([this](std::stop_token stop) {
      std::vector<int16_t> buf(60 * 2);  // 1.25 ms
      int quiet = 0;
      while (!stop.stop_requested()) {
        int e = 0;
        if (pa_simple_read(rec_, buf.data(), buf.size() * 2, &e) < 0) return;
        const auto now = std::chrono::steady_clock::now();
        for (size_t i = 0; i < buf.size(); ++i) {
          if (std::abs(static_cast<int>(buf[i])) <= 8000) {
            ++quiet;
            continue;
          }
          if (quiet >= 4800 * 2) {
            const pa_usec_t behind = pa_simple_get_latency(rec_, &e);
            const auto ahead = std::chrono::microseconds((buf.size() - i) / 2 * 1000000 / 48000);
            std::lock_guard lock(mu_);
            clicks_.push_back(now - std::chrono::microseconds(behind) - ahead);
          }
          quiet = 0;
        }
      }
    });
  }
  ~ClickRecorder() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    if (rec_ != nullptr) pa_simple_free(rec_);
  }
  bool ok() const { return rec_ != nullptr; }
  std::vector<std::chrono::steady_clock::time_point> Clicks() {
    std::lock_guard lock(mu_);
    return clicks_;
  }

 private:
  pa_simple* rec_ = nullptr;
  std::mutex mu_;
  std::vector<std::chrono::steady_clock::time_point> clicks_;  // guarded by mu_
  std::jthread thread_;
};

}  // namespace corvane::testing
