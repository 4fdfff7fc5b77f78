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
#include <SDL.h>
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>

#include "base/signal.h"
#include "decode/decoder.h"
#include "media/statistics.h"
#include "support/jpeg.h"
#include "viewer/viewer.h"

namespace {

std::atomic<long> bigAllocs{0};

}  // namespace

// A counting replacement of the global allocator; malloc/free underneath are its own pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  if (n >= (1u << 20)) bigAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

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

void BM_Path(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const Path path = static_cast<Path>(state.range(2));
  UseOffscreenWithoutDisplay();
  const std::vector<uint8_t> jpeg = testing::EncodeTestPattern(w, h);
  auto dec = decode::Decoder::Create();
  if (jpeg.empty() || !dec.ok()) {
    state.SkipWithError("cannot make the test JPEG or the decoder");
    return;
  }
  auto view = std::make_unique<viewer::Viewer>(viewer::ViewerOptions{}, nullptr);

  // The viewer's window: on this thread for the serial path, on its own for the display path
  // (SDL's video calls stay on the thread that opened the window either way).
  base::Signal opened;
  base::Status openStatus = base::Ok();
  std::jthread loop;
  if (path == kSerial) {
    openStatus = view->Open();
  } else if (path == kDisplay) {
    loop = std::jthread([&] {
      openStatus = view->Open();
      opened.Close();
      if (openStatus.ok()) (void)view->Run();
    });
    opened.Wait();
  }
  if (!openStatus.ok()) {
    state.SkipWithError(openStatus.error().text().c_str());
    return;
  }
  const media::PixelOrder order =
      path == kDecode ? media::PixelOrder::kBgra : view->PreferredOrder();
  double decodeSeconds = DecodeSeconds(**dec, jpeg, order);

  auto oneFrame = [&] {
    auto f = (*dec)->Decode(jpeg, 1, order);
    if (path != kDecode) view->SetFrame(&*f);
    if (path == kSerial) (void)view->Step(true);
  };
  // The first frames of a size allocate the buffers that then circulate.
  for (int i = 0; i < 3; ++i) oneFrame();
  const long before = bigAllocs.load();
  const auto t0 = Clock::now();
  for (auto _ : state) oneFrame();
  const double perFrame =
      std::chrono::duration<double>(Clock::now() - t0).count() / double(state.iterations());
  const long allocs = bigAllocs.load() - before;
  decodeSeconds = (decodeSeconds + DecodeSeconds(**dec, jpeg, order)) / 2;

  if (path == kDisplay) {
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    SDL_PushEvent(&quit);
    loop.join();
  }
  view->Shutdown();
  state.counters["big_allocs"] =
      benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
  state.counters["vs_decode"] = perFrame / decodeSeconds;
  state.counters["jpeg_KB"] = static_cast<double>(jpeg.size()) / 1024.0;
  state.SetLabel(path == kDecode ? "decode" : path == kDisplay ? "display" : "serial");
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (auto [w, h] : {std::pair{1280, 720}, std::pair{1920, 1080}, std::pair{3840, 2160}}) {
    for (int p = kDecode; p <= kSerial; ++p) b->Args({w, h, p});
  }
  b->ArgNames({"w", "h", "path"})->Unit(benchmark::kMillisecond)->UseRealTime();
}
BENCHMARK(BM_Path)->Apply(Sizes);

}  // namespace
}  // namespace corvane

// What the statistics cost per frame, before and after in the same run: the display path
// (decode and hand-over) as above, then the same path with every count the stages make for a
// frame (the receiver's read, the consumer's timed decode, the mailbox, the present), and the
// counting alone, with a sampler reading the counters from another thread as the reporter does.
namespace corvane {
namespace {

// The counts of one frame, as the receiver, the consumer and the window make them.
void CountFrame(media::Statistics& st, size_t jpeg_bytes, media::StatsClock::time_point t0,
                media::StatsClock::time_point read_end, int64_t w, int64_t h) {
  st.receive.video_frames.Add();
  st.receive.video_bytes.Add(jpeg_bytes);
  const int64_t decode_ns = std::chrono::nanoseconds(media::StatsClock::now() - t0).count();
  st.decode.decode_ns.Add(static_cast<uint64_t>(decode_ns));
  st.decode.decode_ns_peak.Note(decode_ns);
  st.decode.decoded.Add();
  st.decode.width.Set(w);
  st.decode.height.Set(h);
  st.display.shown.Add();
  const int64_t age_ns = std::chrono::nanoseconds(media::StatsClock::now() - read_end).count();
  st.display.latency_ns.Add(static_cast<uint64_t>(age_ns));
  st.display.latency_ns_peak.Note(age_ns);
}

// A sampler on its own thread, as the reporter runs, far more often than its twice a second so
// that its reads of the counters' cache lines show if they cost the stages anything.
struct BusySampler {
  explicit BusySampler(media::Statistics* st)
      : thread([st](std::stop_token stop) {
          media::StatsSampler sampler(st);
          while (!stop.stop_requested()) {
            st->Publish(sampler.Sample(media::StatsClock::now()));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  std::jthread thread;
};

void BM_StatsCost(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const bool counted = state.range(2) != 0;
  Fixture fx(w, h);
  media::Statistics stats;
  viewer::ViewerOptions vcfg;
  if (counted) vcfg.stats = &stats;
  fx.view = std::make_unique<viewer::Viewer>(vcfg, nullptr);
  BusySampler sampler(&stats);
  for (auto _ : state) {
    const auto read_end = media::StatsClock::now();
    const auto t0 = counted ? media::StatsClock::now() : read_end;
    auto f = fx.dec->Decode(fx.jpeg, 1);
    if (counted) CountFrame(stats, fx.jpeg.size(), t0, read_end, f->width, f->height);
    fx.view->SetFrame(&*f);
  }
  state.SetLabel(counted ? "display path, counted" : "display path, not counted");
}
BENCHMARK(BM_StatsCost)
    ->ArgsProduct({{1280}, {720}, {0, 1}})
    ->ArgsProduct({{1920}, {1080}, {0, 1}})
    ->ArgNames({"w", "h", "counted"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_CountFrameAlone(benchmark::State& state) {
  media::Statistics stats;
  BusySampler sampler(&stats);
  const auto read_end = media::StatsClock::now();
  for (auto _ : state) {
    CountFrame(stats, 100'000, media::StatsClock::now(), read_end, 1920, 1080);
  }
  state.SetLabel("the counts of one frame, clock reads included");
}
BENCHMARK(BM_CountFrameAlone)->Unit(benchmark::kNanosecond);

}  // namespace
}  // namespace corvane
