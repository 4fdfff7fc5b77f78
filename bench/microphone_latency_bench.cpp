// The delay from an audio block's arrival to its sound in a recording: a block written into the
// virtual microphone, recorded from the microphone's source, beside the same block written into
// the speakers' sink and recorded from the sink's monitor. Each repetition plays 10 ms blocks of
// silence paced like a sender, then one loud block, and times how long the loud samples take to
// come out of the source, as a recorder that reads 1.25 ms at a time (asking the server for 5 ms
// fragments) sees it, less what the recorder itself still buffers.
// Needs a sound server: run it through bench/microphone_latency.sh, which starts a private one.
#include <benchmark/benchmark.h>
#include <pulse/simple.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/microphone.h"
#include "audio/sink.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using corvane::audio::Microphone;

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

corvane::media::AudioFrame Block(int16_t level) {
  corvane::media::AudioFrame f;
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

template <typename Write>
void Measure(benchmark::State& state, Recorder& rec, Write write) {
  if (!rec.ok()) {
    state.SkipWithError("cannot record; is a sound server running?");
    return;
  }
  const auto quiet = Block(0), loud = Block(20000);
  // A new null sink on PulseAudio renders its first idle block (up to 2 s) ahead, and its
  // monitor delivers nothing until that has passed: that start is not the outputs' delay.
  auto warm = Clock::now();
  for (int i = 0; rec.Reads() < 8 && i < 500; ++i) {
    std::this_thread::sleep_until(warm + i * 10ms);
    write(quiet);
  }
  for (auto _ : state) {
    // A loud block the output cut (it was behind) is tried again, a few times.
    for (int attempt = 0;; ++attempt) {
      auto start = Clock::now();
      int i = 0;
      for (; i < 30; ++i) {  // 300 ms of silence, paced like a sender
        std::this_thread::sleep_until(start + i * 10ms);
        write(quiet);
      }
      std::this_thread::sleep_until(start + i++ * 10ms);
      rec.Arm();
      auto sent = Clock::now();
      write(loud);
      for (; i < 30 + 100 && !rec.Heard(); ++i) {
        std::this_thread::sleep_until(start + i * 10ms);
        write(quiet);
      }
      std::optional<Clock::time_point> heard = rec.Heard();
      if (heard) {
        state.SetIterationTime(std::chrono::duration<double>(*heard - sent).count());
        break;
      }
      if (attempt == 4) {
        state.SkipWithError("the loud block never came out");
        return;
      }
    }
  }
}

void BM_Microphone(benchmark::State& state) {
  static auto mic = Microphone::Create();
  if (!mic.ok()) {
    state.SkipWithError(mic.error().text().c_str());
    return;
  }
  Recorder rec((*mic)->SourceName());
  Measure(state, rec, [&](const corvane::media::AudioFrame& f) { (void)(*mic)->WriteFrame(f); });
}

void BM_Speakers(benchmark::State& state) {
  const char* sink = std::getenv("PULSE_SINK_NAME");
  Recorder rec(std::string(sink ? sink : "") + ".monitor");
  auto speakers = std::make_unique<corvane::audio::Sink>();
  speakers->SetEnabled(true);
  Measure(state, rec, [&](const corvane::media::AudioFrame& f) { (void)speakers->WriteFrame(f); });
}

// 25 single measurements each, with their worst beside the mean and median.
void Repeated(benchmark::internal::Benchmark* b) {
  b->UseManualTime()
      ->Iterations(1)
      ->Repetitions(25)
      ->Unit(benchmark::kMillisecond)
      ->ComputeStatistics("max", [](const std::vector<double>& v) {
        return *std::max_element(v.begin(), v.end());
      });
}
BENCHMARK(BM_Microphone)->Apply(Repeated);
BENCHMARK(BM_Speakers)->Apply(Repeated);

}  // namespace
