// The window's CPU scaler beside libyuv's ARGB scaler (bilinear) on the same pictures: the
// software renderer's path scales every shown frame to the window's size, so this is most of
// what a present costs beyond the copy to the screen.
#include <benchmark/benchmark.h>
#include <libyuv/scale_argb.h>

#include <cstdint>
#include <random>
#include <vector>

#include "media/scale.h"

namespace corvane {
namespace {

enum Scaler { kOurs, kLibyuv };

void BM_Scale(benchmark::State& state) {
  const int sw = static_cast<int>(state.range(0)), sh = static_cast<int>(state.range(1));
  const int dw = static_cast<int>(state.range(2)), dh = static_cast<int>(state.range(3));
  const auto which = static_cast<Scaler>(state.range(4));
  std::vector<uint8_t> src(static_cast<size_t>(sw) * sh * 4), dst(static_cast<size_t>(dw) * dh * 4);
  std::mt19937 rng(1);
  for (auto& b : src) b = static_cast<uint8_t>(rng());
  media::PixelScaler ours;
  for (auto _ : state) {
    if (which == kOurs) {
      ours.Scale(src.data(), sw, sh, sw * 4, dst.data(), dw, dh, dw * 4);
    } else {
      libyuv::ARGBScale(src.data(), sw * 4, sw, sh, dst.data(), dw * 4, dw, dh,
                        libyuv::kFilterBilinear);
    }
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetLabel(which == kOurs ? "PixelScaler" : "libyuv ARGBScale");
}

void Cases(benchmark::internal::Benchmark* b) {
  const int sizes[][4] = {{1920, 1080, 1280, 720}, {3840, 2160, 1920, 1080},
                          {1280, 720, 1920, 1080}, {1920, 1080, 1366, 768},
                          {1920, 1080, 1920, 1080}};
  for (const auto& s : sizes) {
    for (int which : {kOurs, kLibyuv}) b->Args({s[0], s[1], s[2], s[3], which});
  }
  b->ArgNames({"sw", "sh", "dw", "dh", "scaler"})->Unit(benchmark::kMillisecond)->UseRealTime();
}
BENCHMARK(BM_Scale)->Apply(Cases)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace corvane
