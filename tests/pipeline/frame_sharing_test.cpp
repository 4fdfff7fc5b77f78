// One decoded frame shared by two sinks without a copy: the webcam output holds a frame while
// the window goes on drawing newer ones from the same decoder. The webcam's buffer must never be
// handed out again (and so written over) while it holds it. Real decoder, real webcam output on
// the FUSE fake device (its write stalled, so the webcam keeps the frame it has waiting), real
// window on SDL's offscreen driver.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <set>
#include <vector>

#include "decode/decoder.h"
#include "support/fakev4l2.h"
#include "support/jpeg.h"
#include "viewer/viewer.h"
#include "webcam/output.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

TEST(FrameSharing, ABufferTheWebcamHoldsIsNotReusedWhileTheWindowDrawsOthers) {
  setenv("SDL_VIDEODRIVER", "offscreen", 1);
  setenv("SDL_RENDER_DRIVER", "software", 1);
  testing::FakeV4l2Options fo;
  fo.stall_after_frames = 1;
  auto fake = testing::FakeV4l2::Start(fo);
  ASSERT_TRUE(fake.ok()) << fake.error().text();
  media::WebcamCounters counters;
  webcam::OutputOptions o;
  o.device = (*fake)->Path();
  o.idle_after = 1h;  // frames only
  o.counters = &counters;
  webcam::Output cam(o);
  viewer::Viewer view(viewer::ViewerOptions{}, nullptr);
  ASSERT_TRUE(view.Open());
  auto dec = decode::Decoder::Create();
  ASSERT_TRUE(dec.ok());

  // Two frames for the webcam: the first is written, the second is taken by the webcam thread
  // and stalls in the device; a third waits in its slot, held by the webcam alone.
  const auto jpeg = testing::EncodeTestPattern(64, 48);
  for (int i = 0; i < 2; ++i) {
    auto f = (*dec)->Decode(jpeg, 0);
    ASSERT_TRUE(f.ok());
    cam.Push(*f);
    if (i == 0) {
      ASSERT_TRUE((*fake)->WaitFrames(1, 10s));
    }
  }
  ASSERT_TRUE((*fake)->WaitStalled(10s));
  const media::PixelBuffer* held = nullptr;
  std::weak_ptr<const media::PixelBuffer> watch;
  {
    auto f = (*dec)->Decode(jpeg, 1);
    ASSERT_TRUE(f.ok());
    held = f->buffer.get();
    watch = f->buffer;
    cam.Push(*f);
    view.SetFrame(&*f);
    ASSERT_TRUE(view.Step());
  }
  // The window moves on: frame after frame decoded, shown and let go.
  std::set<const media::PixelBuffer*> used;
  for (int i = 2; i < 8; ++i) {
    auto f = (*dec)->Decode(jpeg, i);
    ASSERT_TRUE(f.ok());
    used.insert(f->buffer.get());
    view.SetFrame(&*f);
    auto stepped = view.Step();
    ASSERT_TRUE(stepped && *stepped);
  }
  EXPECT_EQ(used.count(held), 0u) << "the webcam's buffer was handed out again";
  EXPECT_LE(used.size(), 3u) << "the window's buffers go round";
  EXPECT_FALSE(watch.expired()) << "the webcam still holds its frame";
  EXPECT_EQ(counters.written.Load(), 1u);
  cam.Close();
  EXPECT_TRUE(watch.expired()) << "Close lets go of it";
  view.Shutdown();
}

}  // namespace
}  // namespace corvane
