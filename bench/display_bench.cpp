// Per-frame cost of the display path at 720p, 1080p and 4K against Decode alone, measured side
// by side in each case (counter vs_decode: the case's time per frame over Decode's, measured in
// the same process just before and just after the case, the two averaged):
//   decode     Decode alone, the floor;
//   display    the program's shape: this thread decodes and hands each frame to the viewer
//              while the viewer's game loop uploads and presents on its own thread; the time
//              per decoded frame;
//   serial     decode, hand-over, upload, draw and present one after another on one thread:
//              what the whole path costs in CPU per frame.
// The window is SDL's offscreen one with the software renderer unless DISPLAY is set (then the
// X server's, with the renderer the viewer picks). big_allocs counts allocations of 1 MiB or
// more per frame after the first frames of a size: the path should make none.
// counted:1 runs the same path with the statistics on, as the program counts them: the
// receiver's and the consumer's counts made here for each frame, the window's own (mailbox,
// present) in the viewer, and a sampler reading them on another thread; counted:0 beside it
// is the same path with the statistics off. BM_CountFrame is the counting of one frame alone.
#include <SDL.h>
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <thread>

#include "base/signal.h"
#include "big_allocs.h"
#include "decode/decoder.h"
#include "media/statistics.h"
#include "support/jpeg.h"
#include "viewer/viewer.h"

namespace corvane {
namespace {

using Clock = std::chrono::steady_clock;

enum Path { kDecode, kDisplay, kSerial };

void UseOffscreenWithoutDisplay() {
  if (std::getenv("DISPLAY") != nullptr) return;
  setenv("SDL_VIDEODRIVER", "offscreen", 1);
  setenv("SDL_RENDER_DRIVER", "software", 1);
  setenv("SDL_FRAMEBUFFER_ACCELERATION", "0", 1);
}

// Decode's time per frame, measured for about a third of a second.
double DecodeSeconds(decode::Decoder& dec, const std::vector<uint8_t>& jpeg,
                     media::PixelOrder order) {
  const auto t0 = Clock::now();
  int n = 0;
  while (Clock::now() - t0 < std::chrono::milliseconds(300)) {
    auto f = dec.Decode(jpeg, 1, order);
    benchmark::DoNotOptimize(f);
    ++n;
  }
  return std::chrono::duration<double>(Clock::now() - t0).count() / n;
}

// The counts the receiver and the consumer make for one frame (the window makes its own): the
// read, the timed decode, the decoded frame's size.
void CountUpstream(media::Statistics& st, size_t jpeg_bytes, Clock::time_point decode_start,
                   int64_t w, int64_t h) {
  st.receive.video_frames.Add();
  st.receive.video_bytes.Add(jpeg_bytes);
  const int64_t ns = std::chrono::nanoseconds(Clock::now() - decode_start).count();
  st.decode.decode_ns.Add(static_cast<uint64_t>(ns));
  st.decode.decode_ns_peak.Note(ns);
  st.decode.decoded.Add();
  st.decode.width.Set(w);
  st.decode.height.Set(h);
}

// A sampler on its own thread, as the reporter runs, but every millisecond rather than twice a
// second, so that its reads of the counters' cache lines would show if they cost the stages.
struct BusySampler {
  explicit BusySampler(media::Statistics* st)
      : thread([st](std::stop_token stop) {
          media::StatsSampler sampler(st);
          while (!stop.stop_requested()) {
            st->Publish(sampler.Sample(Clock::now()));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  std::jthread thread;
};

void BM_Path(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const Path path = static_cast<Path>(state.range(2));
  const bool counted = state.range(3) != 0;
  UseOffscreenWithoutDisplay();
  const std::vector<uint8_t> jpeg = testing::EncodeTestPattern(w, h);
  auto dec = decode::Decoder::Create();
  if (jpeg.empty() || !dec.ok()) {
    state.SkipWithError("cannot make the test JPEG or the decoder");
    return;
  }
  media::Statistics stats;
  viewer::ViewerOptions options;
  if (counted) options.stats = &stats;
  auto view = std::make_unique<viewer::Viewer>(options, nullptr);
  std::optional<BusySampler> sampler;
  if (counted) sampler.emplace(&stats);

  // The viewer's window: on this thread for the serial path, on its own for the display path
  // (SDL's video calls stay on the thread that opened the window either way).
  base::Signal opened;
  base::Status open_status = base::Ok();
  std::jthread loop;
  if (path == kSerial) {
    open_status = view->Open();
  } else if (path == kDisplay) {
    loop = std::jthread([&] {
      open_status = view->Open();
      opened.Close();
      if (open_status.ok()) (void)view->Run();
    });
    opened.Wait();
  }
  if (!open_status.ok()) {
    state.SkipWithError(open_status.error().text().c_str());
    return;
  }
  const media::PixelOrder order =
      path == kDecode ? media::PixelOrder::kBgra : view->PreferredOrder();
  double decode_seconds = DecodeSeconds(**dec, jpeg, order);

  auto one_frame = [&] {
    const auto decode_start = counted ? Clock::now() : Clock::time_point{};
    auto f = (*dec)->Decode(jpeg, 1, order);
    if (counted) {
      f->read_end = decode_start;
      CountUpstream(stats, jpeg.size(), decode_start, f->width, f->height);
    }
    if (path != kDecode) view->SetFrame(&*f);
    if (path == kSerial) (void)view->Step(true);
  };
  // The first frames of a size allocate the buffers that then circulate.
  for (int i = 0; i < 3; ++i) one_frame();
  const long before = big_allocs.load();
  const auto t0 = Clock::now();
  for (auto _ : state) one_frame();
  const double per_frame =
      std::chrono::duration<double>(Clock::now() - t0).count() / double(state.iterations());
  const long allocs = big_allocs.load() - before;
  decode_seconds = (decode_seconds + DecodeSeconds(**dec, jpeg, order)) / 2;

  if (path == kDisplay) {
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    SDL_PushEvent(&quit);
    loop.join();
  }
  view->Shutdown();
  state.counters["big_allocs"] =
      benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
  state.counters["vs_decode"] = per_frame / decode_seconds;
  state.counters["jpeg_KB"] = static_cast<double>(jpeg.size()) / 1024.0;
  std::string label = path == kDecode ? "decode" : path == kDisplay ? "display" : "serial";
  if (counted) label += ", counted";
  state.SetLabel(label);
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (auto [w, h] : {std::pair{1280, 720}, std::pair{1920, 1080}, std::pair{3840, 2160}}) {
    b->Args({w, h, kDecode, 0});
    // Uncounted and counted side by side, so the two see the same machine.
    for (int p = kDisplay; p <= kSerial; ++p) {
      for (int counted : {0, 1}) b->Args({w, h, p, counted});
    }
  }
  b->ArgNames({"w", "h", "path", "counted"})->Unit(benchmark::kMillisecond)->UseRealTime();
}
BENCHMARK(BM_Path)->Apply(Sizes);

// The counts every stage makes for one frame, clock reads included, with the sampler reading.
void BM_CountFrame(benchmark::State& state) {
  media::Statistics stats;
  BusySampler sampler(&stats);
  const auto read_end = Clock::now();
  for (auto _ : state) {
    CountUpstream(stats, 100'000, Clock::now(), 1920, 1080);
    stats.display.shown.Add();  // as the window counts a present
    const int64_t age = std::chrono::nanoseconds(Clock::now() - read_end).count();
    stats.display.latency_ns.Add(static_cast<uint64_t>(age));
    stats.display.latency_ns_peak.Note(age);
  }
}
BENCHMARK(BM_CountFrame)->Unit(benchmark::kNanosecond);

}  // namespace
}  // namespace corvane
