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
