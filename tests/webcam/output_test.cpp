#include "webcam/output.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <unistd.h>
#include <string>
#include <vector>

#include "support/fakev4l2.h"
#include "support/log_capture.h"
#include "media/frame_pool.h"
#include "media/scale.h"
#include "webcam/camera.h"

namespace corvane::webcam {
namespace {

using namespace std::chrono_literals;
using testing::FakeV4l2;
using testing::FakeV4l2Options;
using testing::LogCapture;
using Clock = std::chrono::steady_clock;

std::unique_ptr<FakeV4l2> MustFake(FakeV4l2Options opts = {}, std::string dir = "") {
  auto f = FakeV4l2::Start(std::move(opts), std::move(dir));
  EXPECT_TRUE(f.ok()) << f.error().text();
  return f.ok() ? std::move(f).value() : nullptr;
}

std::vector<uint8_t> Flat(int64_t w, int64_t h, uint8_t b, uint8_t g, uint8_t r) {
  std::vector<uint8_t> v(size_t(w * h * 4));
  for (size_t i = 0; i < v.size(); i += 4) {
    v[i] = b;
    v[i + 1] = g;
    v[i + 2] = r;
    v[i + 3] = 0xFF;
  }
  return v;
}

// Reads a YUYV frame of an even width w.
struct Yuyv {
  std::vector<uint8_t> bytes;
  int64_t w;
  uint8_t Y(int64_t x, int64_t y) const { return bytes[size_t(y * w * 2 + x * 2)]; }
  uint8_t U(int64_t x, int64_t y) const { return bytes[size_t(y * w * 2 + (x & ~1) * 2 + 1)]; }
  uint8_t V(int64_t x, int64_t y) const { return bytes[size_t(y * w * 2 + (x & ~1) * 2 + 3)]; }
  // Distinct luma levels in a box: a flat frame has one, text many.
  size_t Levels(int64_t x0, int64_t y0, int64_t x1, int64_t y1) const {
    bool seen[256] = {};
    size_t n = 0;
    for (int64_t y = y0; y < y1; y++) {
      for (int64_t x = x0; x < x1; x++) n += !std::exchange(seen[Y(x, y)], true);
    }
    return n;
  }
};

OutputOptions Fast(const FakeV4l2& fake) {
  OutputOptions o;
  o.device = fake.Path();
  o.idle_after = 150ms;
  o.placeholder_period = 30ms;
  return o;
}

// With a fixed size the camera is there before any stream: opened at once, showing the
// placeholder with the sender it waits for.
TEST(Output, FixedSizeOpensAtOnceWithThePlaceholder) {
  auto fake = MustFake();
  ASSERT_TRUE(fake);
  LogCapture logs;
  OutputOptions o = Fast(*fake);
  o.width = 320;
  o.height = 240;
  media::WebcamCounters counters;
  o.counters = &counters;
  Output out(o);
  out.SetWaitingFor("Kitchen");
  ASSERT_TRUE(fake->WaitFrames(3, 5s));
  auto fmt = fake->LastFormat();
  ASSERT_TRUE(fmt.has_value());
  EXPECT_EQ(fmt->fmt.pix.width, 320u);
  EXPECT_EQ(fmt->fmt.pix.height, 240u);
  EXPECT_EQ(logs.Count("corvane: webcam " + fake->Path() + " opened at 320x240"), 1u);
  EXPECT_EQ(counters.state.Load(), int64_t(media::WebcamState::kOpen));

  const Yuyv ph{fake->LastWrite(), 320};
  EXPECT_GT(ph.Levels(40, 100, 280, 140), 10u) << "no text in the middle";
  EXPECT_EQ(ph.Y(10, 230), 0x30) << "the no-signal bar";
  EXPECT_EQ(ph.Y(2, 2), 0);
  EXPECT_EQ(counters.written.Load(), 0u) << "placeholders are not stream frames";
  out.Close();
  EXPECT_EQ(counters.state.Load(), int64_t(media::WebcamState::kOff));
  EXPECT_TRUE(fake->WaitAllClosed(10s));
}

// A frame in YUV planes (4:2:0, flat) as the decoder makes it for the webcam.
media::Frame YuvFrame(media::FramePool& pool, int64_t w, int64_t h, uint8_t y, uint8_t u,
                      uint8_t v) {
  const int64_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  const size_t ys = size_t(w * h), cs = size_t(cw * ch);
  std::shared_ptr<media::PixelBuffer> buf = pool.Acquire(ys + 2 * cs + media::PlaneScaler::kPad);
  std::memset(buf->data(), y, ys);
  std::memset(buf->data() + ys, u, cs);
  std::memset(buf->data() + ys + cs, v, cs);
  media::Frame f;
  f.width = w;
  f.height = h;
  f.yuv = media::YuvPlanes{.y = {buf->data(), ys},
                           .u = {buf->data() + ys, cs},
                           .v = {buf->data() + ys + cs, cs},
                           .y_stride = w,
                           .uv_stride = cw,
                           .chroma_half_height = true};
  f.buffer = std::move(buf);
  return f;
}

// Frames in YUV planes are fitted and packed to YUYV with no RGB on the way: one of another size
// scaled into the camera's format, one of its size packed as it is.
TEST(Output, YuvPlanesAreFittedAndPackedWithoutRgb) {
  // The frames the device got that are not the placeholder (whose corner is black).
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<uint8_t>> pictures;
  FakeV4l2Options fo;
  fo.on_frame = [&](std::span<const uint8_t> yuyv) {
    if (yuyv.empty() || yuyv[0] == 0) return;
    std::lock_guard lock(mu);
    pictures.emplace_back(yuyv.begin(), yuyv.end());
    cv.notify_all();
  };
  auto fake = MustFake(fo);
  ASSERT_TRUE(fake);
  OutputOptions o = Fast(*fake);
  o.width = 320;
  o.height = 240;
  Output out(o);
  ASSERT_TRUE(fake->WaitFrames(1, 10s)) << "the placeholder, once the camera is open";
  media::FramePool pool;
  std::unique_lock lock(mu);
  // One at a time: a frame pushed before the last one was taken would replace it.
  out.Push(YuvFrame(pool, 160, 120, 50, 60, 70));
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return pictures.size() >= 1; }));
  out.Push(YuvFrame(pool, 320, 240, 100, 90, 200));
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return pictures.size() >= 2; }));
  // The small frame has the camera's aspect ratio, so it fills the picture; flat, it stays
  // exactly flat through the scaler.
  const Yuyv small{pictures[0], 320}, full{pictures[1], 320};
  for (auto [x, y] : {std::pair{0, 0}, std::pair{319, 239}, std::pair{160, 120}}) {
    EXPECT_EQ(small.Y(x, y), 50);
    EXPECT_EQ(small.U(x, y), 60);
    EXPECT_EQ(small.V(x, y), 70);
    EXPECT_EQ(full.Y(x, y), 100);
    EXPECT_EQ(full.U(x, y), 90);
    EXPECT_EQ(full.V(x, y), 200);
  }
  lock.unlock();
  out.Close();
}

// The first frame fixes the format; later frames of other sizes are fitted into it. When frames
// stop, the placeholder follows; when they come back, so does the picture.
TEST(Output, OneFormatForEverySizeThenPlaceholderThenResume) {
  auto fake = MustFake();
  ASSERT_TRUE(fake);
  LogCapture logs;
  // Long enough that a test thread held up on a loaded machine still reads a stream frame
  // before the placeholder replaces it.
  OutputOptions o = Fast(*fake);
  o.idle_after = 1s;
  Output out(o);
  const auto red = Flat(160, 90, 0, 0, 0xFF);
  out.Push(red, 160, 90);
  ASSERT_TRUE(fake->WaitFrames(1, 5s));
  Yuyv f{fake->LastWrite(), 160};
  EXPECT_EQ(f.Y(80, 45), 76);
  EXPECT_EQ(f.V(80, 45), 255);

  // Portrait: 90x160 fits as 51x90 (rounded) at x = 54.
  const auto blue = Flat(90, 160, 0xFF, 0, 0);
  const uint64_t before = fake->Frames();
  out.Push(blue, 90, 160);
  ASSERT_TRUE(fake->WaitFrames(before + 1, 5s));
  f = {fake->LastWrite(), 160};
  ASSERT_EQ(f.bytes.size(), size_t(160 * 90 * 2));
  EXPECT_EQ(f.Y(20, 45), 0) << "left bar";
  EXPECT_EQ(f.U(20, 45), 128);
  EXPECT_NEAR(f.Y(80, 45), 29, 2) << "centre";
  EXPECT_NEAR(f.U(80, 45), 255, 3);
  EXPECT_EQ(f.Y(140, 45), 0) << "right bar";
  auto fmt = fake->LastFormat();
  EXPECT_EQ(fmt->fmt.pix.width, 160u);
  EXPECT_EQ(fake->Opens(), 1u);

  // Frames stop: placeholders, with text, until the next frame.
  ASSERT_TRUE(fake->WaitFrames(fake->Frames() + 3, 5s));
  Yuyv ph{fake->LastWrite(), 160};
  EXPECT_GT(ph.Levels(10, 30, 150, 60), 5u);
  // The next frame brings the picture back. Placeholders written while the push was still being
  // fitted may come first; how many depends on how long a loaded machine holds this thread up,
  // so only the time to the picture is bounded.
  uint64_t seen = fake->Frames();
  out.Push(red, 160, 90);
  const auto deadline = Clock::now() + 5s;
  for (;;) {
    ASSERT_TRUE(fake->WaitFrames(seen + 1, 5s));
    seen = fake->Frames();
    f = {fake->LastWrite(), 160};
    if (f.Y(80, 45) == 76 && f.Levels(0, 0, 160, 90) == 1u) break;  // all of it red
    ASSERT_LT(Clock::now(), deadline) << "the picture did not come back";
  }
  EXPECT_EQ(f.Y(5, 5), 76);
  EXPECT_EQ(logs.Count("webcam write"), 0u);
  EXPECT_EQ(logs.Count("opened at"), 1u);
}

// A device slower than the stream: Push never waits for it, the frames it could not take are
// counted as skipped, and Close gets the thread back from a write the device holds.
TEST(Output, StalledDeviceSkipsFramesAndClosesPromptly) {
  FakeV4l2Options fo;
  fo.stall_after_frames = 1;
  auto fake = MustFake(fo);
  ASSERT_TRUE(fake);
  media::WebcamCounters counters;
  OutputOptions o = Fast(*fake);
  o.idle_after = 1h;  // frames only
  o.counters = &counters;
  Output out(o);
  const auto pix = Flat(64, 48, 1, 2, 3);
  out.Push(pix, 64, 48);
  ASSERT_TRUE(fake->WaitFrames(1, 5s));
  out.Push(pix, 64, 48);
  ASSERT_TRUE(fake->WaitStalled(5s));
  const auto t0 = Clock::now();
  for (int i = 0; i < 8; i++) out.Push(pix, 64, 48);
  // The device holds the write for ever: any bound shows Push did not wait; this one leaves
  // room for a loaded machine under a sanitizer.
  EXPECT_LT(Clock::now() - t0, 5s) << "Push waited for the device";
  EXPECT_EQ(counters.skipped.Load(), 7u);
  EXPECT_EQ(counters.written.Load(), 1u);

  const auto t1 = Clock::now();
  out.Close();
  EXPECT_LT(Clock::now() - t1, 5s);
  EXPECT_EQ(fake->Interrupted(), 1u);
  EXPECT_TRUE(fake->WaitAllClosed(10s));
}

TEST(Output, OpenFailureIsLoggedOnceWithWhatToDo) {
  auto fake = MustFake();
  ASSERT_TRUE(fake);
  LogCapture logs;
  media::WebcamCounters counters;
  OutputOptions o = Fast(*fake);
  o.device = fake->Path() + "-missing";
  o.counters = &counters;
  Output out(o);
  const auto pix = Flat(64, 48, 1, 2, 3);
  out.Push(pix, 64, 48);
  ASSERT_TRUE(logs.WaitFor("corvane: webcam open: open " + o.device +
                               ": No such file or directory; run corvane doctor; the webcam "
                               "starts as soon as the device is there",
                           5s));
  for (int i = 0; i < 20; i++) out.Push(pix, 64, 48);
  EXPECT_TRUE(out.Failed());
  out.Close();
  EXPECT_EQ(logs.Count("webcam"), 1u);
  EXPECT_EQ(counters.state.Load(), int64_t(media::WebcamState::kFailed));
}

// The device is not there when the camera starts, appears later (a module loaded after
// corvane started), goes away mid-stream and comes back: each time it is opened again by
// itself, and the statistics say what happened.
TEST(Output, ADeviceThatAppearsGoesAndReturnsIsReopened) {
  char tmpl[] = "/tmp/corvane-hotplug.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  LogCapture logs;
  media::WebcamCounters counters;
  OutputOptions o;
  o.device = dir + "/video0";
  o.idle_after = 150ms;
  o.placeholder_period = 30ms;
  o.width = 64;
  o.height = 48;
  o.counters = &counters;
  Output out(o);
  ASSERT_TRUE(logs.WaitFor("corvane: webcam open: open " + o.device, 5s));
  EXPECT_EQ(counters.state.Load(), int64_t(media::WebcamState::kFailed));

  auto fake = MustFake({}, dir);
  ASSERT_TRUE(fake);
  ASSERT_TRUE(fake->WaitFrames(3, 10s)) << "not opened once the device appeared";
  EXPECT_EQ(counters.state.Load(), int64_t(media::WebcamState::kOpen));

  fake.reset();  // unmounted under the open device
  ASSERT_TRUE(logs.WaitFor("corvane: webcam " + o.device + " gone (", 10s));
  EXPECT_EQ(counters.state.Load(), int64_t(media::WebcamState::kGone));

  fake = MustFake({}, dir);
  ASSERT_TRUE(fake);
  ASSERT_TRUE(fake->WaitFrames(3, 10s)) << "not opened again once the device came back";
  EXPECT_EQ(counters.state.Load(), int64_t(media::WebcamState::kOpen));
  out.Close();
  fake.reset();
  rmdir(dir.c_str());
}

// A device that refuses every write: one line, then a summary per period with the count.
TEST(Output, RepeatedWriteErrorsAreSummarised) {
  FakeV4l2Options fo;
  fo.write_errno = EIO;
  auto fake = MustFake(fo);
  ASSERT_TRUE(fake);
  LogCapture logs;
  OutputOptions o = Fast(*fake);
  o.width = 64;
  o.height = 48;
  o.placeholder_period = 5ms;  // a placeholder write fails every 5 ms
  o.error_log_period = 300ms;
  Output out(o);
  const std::string line =
      "corvane: webcam write: write " + fake->Path() + ": " + std::strerror(EIO);
  ASSERT_TRUE(logs.WaitFor(line, 5s));
  const auto t0 = Clock::now();
  ASSERT_TRUE(logs.WaitFor(line, 5s, 2));
  EXPECT_GE(Clock::now() - t0, 250ms);
  out.Close();
  // One summary per period at most however long a loaded machine took to get here; a line
  // per failed write would be one every 5 ms.
  const auto periods = (Clock::now() - t0) / o.error_log_period;
  const auto lines = logs.Lines();
  size_t writes = 0;
  for (const auto& l : lines) {
    if (l.find("webcam write") == std::string::npos) continue;
    if (writes++ == 0) {
      EXPECT_EQ(l, line);
    } else {
      EXPECT_TRUE(l.starts_with(line + " (")) << l;
      EXPECT_TRUE(l.ends_with(" suppressed)")) << l;
      EXPECT_EQ(l.find("(0 suppressed)"), std::string::npos) << l;
    }
  }
  EXPECT_LE(writes, 2u + static_cast<size_t>(periods));
}

// The camera stays open across streams of the webcam modes and follows a change of device; a
// stream in another mode closes it.
TEST(Camera, OutlivesStreamsUntilTheModeOrDeviceChanges) {
  auto fake = MustFake();
  auto other = MustFake();
  ASSERT_TRUE(fake && other);
  OutputOptions o = Fast(*fake);
  o.width = 64;
  o.height = 48;
  Camera cam(o);
  cam.Use(true, fake->Path(), "Kitchen");
  ASSERT_TRUE(fake->WaitFrames(1, 5s));
  cam.Use(true, fake->Path(), "Garden");  // the next stream
  const auto pix = Flat(64, 48, 0, 0, 0xFF);
  cam.Push(pix, 64, 48);
  ASSERT_TRUE(fake->WaitFrames(fake->Frames() + 2, 5s));
  EXPECT_EQ(fake->Opens(), 1u);

  cam.Use(true, other->Path(), "Garden");
  EXPECT_TRUE(fake->WaitAllClosed(10s));
  ASSERT_TRUE(other->WaitFrames(1, 5s));
  cam.Use(false, other->Path(), "Garden");
  EXPECT_TRUE(other->WaitAllClosed(10s));
  const uint64_t frames = other->Frames();
  cam.Push(pix, 64, 48);  // no webcam mode: dropped
  EXPECT_EQ(other->Frames(), frames);
  EXPECT_EQ(other->Opens(), 1u);
}

}  // namespace
}  // namespace corvane::webcam
