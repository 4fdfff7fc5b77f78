// Per-frame cost of the picture path at 720p, 1080p and 4K: Decode alone (the floor), the
// hand-over to the window (SetFrame), and the consumer's whole path for one frame in the
// "display" and "both" modes. The counter big_allocs counts allocations of 1 MiB or more per
// frame after the first frame of a size: the path should make none.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "decode/decoder.h"
#include "support/jpeg.h"
#include "viewer/viewer.h"
#include "webcam/yuyv.h"

namespace {

std::atomic<long> big_allocs{0};

}  // namespace

// A counting replacement of the global allocator; malloc/free underneath are its own pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  if (n >= (1u << 20)) big_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace corvane {
namespace {

struct Fixture {
  explicit Fixture(int w, int h) : jpeg(testing::EncodeTestPattern(w, h)) {
    dec = std::move(decode::Decoder::Create().value());
    view = std::make_unique<viewer::Viewer>(viewer::ViewerOptions{}, nullptr);
    yuyv.resize(webcam::YuyvSize(w, h));
    devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  }
  ~Fixture() { ::close(devnull); }
  std::vector<uint8_t> jpeg;
  std::unique_ptr<decode::Decoder> dec;
  std::unique_ptr<viewer::Viewer> view;
  std::vector<uint8_t> yuyv;
  int devnull;
};

enum Path { kDecode, kSetFrame, kDisplay, kBoth };

void BM_Path(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const Path path = static_cast<Path>(state.range(2));
  Fixture fx(w, h);
  auto first = fx.dec->Decode(fx.jpeg, 0);  // the first frame of a size may allocate
  if (!first.ok()) {
    state.SkipWithError("decode failed");
    return;
  }
  media::Frame decoded = *first;
  fx.view->SetFrame(&decoded);
  long before = big_allocs.load();
  for (auto _ : state) {
    switch (path) {
      case kDecode: {
        auto f = fx.dec->Decode(fx.jpeg, 1);
        benchmark::DoNotOptimize(f);
        break;
      }
      case kSetFrame:
        fx.view->SetFrame(&decoded);
        break;
      case kDisplay: {
        auto f = fx.dec->Decode(fx.jpeg, 1);
        fx.view->SetFrame(&*f);
        break;
      }
      case kBoth: {
        auto f = fx.dec->Decode(fx.jpeg, 1);
        webcam::BgraToYuyv(f->pix.data(), fx.yuyv.data(), f->width, f->height);
        benchmark::DoNotOptimize(::write(fx.devnull, fx.yuyv.data(), fx.yuyv.size()));
        fx.view->SetFrame(&*f);
        break;
      }
    }
  }
  state.counters["big_allocs"] = benchmark::Counter(static_cast<double>(big_allocs.load() - before),
                                                    benchmark::Counter::kAvgIterations);
  state.counters["jpeg_KB"] = static_cast<double>(fx.jpeg.size()) / 1024.0;
  state.SetLabel(path == kDecode     ? "decode"
                 : path == kSetFrame ? "setframe"
                 : path == kDisplay  ? "display path"
                                     : "both path");
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (auto [w, h] : {std::pair{1280, 720}, std::pair{1920, 1080}, std::pair{3840, 2160}}) {
    for (int p = kDecode; p <= kBoth; ++p) b->Args({w, h, p});
  }
  b->ArgNames({"w", "h", "path"})->Unit(benchmark::kMillisecond)->UseRealTime();
}
BENCHMARK(BM_Path)->Apply(Sizes);

}  // namespace
}  // namespace corvane
