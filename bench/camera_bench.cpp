// The two webcam writers side by side in one run, with a 1080p picture converted to YUY2 for
// each frame:
//  - BM_LoopbackFrame: the V4L2 writer into the FUSE fake device (the picture converted into
//    the writer's buffer, then one write that the kernel copies to the device).
//  - BM_PipeWireFrame: the PipeWire camera node, the picture converted straight into the buffer
//    it dequeued, read by a reader in this process through a private PipeWire.
// cpu_time is the producing thread's processor time per frame (its system calls included);
// latency_us_median the time from handing the picture to the writer (conversion included) to
// the reader having it: the end of write() for the device, the reader's process callback for
// PipeWire. Each frame
// waits for the one before it to be read, so every iteration is one frame that got through.
// Run through bench/camera_bench.sh (it starts PipeWire and WirePlumber); needs root and
// /dev/fuse for the device case.
#include <benchmark/benchmark.h>
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "support/fakev4l2.h"
#include "support/jpeg.h"
#include "webcam/frame_writer.h"
#include "webcam/pipewire_writer.h"
#include "webcam/writer.h"
#include "webcam/yuyv.h"

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;
constexpr int64_t kW = 1920, kH = 1080;

// A 1080p BGRA picture, converted on request as the Output's pictures are.
class Pattern : public webcam::Picture {
 public:
  Pattern() : bgra_(testing::TestPattern(int(kW), int(kH))) {}
  bool ToYuyv(std::span<uint8_t> out) override {
    if (out.size() < webcam::YuyvSize(kW, kH)) return false;
    webcam::BgraToYuyv(bgra_.data(), out.data(), kW, kH);
    return true;
  }
  std::span<const uint8_t> ToBgra() override { return bgra_; }

 private:
  std::vector<uint8_t> bgra_;
};

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_LoopbackFrame(benchmark::State& state) {
  auto fake = testing::FakeV4l2::Start();
  if (!fake.ok()) return state.SkipWithError(fake.error().text().c_str());
  auto wr = webcam::Writer::Open((*fake)->Path(), kW, kH);
  if (!wr.ok()) return state.SkipWithError(wr.error().text().c_str());
  Pattern picture;
  std::vector<double> latency_us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (auto st = (*wr)->Put(picture); !st.ok()) return state.SkipWithError(st.error().text().c_str());
    latency_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  state.counters["latency_us_median"] = Median(latency_us);
}
BENCHMARK(BM_LoopbackFrame)->Unit(benchmark::kMillisecond)->MinTime(2);

// A camera reader in this process: records, per buffer, how long after its timestamp (the
// writer's steady clock at the time it queued it) it arrived.
class Reader {
 public:
  Reader() {
    pw_init(nullptr, nullptr);
    loop_ = pw_thread_loop_new("bench-reader", nullptr);
    pw_thread_loop_start(loop_);
    pw_thread_loop_lock(loop_);
    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE,
        "Camera", PW_KEY_TARGET_OBJECT, webcam::kPipeWireNodeName, nullptr);
    static const pw_stream_events kEvents = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.process = [](void* data) { static_cast<Reader*>(data)->Process(); };
      return e;
    }();
    stream_ = pw_stream_new_simple(pw_thread_loop_get_loop(loop_), "bench-reader", props,
                                   &kEvents, this);
    uint8_t buf[512];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buf, sizeof buf);
    spa_rectangle size = SPA_RECTANGLE(uint32_t(kW), uint32_t(kH));
    spa_fraction rate = SPA_FRACTION(30, 1), lo = SPA_FRACTION(0, 1), hi = SPA_FRACTION(1000, 1);
    const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
        SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_Id(SPA_VIDEO_FORMAT_YUY2), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&rate, &lo, &hi)))};
    pw_stream_connect(stream_, PW_DIRECTION_INPUT, PW_ID_ANY,
                      static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT |
                                                   PW_STREAM_FLAG_MAP_BUFFERS),
                      params, 1);
    pw_thread_loop_unlock(loop_);
  }
  ~Reader() {
    pw_thread_loop_lock(loop_);
    pw_stream_destroy(stream_);
    pw_thread_loop_unlock(loop_);
    pw_thread_loop_stop(loop_);
    pw_thread_loop_destroy(loop_);
  }

  // Waits until n frames have arrived; false after the timeout.
  bool WaitFrames(uint64_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return frames_ >= n; });
  }
  uint64_t Frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }
  // The moment the next frame is handed to the writer.
  void Sending() {
    std::lock_guard lock(mu_);
    sent_ = Clock::now();
  }
  std::vector<double> TakeLatencies() {
    std::lock_guard lock(mu_);
    return std::exchange(latency_us_, {});
  }

 private:
  void Process() {
    pw_buffer* b = pw_stream_dequeue_buffer(stream_);
    if (b == nullptr) return;
    const auto now = Clock::now();
    const bool whole = b->buffer->datas[0].chunk->size == webcam::YuyvSize(kW, kH);
    pw_stream_queue_buffer(stream_, b);
    if (!whole) return;
    std::lock_guard lock(mu_);
    frames_++;
    if (sent_ != Clock::time_point{}) {
      latency_us_.push_back(std::chrono::duration<double, std::micro>(now - sent_).count());
      sent_ = {};
    }
    cv_.notify_all();
  }

  pw_thread_loop* loop_ = nullptr;
  pw_stream* stream_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t frames_ = 0;
  std::vector<double> latency_us_;
  Clock::time_point sent_{};
};

void BM_PipeWireFrame(benchmark::State& state) {
  std::atomic<bool> reading{false};
  auto wr = webcam::PipeWireWriter::Open(kW, kH, [&](bool on) { reading.store(on); });
  if (!wr.ok()) return state.SkipWithError(wr.error().text().c_str());
  Reader reader;
  Pattern picture;
  // Linked and streaming once a frame gets through.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (reader.Frames() == 0 && Clock::now() < deadline) {
    (void)(*wr)->Put(picture);
    reader.WaitFrames(1, std::chrono::milliseconds(50));
  }
  if (reader.Frames() == 0) return state.SkipWithError("the reader got no frame");
  reader.TakeLatencies();
  for (auto _ : state) {
    const uint64_t before = reader.Frames();
    reader.Sending();
    if (auto st = (*wr)->Put(picture); !st.ok()) return state.SkipWithError(st.error().text().c_str());
    if (!reader.WaitFrames(before + 1, std::chrono::seconds(5))) {
      return state.SkipWithError("a frame did not arrive");
    }
  }
  state.counters["latency_us_median"] = Median(reader.TakeLatencies());
}
BENCHMARK(BM_PipeWireFrame)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace
