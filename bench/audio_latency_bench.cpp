// The delay from an audio block's arrival to its sound in a recording: a block written into the
// speakers' sink and recorded from the sink's monitor, beside the same block written into the
// virtual microphone and recorded from the microphone's source. Each repetition plays 10 ms
// blocks of silence paced like a sender (a click every 500 ms), then one loud block, and times how long the loud samples take to
// come out of the source, as a recorder that reads 1.25 ms at a time (asking the server for 5 ms
// fragments) sees it, less what the recorder itself still buffers.
// Needs a sound server: run it through bench/audio_latency.sh, which starts a private one of each
// kind and prints the table. Prints one line per output: its name, the count, median, p99 and
// worst in milliseconds.
#include <pulse/simple.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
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

// One measurement: 490 ms of silence paced like a sender, then the loud block; the time until
// it comes out, or none within a second. `next` is the sender's clock, which runs on from one
// measurement to the next: a block early at each start would make the sender's clock fast.
template <typename Write>
std::optional<double> MeasureOnce(Recorder& rec, Write write, const corvane::media::AudioFrame& quiet,
                                  const corvane::media::AudioFrame& loud, Clock::time_point& next) {
  auto send = [&](const corvane::media::AudioFrame& f) {
    std::this_thread::sleep_until(next);
    write(f);
    next += 10ms;
  };
  for (int i = 0; i < 49; ++i) send(quiet);
  std::this_thread::sleep_until(next);
  rec.Arm();
  const auto sent = Clock::now();
  send(loud);
  for (int i = 0; i < 100 && !rec.Heard(); ++i) send(quiet);
  std::optional<Clock::time_point> heard = rec.Heard();
  if (!heard) return std::nullopt;
  return std::chrono::duration<double, std::milli>(*heard - sent).count();
}

template <typename Write>
void Report(const char* name, Recorder& rec, Write write, int n) {
  if (!rec.ok()) {
    std::printf("%-10s cannot record; is a sound server running?\n", name);
    return;
  }
  const auto quiet = Block(0), loud = Block(20000);
  Clock::time_point next = Clock::now();
  for (int i = 0; i < 4; ++i) (void)MeasureOnce(rec, write, quiet, loud, next);  // settle first
  std::vector<double> ms;
  int lost = 0;
  for (int i = 0; i < n; ++i) {
    if (std::optional<double> m = MeasureOnce(rec, write, quiet, loud, next)) {
      ms.push_back(*m);
    } else {
      ++lost;
    }
  }
  if (ms.empty()) {
    std::printf("%-10s the loud block never came out\n", name);
    return;
  }
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
  std::printf("%-10s n %3zu  median %6.1f ms  p99 %6.1f ms  worst %6.1f ms  lost %d\n", name,
              ms.size(), at(0.5), at(0.99), ms.back(), lost);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 50;
  {
    const char* sink = std::getenv("PULSE_SINK_NAME");
    Recorder rec(std::string(sink ? sink : "") + ".monitor");
    auto speakers = std::make_unique<corvane::audio::Sink>();
    speakers->SetEnabled(true);
    Report("speakers", rec, [&](const corvane::media::AudioFrame& f) { (void)speakers->WriteFrame(f); }, n);
  }
  auto mic = Microphone::Create();
  if (!mic.ok()) {
    std::printf("%-10s %s\n", "microphone", mic.error().text().c_str());
    return 1;
  }
  Recorder rec((*mic)->SourceName());
  Report("microphone", rec, [&](const corvane::media::AudioFrame& f) { (void)(*mic)->WriteFrame(f); }, n);
  return 0;
}
