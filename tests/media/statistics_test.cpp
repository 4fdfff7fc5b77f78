#include "media/statistics.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace corvane::media {
namespace {

using std::chrono::milliseconds;

// A stream of `fps` frames of `bytes` each that decode in `decode_ms` and are shown
// `latency_ms` after their read, fed in steps of `step` between samples.
struct Feed {
  Statistics* st;
  void Frames(uint64_t n, uint64_t bytes, int64_t decode_ms, int64_t latency_ms) {
    for (uint64_t i = 0; i < n; ++i) {
      st->receive.video_frames.Add();
      st->receive.video_bytes.Add(bytes);
      st->decode.decoded.Add();
      st->decode.decode_ns.Add(static_cast<uint64_t>(decode_ms) * 1'000'000);
      st->decode.decode_ns_peak.Note(decode_ms * 1'000'000);
      st->display.shown.Add();
      st->display.latency_ns.Add(static_cast<uint64_t>(latency_ms) * 1'000'000);
      st->display.latency_ns_peak.Note(latency_ms * 1'000'000);
    }
  }
};

TEST(StatsSamplerTest, FirstSampleHasTotalsButNoRates) {
  Statistics st;
  Feed{&st}.Frames(5, 1000, 3, 10);
  st.receive.dropped_queue_full.Add(2);
  StatsSampler sampler(&st);
  StatsSnapshot s = sampler.Sample(StatsClock::time_point{} + milliseconds(1000));
  EXPECT_EQ(s.sequence, 1u);
  EXPECT_EQ(s.span_s, 0);
  EXPECT_EQ(s.received, 5u);
  EXPECT_EQ(s.shown, 5u);
  EXPECT_EQ(s.dropped, 2u);
  EXPECT_EQ(s.received_per_s, 0);
  EXPECT_EQ(s.bitrate_mbit_s, 0);
}

// Samples every 500 ms; each snapshot covers the last full second once there is one.
TEST(StatsSamplerTest, RatesAndMeansCoverTheLastSecond) {
  Statistics st;
  StatsSampler sampler(&st);
  Feed feed{&st};
  auto at = [](int ms) { return StatsClock::time_point{} + milliseconds(ms); };
  sampler.Sample(at(0));
  feed.Frames(10, 50'000, 4, 20);  // 0 - 500 ms: 20 fps
  StatsSnapshot half = sampler.Sample(at(500));
  EXPECT_DOUBLE_EQ(half.span_s, 0.5);
  EXPECT_DOUBLE_EQ(half.received_per_s, 20);
  feed.Frames(10, 150'000, 8, 40);  // 500 - 1000 ms
  StatsSnapshot one = sampler.Sample(at(1000));
  EXPECT_DOUBLE_EQ(one.span_s, 1.0);
  EXPECT_DOUBLE_EQ(one.received_per_s, 20);
  EXPECT_DOUBLE_EQ(one.shown_per_s, 20);
  EXPECT_DOUBLE_EQ(one.jpeg_bytes_mean, 100'000);
  EXPECT_DOUBLE_EQ(one.bitrate_mbit_s, 2'000'000.0 * 8 / 1e6);
  EXPECT_DOUBLE_EQ(one.decode_ms_mean, 6);
  EXPECT_DOUBLE_EQ(one.decode_ms_max, 8);
  EXPECT_DOUBLE_EQ(one.latency_ms_mean, 30);
  EXPECT_DOUBLE_EQ(one.latency_ms_max, 40);

  feed.Frames(5, 10'000, 1, 5);  // 1000 - 1500 ms: 10 fps; the 8 ms peak is still in the span
  StatsSnapshot later = sampler.Sample(at(1500));
  EXPECT_DOUBLE_EQ(later.span_s, 1.0);
  EXPECT_DOUBLE_EQ(later.received_per_s, 15);
  EXPECT_DOUBLE_EQ(later.decode_ms_max, 8);
  EXPECT_DOUBLE_EQ(later.latency_ms_max, 40);

  StatsSnapshot quiet = sampler.Sample(at(2000));  // nothing since 1500: the peaks left the span
  EXPECT_DOUBLE_EQ(quiet.received_per_s, 5);
  EXPECT_DOUBLE_EQ(quiet.decode_ms_max, 1);
  StatsSnapshot idle = sampler.Sample(at(2500));
  EXPECT_EQ(idle.received_per_s, 0);
  EXPECT_EQ(idle.decode_ms_max, 0);
  EXPECT_EQ(idle.decode_ms_mean, 0);  // no decode in the span: no mean, not a division by 0
  EXPECT_EQ(idle.received, 25u);
  EXPECT_EQ(idle.sequence, 6u);
}

// Wake-ups a little early or late still give spans of about one window.
TEST(StatsSamplerTest, JitterKeepsSpansNearOneWindow) {
  Statistics st;
  StatsSampler sampler(&st);
  const int jitter_us[] = {0, 300, -200, 800, -900, 100, 0, 950, -950, 400};
  for (int i = 0; i < 10; ++i) {
    auto at =
        StatsClock::time_point{} + milliseconds(500 * i) + std::chrono::microseconds(jitter_us[i]);
    StatsSnapshot s = sampler.Sample(at);
    if (i >= 2) {
      EXPECT_GT(s.span_s, 0.99) << i;
      EXPECT_LT(s.span_s, 1.01) << i;
    }
  }
}

// A sampler that ran late covers the longer time it was away, so the rate stays right.
TEST(StatsSamplerTest, LateSampleStretchesTheSpan) {
  Statistics st;
  StatsSampler sampler(&st);
  auto at = [](int ms) { return StatsClock::time_point{} + milliseconds(ms); };
  sampler.Sample(at(0));
  sampler.Sample(at(500));
  Feed{&st}.Frames(60, 1, 1, 1);
  StatsSnapshot s = sampler.Sample(at(3500));
  EXPECT_DOUBLE_EQ(s.span_s, 3.0);
  EXPECT_DOUBLE_EQ(s.received_per_s, 20);
}

TEST(StatsSamplerTest, DropsAddUpByCauseAndTheOtherStagesReport) {
  Statistics st;
  StatsSampler sampler(&st);
  auto at = [](int ms) { return StatsClock::time_point{} + milliseconds(ms); };
  st.SetStream({"Studio (10.0.0.2:9756)", "both"});
  sampler.Sample(at(0));
  st.receive.dropped_queue_full.Add(1);
  st.decode.dropped_undecodable.Add(2);
  st.decode.dropped_stale.Add(3);
  st.display.dropped_replaced.Add(4);
  st.webcam.skipped.Add(7);  // the window still showed those: not a dropped frame
  st.webcam.written.Add(10);
  st.webcam.state.Set(static_cast<int64_t>(WebcamState::kOpen));
  st.webcam.width.Set(1280);
  st.webcam.height.Set(720);
  st.audio.on.Set(1);
  st.audio.played_blocks.Add(100);
  st.receive.audio_blocks.Add(100);
  st.audio.underruns.Add(1);
  st.audio.buffered_ms.Set(42);
  st.decode.width.Set(640);
  st.decode.height.Set(480);
  StatsSnapshot s = sampler.Sample(at(1000));
  EXPECT_EQ(s.stream.sender, "Studio (10.0.0.2:9756)");
  EXPECT_EQ(s.stream.mode, "both");
  EXPECT_EQ(s.dropped, 10u);
  EXPECT_DOUBLE_EQ(s.dropped_per_s, 10);
  EXPECT_EQ(s.dropped_queue_full, 1u);
  EXPECT_EQ(s.dropped_undecodable, 2u);
  EXPECT_EQ(s.dropped_stale, 3u);
  EXPECT_EQ(s.dropped_replaced, 4u);
  EXPECT_EQ(s.width, 640);
  EXPECT_EQ(s.height, 480);
  EXPECT_EQ(s.webcam, WebcamState::kOpen);
  EXPECT_EQ(s.webcam_written, 10u);
  EXPECT_DOUBLE_EQ(s.webcam_written_per_s, 10);
  EXPECT_EQ(s.webcam_skipped, 7u);
  EXPECT_EQ(s.webcam_width, 1280);
  EXPECT_TRUE(s.audio_on);
  EXPECT_DOUBLE_EQ(s.audio_blocks_per_s, 100);
  EXPECT_DOUBLE_EQ(s.audio_played_per_s, 100);
  EXPECT_EQ(s.audio_underruns, 1u);
  EXPECT_EQ(s.audio_buffered_ms, 42);
  st.ClearStream();
  EXPECT_EQ(sampler.Sample(at(1500)).stream.sender, "");
}

// Stages count on their own threads while the sampler reads: no count is lost, a peak noted on
// any thread reaches a sample, and the published snapshot is read whole (run under TSan too).
TEST(StatsSamplerTest, CountsFromManyThreadsAreExact) {
  Statistics st;
  StatsSampler sampler(&st);
  constexpr int kThreads = 4, kPerThread = 20000;
  int64_t peak = 0;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&st, t] {
        for (int i = 0; i < kPerThread; ++i) {
          st.receive.video_frames.Add();
          st.decode.decode_ns_peak.Note(t * kPerThread + i);
        }
      });
    }
    for (int i = 0; i < 50; ++i) {
      StatsSnapshot s = sampler.Sample(StatsClock::now());
      st.Publish(s);
      peak = std::max<int64_t>(peak, static_cast<int64_t>(st.Latest().decode_ms_max * 1e6 + 0.5));
    }
  }
  StatsSnapshot last = sampler.Sample(StatsClock::now());
  st.Publish(last);
  peak = std::max<int64_t>(peak, static_cast<int64_t>(last.decode_ms_max * 1e6 + 0.5));
  EXPECT_EQ(last.received, uint64_t{kThreads} * kPerThread);
  EXPECT_EQ(peak, kThreads * kPerThread - 1);
  EXPECT_EQ(st.LatestSequence(), last.sequence);
}

}  // namespace
}  // namespace corvane::media
