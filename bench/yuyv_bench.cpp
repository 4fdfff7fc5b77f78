// BGRA to YUYV conversion per frame, beside a memcpy of the same BGRA bytes, so the cost of the
// conversion can be read as a multiple of moving the frame once.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "webcam/yuyv.h"

namespace {

using corvane::webcam::YuyvSize;
using Kernel = void (*)(const uint8_t*, uint8_t*, int64_t, int64_t);

// The generator's seed is fixed, so the scalar, vectorised and memcpy runs read identical bytes. A
// frame takes four bytes per pixel: 1920 by 1080 gives 8294400.
std::vector<uint8_t> Frame(int64_t w, int64_t h) {
  std::vector<uint8_t> v(size_t(w * h * 4));
  std::mt19937 rng(7);
  for (auto& b : v) b = uint8_t(rng());
  return v;
}

// Times one kernel at one size. An unusable kernel is turned away before the loop, since running
// instructions the CPU lacks would kill the whole benchmark. Both buffers are made outside the
// loop, so their allocation is not timed.
void Run(benchmark::State& state, Kernel k, bool usable) {
  if (!usable) {
    state.SkipWithError("kernel not supported on this CPU");
    return;
  }
  const int64_t w = state.range(0), h = state.range(1);
  const auto in = Frame(w, h);
  std::vector<uint8_t> out(YuyvSize(w, h));
  for (auto _ : state) {
    k(in.data(), out.data(), w, h);
    // Nothing reads the output, so without these two barriers the compiler could drop the kernel's
    // stores.
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  // Counts the BGRA input, not the smaller YUYV output, which makes the rate directly comparable
  // with that of BM_MemcpyBGRA.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}

void BM_Scalar(benchmark::State& s) { Run(s, corvane::webcam::BgraToYuyvScalar, true); }
void BM_Vectorised(benchmark::State& s) { Run(s, corvane::webcam::BgraToYuyv, true); }
void BM_SSE2(benchmark::State& s) {
  Run(s, corvane::webcam::detail::BgraToYuyvSse2, corvane::webcam::detail::Sse2Supported());
}
void BM_AVX2(benchmark::State& s) {
  Run(s, corvane::webcam::detail::BgraToYuyvAvx2, corvane::webcam::detail::Avx2Supported());
}

void BM_MemcpyBGRA(benchmark::State& state) {
  const int64_t w = state.range(0), h = state.range(1);
  const auto in = Frame(w, h);
  std::vector<uint8_t> out(in.size());
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), in.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}

#define SIZES ->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_Scalar) SIZES;
BENCHMARK(BM_Vectorised) SIZES;
BENCHMARK(BM_SSE2) SIZES;
BENCHMARK(BM_AVX2) SIZES;
BENCHMARK(BM_MemcpyBGRA) SIZES;

}  // namespace
