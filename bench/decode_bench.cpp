// Decode of typical camera-sized frames: 4:2:0, quality 80, a test pattern with gradients, edges
// and fine noise. The JPEG size is reported with each case.
#include <benchmark/benchmark.h>

#include "decode/decoder.h"
#include "support/jpeg.h"

namespace {

void BM_Decode(benchmark::State& state) {
  const int w = int(state.range(0)), h = int(state.range(1));
  const auto jpeg = corvane::testing::EncodeTestPattern(w, h, TJSAMP_420, 80);
  auto dec = corvane::decode::Decoder::Create();
  if (jpeg.empty() || !dec.ok()) {
    state.SkipWithError("cannot make the test JPEG or the decoder");
    return;
  }
  uint64_t ts = 0;
  for (auto _ : state) {
    auto f = (*dec)->Decode(jpeg, ts++);
    if (!f.ok()) {
      state.SkipWithError(f.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(f->pix.data());
  }
  state.counters["jpeg_KB"] = double(jpeg.size()) / 1000;
  state.counters["Mpix/s"] = benchmark::Counter(double(w) * h * double(state.iterations()) / 1e6,
                                                benchmark::Counter::kIsRate);
}

BENCHMARK(BM_Decode)
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->Unit(benchmark::kMillisecond);

}  // namespace
