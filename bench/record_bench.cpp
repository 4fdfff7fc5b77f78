// The recorder's work per 1080p frame on its own thread, beside the decode of the same JPEG that
// every shown frame costs anyway, in one run: the muxer taking the frame into its cluster, the
// cluster's write to a file in /tmp every half second of stream (15 frames at 30/s here, as a
// flush does), and the file growing. Only CPU time on this thread is counted.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "decode/decoder.h"
#include "record/matroska_file.h"
#include "support/jpeg.h"

namespace {

std::shared_ptr<const corvane::base::Bytes> Jpeg1080() {
  const auto j = corvane::testing::EncodeTestPattern(1920, 1080, TJSAMP_420, 80);
  return std::make_shared<const corvane::base::Bytes>(j.begin(), j.end());
}

void BM_Decode1080(benchmark::State& state) {
  const auto jpeg = Jpeg1080();
  auto dec = corvane::decode::Decoder::Create();
  if (!dec.ok()) {
    state.SkipWithError("no decoder");
    return;
  }
  uint64_t ts = 0;
  for (auto _ : state) {
    auto f = (*dec)->Decode(*jpeg, ts++);
    benchmark::DoNotOptimize(f.ok());
  }
  state.counters["jpeg_KB"] = double(jpeg->size()) / 1000;
}

void BM_Record1080(benchmark::State& state) {
  const auto jpeg = Jpeg1080();
  const std::string path = "/tmp/corvane-record-bench-" + std::to_string(::getpid()) + ".mkv";
  std::unique_ptr<corvane::record::MatroskaFile> file;
  int64_t frame = 0;
  auto open = [&]() -> bool {
    corvane::base::UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    auto made = corvane::record::MatroskaFile::Create(std::move(fd), path, 1920, 1080);
    if (!made.ok()) return false;
    file = std::move(*made);
    frame = 0;
    return true;
  };
  if (!open()) {
    state.SkipWithError("cannot make the file");
    return;
  }
  for (auto _ : state) {
    if (!file->WriteVideo(jpeg, frame * 33).ok()) {
      state.SkipWithError("write failed");
      break;
    }
    if (++frame % 15 == 0 && !file->Flush().ok()) {
      state.SkipWithError("flush failed");
      break;
    }
    // A new file now and then, so that /tmp does not fill and the file stays of a usual size.
    if (frame == 3000) {
      state.PauseTiming();
      (void)file->Finish();
      if (!open()) state.SkipWithError("cannot make the file");
      state.ResumeTiming();
    }
  }
  if (file) (void)file->Finish();
  ::unlink(path.c_str());
  state.counters["jpeg_KB"] = double(jpeg->size()) / 1000;
}

BENCHMARK(BM_Decode1080)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_Record1080)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
