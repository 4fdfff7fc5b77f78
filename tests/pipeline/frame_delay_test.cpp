// How long a picture for the window waits for its sound, and the line of pictures that wait.
#include "pipeline/frame_delay.h"

#include <gtest/gtest.h>

#include "media/av_sync.h"

namespace corvane::pipeline {
namespace {

using namespace std::chrono_literals;
using std::chrono::microseconds;

TEST(AvSync, VideoDelayFollowsTheSoundWithinItsBounds) {
  struct Case {
    int64_t offset_ms;
    bool low_latency;
    microseconds latency, want;
  } cases[] = {
      {0, false, 42ms, 42ms},      // the sound's latency
      {0, false, 0ms, 0ms},        // no sound plays: nothing changes
      {100, false, 0ms, 0ms},      // nor with an offset
      {100, false, 42ms, 142ms},   // shifted by hand
      {-100, false, 42ms, 0ms},    // never below zero
      {0, false, 900ms, 300ms},    // capped
      {0, true, 42ms, 0ms},        // low latency: at once
  };
  for (const Case& c : cases) {
    media::AvSync sync(c.offset_ms, c.low_latency);
    EXPECT_EQ(sync.VideoDelay(c.latency), c.want) << c.offset_ms << " " << c.latency.count();
  }
  media::AvSync sync;
  EXPECT_EQ(sync.Shift(10), 10);
  EXPECT_EQ(sync.Shift(-30), -20);
  EXPECT_EQ(sync.Shift(5000), media::kMaxAvOffsetMs);
}

media::Frame Picture(uint64_t ts) {
  media::Frame f;
  f.timestamp = ts;
  return f;
}

// Frames come out when due, the newest of those due at once, never before an earlier one; the
// line is bounded.
TEST(FrameDelay, ReleasesTheNewestDueFrameInOrder) {
  FrameDelay d;
  const auto t = FrameDelay::Clock::time_point() + 1h;
  size_t passed = 0;
  EXPECT_EQ(d.NextDue(), FrameDelay::Clock::time_point::max());
  d.Hold(Picture(1), t + 10ms);
  d.Hold(Picture(2), t + 20ms);
  d.Hold(Picture(3), t + 5ms);  // a shorter delay: still after frame 2
  EXPECT_EQ(d.NextDue(), t + 10ms);
  EXPECT_FALSE(d.TakeDue(t + 9ms, &passed));
  auto f = d.TakeDue(t + 10ms, &passed);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->timestamp, 1u);
  f = d.TakeDue(t + 30ms, &passed);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->timestamp, 3u);
  EXPECT_EQ(passed, 1u);
  EXPECT_TRUE(d.Empty());
  size_t dropped = 0;
  for (uint64_t i = 0; i < kMaxHeldFrames + 3; ++i) dropped += d.Hold(Picture(i), t + 1s);
  EXPECT_EQ(dropped, 3u);
}

}  // namespace
}  // namespace corvane::pipeline
