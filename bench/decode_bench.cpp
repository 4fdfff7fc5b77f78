// Decode of typical camera-sized frames: 4:2:0, quality 80, a test pattern with gradients, edges
// and fine noise. Side by side in one run:
//  - BM_Decode: a full decode to BGRA, the one-thread limit;
//  - BM_DecodeThenScale / BM_DecodeScaled: a picture shown in a smaller window, decoded whole
//    and scaled (the window's PixelScaler) against decoded at 1/2 or 1/4 by the library's DCT
//    scaling and then scaled the rest of the way;
//  - BM_YuyvViaBgra / BM_YuyvViaYuv: the webcam's YUYV, from a BGRA decode and the webcam's
//    conversion, against YUV planes packed with libyuv; BM_WebcamFitViaBgra / ViaYuv the same
//    into a camera of another size (fitted);
//  - BM_PoolThroughput: frames decoded per second by a DecodePool of 1, 2 and 3 decoders kept
//    busy (one frame in flight per decoder), real time.
// The JPEG size is reported with each case.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "base/waker.h"
#include "decode/decoder.h"
#include "decode/pool.h"
#include "media/scale.h"
#include "support/jpeg.h"
#include "webcam/fit.h"
#include "webcam/yuyv.h"

namespace {

using corvane::decode::Decoder;
using corvane::decode::DecodePool;
using corvane::decode::Scale;

std::vector<uint8_t> Jpeg(int w, int h) {
  return corvane::testing::EncodeTestPattern(w, h, TJSAMP_420, 80);
}

void Rate(benchmark::State& state, int w, int h, size_t jpeg_bytes) {
  state.counters["jpeg_KB"] = double(jpeg_bytes) / 1000;
  state.counters["Mpix/s"] = benchmark::Counter(double(w) * h * double(state.iterations()) / 1e6,
                                                benchmark::Counter::kIsRate);
}

void BM_Decode(benchmark::State& state) {
  const int w = int(state.range(0)), h = int(state.range(1));
  const auto jpeg = Jpeg(w, h);
  auto dec = Decoder::Create();
  if (jpeg.empty() || !dec.ok()) return state.SkipWithError("no test JPEG or decoder");
  uint64_t ts = 0;
  for (auto _ : state) {
    auto f = (*dec)->Decode(jpeg, ts++);
    if (!f.ok()) return state.SkipWithError(f.error().text().c_str());
    benchmark::DoNotOptimize(f->pix.data());
  }
  Rate(state, w, h, jpeg.size());
}

// range: source w, h, window w, h, and 1 to let the decoder scale (0: decode whole).
void ScaledCase(benchmark::State& state, bool decoder_scales) {
  const int w = int(state.range(0)), h = int(state.range(1));
  const int64_t dw = state.range(2), dh = state.range(3);
  const auto jpeg = Jpeg(w, h);
  auto dec = Decoder::Create();
  if (jpeg.empty() || !dec.ok()) return state.SkipWithError("no test JPEG or decoder");
  const Scale s = decoder_scales ? corvane::decode::PickScale(w, h, dw, dh) : Scale::kFull;
  corvane::media::PixelScaler scaler;
  std::vector<uint8_t> out(size_t(dw) * dh * 4);
  uint64_t ts = 0;
  for (auto _ : state) {
    auto f = (*dec)->Decode(jpeg, ts++, corvane::media::PixelOrder::kBgra, s);
    if (!f.ok()) return state.SkipWithError(f.error().text().c_str());
    scaler.Scale(f->pix.data(), f->width, f->height, f->stride, out.data(), dw, dh, dw * 4);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["scale_1/"] = double(static_cast<int>(s));
  Rate(state, w, h, jpeg.size());
}
void BM_DecodeThenScale(benchmark::State& state) { ScaledCase(state, false); }
void BM_DecodeScaled(benchmark::State& state) { ScaledCase(state, true); }

void BM_YuyvViaBgra(benchmark::State& state) {
  const int w = int(state.range(0)), h = int(state.range(1));
  const auto jpeg = Jpeg(w, h);
  auto dec = Decoder::Create();
  if (jpeg.empty() || !dec.ok()) return state.SkipWithError("no test JPEG or decoder");
  std::vector<uint8_t> yuyv(corvane::webcam::YuyvSize(w, h));
  uint64_t ts = 0;
  for (auto _ : state) {
    auto f = (*dec)->Decode(jpeg, ts++);
    if (!f.ok()) return state.SkipWithError(f.error().text().c_str());
    corvane::webcam::BgraToYuyv(f->pix.data(), yuyv.data(), w, h);
    benchmark::DoNotOptimize(yuyv.data());
  }
  Rate(state, w, h, jpeg.size());
}

void BM_YuyvViaYuv(benchmark::State& state) {
  const int w = int(state.range(0)), h = int(state.range(1));
  const auto jpeg = Jpeg(w, h);
  auto dec = Decoder::Create();
  if (jpeg.empty() || !dec.ok()) return state.SkipWithError("no test JPEG or decoder");
  std::vector<uint8_t> yuyv(corvane::webcam::YuyvSize(w, h));
  uint64_t ts = 0;
  for (auto _ : state) {
    auto yuv = (*dec)->DecodeYuv(jpeg, ts++);
    if (!yuv.ok()) return state.SkipWithError(yuv.error().text().c_str());
    corvane::webcam::YuvToYuyv(*yuv, yuyv);
    benchmark::DoNotOptimize(yuyv.data());
  }
  Rate(state, w, h, jpeg.size());
}

// The webcam at a size other than the sender's: the frame decoded to BGRA and fitted and
// converted, against decoded to YUV planes and the planes fitted and packed. range: w, h, out w,
// out h.
void WebcamFitCase(benchmark::State& state, bool yuv) {
  const int w = int(state.range(0)), h = int(state.range(1));
  const int64_t ow = state.range(2), oh = state.range(3);
  const auto jpeg = Jpeg(w, h);
  auto dec = Decoder::Create();
  if (jpeg.empty() || !dec.ok()) return state.SkipWithError("no test JPEG or decoder");
  corvane::webcam::Fitter fitter(ow, oh);
  std::vector<uint8_t> yuyv(corvane::webcam::YuyvSize(ow, oh));
  uint64_t ts = 0;
  for (auto _ : state) {
    auto f = yuv ? (*dec)->DecodeYuv(jpeg, ts++) : (*dec)->Decode(jpeg, ts++);
    if (!f.ok()) return state.SkipWithError(f.error().text().c_str());
    const bool ok = yuv ? fitter.FitYuvToYuyv(*f, yuyv)
                        : fitter.FitToYuyv(f->pix, f->width, f->height, yuyv);
    if (!ok) return state.SkipWithError("fit failed");
    benchmark::DoNotOptimize(yuyv.data());
  }
  Rate(state, w, h, jpeg.size());
}
void BM_WebcamFitViaBgra(benchmark::State& state) { WebcamFitCase(state, false); }
void BM_WebcamFitViaYuv(benchmark::State& state) { WebcamFitCase(state, true); }

// range: threads, w, h. Each iteration is one frame decoded and taken.
void BM_PoolThroughput(benchmark::State& state) {
  const int threads = int(state.range(0)), w = int(state.range(1)), h = int(state.range(2));
  const auto raw = Jpeg(w, h);
  const corvane::base::Bytes jpeg(raw.begin(), raw.end());
  auto pool = DecodePool::Create(threads);
  if (raw.empty() || !pool.ok()) return state.SkipWithError("no test JPEG or pool");
  DecodePool& p = **pool;
  p.Begin();
  corvane::base::Selector sel({&p});
  int in_flight = 0;
  uint64_t ts = 0;
  auto submit = [&] {
    DecodePool::Job job;
    job.frame.jpeg = jpeg;
    job.frame.timestamp = ts++;
    p.Submit(std::move(job));
    ++in_flight;
  };
  for (auto _ : state) {
    while (in_flight < threads) submit();
    std::optional<DecodePool::Decoded> r;
    while (!(r = p.TakeResult())) sel.Wait();
    --in_flight;
    if (!r->frame.ok()) return state.SkipWithError(r->frame.error().text().c_str());
    benchmark::DoNotOptimize(r->frame->pix.data());
  }
  while (in_flight > 0) {
    if (p.TakeResult()) {
      --in_flight;
    } else {
      sel.Wait();
    }
  }
  p.End();
  state.counters["frames/s"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_Decode)
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeThenScale)
    ->Args({3840, 2160, 1280, 720, 0})
    ->Args({1920, 1080, 960, 540, 0})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeScaled)
    ->Args({3840, 2160, 1280, 720, 1})
    ->Args({1920, 1080, 960, 540, 1})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_YuyvViaBgra)->Args({1920, 1080})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_YuyvViaYuv)->Args({1920, 1080})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WebcamFitViaBgra)->Args({1920, 1080, 1280, 720})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WebcamFitViaYuv)->Args({1920, 1080, 1280, 720})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PoolThroughput)
    ->ArgsProduct({{1, 2, 3}, {1920}, {1080}})
    ->ArgsProduct({{1, 2, 3}, {3840}, {2160}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
