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
#include "click_recorder.h"

namespace {

using namespace std::chrono_literals;
using corvane::audio::Microphone;
using corvane::bench::Block;
using corvane::bench::Clock;
using corvane::bench::Recorder;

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
