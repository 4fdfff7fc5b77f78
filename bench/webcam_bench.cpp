// The webcam path, measured side by side with its limits in one run:
//  - BM_Decode: one thread decoding 1080p JPEGs, the decoder's limit.
//  - BM_Fit: fitting a BGRA picture into the device's size (bilinear).
//  - BM_FitAndConvert: a picture fitted and converted into the device's YUYV format, the
//    pushing thread's whole share of a frame; BM_FitBgraThenConvert does the same by scaling
//    BGRA first, for comparison.
//  - BM_PlaceholderRender: drawing a new placeholder picture and converting it; a repeated
//    placeholder frame costs only its write (BM_DeviceCeiling).
//  - BM_DeviceCeiling: plain writes of a ready YUYV frame to the FUSE fake device.
//  - BM_WebcamSerial: decode, conversion and write on one thread, frame after frame.
//  - BM_WebcamThreaded: decode and Push on this thread, the write on the Output's own thread;
//    written/s counts the frames that reached the device, skipped/s those the slot replaced,
//    big_allocs the allocations of 1 MiB or more per frame once running (0: buffers circulate).
// Needs root and /dev/fuse for the device cases. Run with --benchmark_repetitions=5 for medians.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "big_allocs.h"
#include "decode/decoder.h"
#include "media/statistics.h"
#include "support/fakev4l2.h"
#include "support/jpeg.h"
#include "webcam/fit.h"
#include "webcam/output.h"
#include "webcam/placeholder.h"
#include "webcam/writer.h"
#include "webcam/yuyv.h"

namespace {

using namespace corvane;

testing::FakeV4l2* Fake() {
  static std::unique_ptr<testing::FakeV4l2> fake = [] {
    auto f = testing::FakeV4l2::Start();
    return f.ok() ? std::move(f).value() : nullptr;
  }();
  return fake.get();
}

struct Jpeg1080 {
  std::vector<uint8_t> jpeg = testing::EncodeTestPattern(1920, 1080, TJSAMP_420, 80);
};
const std::vector<uint8_t>& Jpeg() {
  static Jpeg1080 j;
  return j.jpeg;
}

void BM_Decode(benchmark::State& state) {
  auto dec = decode::Decoder::Create();
  if (!dec.ok() || Jpeg().empty()) return state.SkipWithError("no decoder or test JPEG");
  uint64_t ts = 0;
  for (auto _ : state) {
    auto f = (*dec)->Decode(Jpeg(), ts++);
    benchmark::DoNotOptimize(f.ok());
  }
  state.counters["jpeg_KB"] = double(Jpeg().size()) / 1000;
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Fit(benchmark::State& state) {
  const int64_t sw = state.range(0), sh = state.range(1), dw = state.range(2), dh = state.range(3);
  const auto src = testing::TestPattern(int(sw), int(sh));
  webcam::Fitter fit(dw, dh);
  for (auto _ : state) benchmark::DoNotOptimize(fit.Fit(src, sw, sh).data());
}
BENCHMARK(BM_Fit)
    ->ArgNames({"w", "h", "out_w", "out_h"})
    ->Args({1920, 1080, 1920, 1080})  // same size: passed through
    ->Args({1920, 1080, 1280, 720})
    ->Args({1280, 720, 1920, 1080})
    ->Args({640, 480, 1280, 720})
    ->Args({1080, 1920, 1920, 1080})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_FitAndConvert(benchmark::State& state) {
  const int64_t sw = state.range(0), sh = state.range(1), dw = state.range(2), dh = state.range(3);
  const auto src = testing::TestPattern(int(sw), int(sh));
  webcam::Fitter fit(dw, dh);
  std::vector<uint8_t> out(webcam::YuyvSize(dw, dh));
  for (auto _ : state) {
    fit.FitToYuyv(src, sw, sh, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_FitAndConvert)
    ->ArgNames({"w", "h", "out_w", "out_h"})
    ->Args({1920, 1080, 1920, 1080})
    ->Args({1920, 1080, 1280, 720})
    ->Args({1280, 720, 1920, 1080})
    ->Args({1080, 1920, 1920, 1080})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same frames scaled as BGRA and converted after: what FitToYuyv's planar scaling is
// measured against.
void BM_FitBgraThenConvert(benchmark::State& state) {
  const int64_t sw = state.range(0), sh = state.range(1), dw = state.range(2), dh = state.range(3);
  const auto src = testing::TestPattern(int(sw), int(sh));
  webcam::Fitter fit(dw, dh);
  std::vector<uint8_t> out(webcam::YuyvSize(dw, dh));
  for (auto _ : state) {
    webcam::BgraToYuyv(fit.Fit(src, sw, sh).data(), out.data(), dw, dh);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_FitBgraThenConvert)
    ->ArgNames({"w", "h", "out_w", "out_h"})
    ->Args({1920, 1080, 1280, 720})
    ->Args({1280, 720, 1920, 1080})
    ->Args({1080, 1920, 1920, 1080})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_PlaceholderRender(benchmark::State& state) {
  const int64_t w = state.range(0), h = state.range(1);
  webcam::Placeholder ph;
  std::vector<uint8_t> bgra(size_t(w * h * 4)), yuyv(webcam::YuyvSize(w, h));
  const std::string text = webcam::WaitingText("Living room camera");
  for (auto _ : state) {
    ph.Render(text, w, h, bgra);
    webcam::BgraToYuyv(bgra.data(), yuyv.data(), w, h);
    benchmark::DoNotOptimize(yuyv.data());
  }
}
BENCHMARK(BM_PlaceholderRender)
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_DeviceCeiling(benchmark::State& state) {
  if (Fake() == nullptr) return state.SkipWithError("cannot mount the fake device");
  auto w = webcam::Writer::Open(Fake()->Path(), 1920, 1080);
  if (!w.ok()) return state.SkipWithError(w.error().text().c_str());
  std::vector<uint8_t> yuyv((*w)->FrameBytes(), 0x80);
  for (auto _ : state) {
    if (!(*w)->Write(yuyv).ok()) return state.SkipWithError("write failed");
  }
  state.counters["fps"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DeviceCeiling)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WebcamSerial(benchmark::State& state) {
  if (Fake() == nullptr) return state.SkipWithError("cannot mount the fake device");
  auto dec = decode::Decoder::Create();
  auto w = webcam::Writer::Open(Fake()->Path(), 1920, 1080);
  if (!dec.ok() || !w.ok()) return state.SkipWithError("no decoder or device");
  uint64_t ts = 0;
  std::vector<uint8_t> yuyv((*w)->FrameBytes());
  for (auto _ : state) {
    auto f = (*dec)->Decode(Jpeg(), ts++);
    if (f.ok()) webcam::BgraToYuyv(f->pix.data(), yuyv.data(), f->width, f->height);
    if (!f.ok() || !(*w)->Write(yuyv).ok()) {
      return state.SkipWithError("decode or write failed");
    }
  }
  state.counters["written/s"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WebcamSerial)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WebcamThreaded(benchmark::State& state) {
  if (Fake() == nullptr) return state.SkipWithError("cannot mount the fake device");
  auto dec = decode::Decoder::Create();
  if (!dec.ok()) return state.SkipWithError("no decoder");
  media::WebcamCounters counters;
  webcam::OutputOptions o;
  o.device = Fake()->Path();
  o.width = 1920;
  o.height = 1080;
  o.idle_after = std::chrono::hours(1);  // stream frames only
  o.counters = &counters;
  webcam::Output out(o);
  // Let the device open (its first placeholder) before the clock starts.
  const uint64_t start_frames = Fake()->Frames();
  Fake()->WaitFrames(start_frames + 1, std::chrono::seconds(5));
  uint64_t ts = 0;
  // The first frames allocate the buffers that then circulate.
  for (int i = 0; i < 4; i++) {
    auto f = (*dec)->Decode(Jpeg(), ts++);
    if (f.ok()) out.Push(f->pix, f->width, f->height);
  }
  uint64_t written0 = 0, skipped0 = 0;
  long allocs0 = 0;
  bool first = true;
  for (auto _ : state) {
    if (first) {
      written0 = counters.written.Load();
      skipped0 = counters.skipped.Load();
      allocs0 = big_allocs.load();
      first = false;
    }
    auto f = (*dec)->Decode(Jpeg(), ts++);
    if (!f.ok()) return state.SkipWithError("decode failed");
    out.Push(f->pix, f->width, f->height);
  }
  const uint64_t written = counters.written.Load() - written0;
  const uint64_t skipped = counters.skipped.Load() - skipped0;
  const long allocs = big_allocs.load() - allocs0;
  out.Close();
  state.counters["big_allocs"] =
      benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
  state.counters["written/s"] = benchmark::Counter(double(written), benchmark::Counter::kIsRate);
  state.counters["skipped/s"] = benchmark::Counter(double(skipped), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WebcamThreaded)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
