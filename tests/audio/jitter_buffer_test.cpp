// The playout buffer on a simulated time line: a sender's 10 ms blocks arrive on its own clock
// (skewed, late, in bursts), a sound card pulls 5 ms at a time on the nominal one, and nothing
// waits for real time.
#include "audio/jitter_buffer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <vector>

namespace corvane::audio {
namespace {

using namespace std::chrono_literals;
using std::chrono::microseconds;

constexpr int kBlock = 480;  // 10 ms
constexpr int kPull = 240;   // 5 ms

struct Timeline {
  JitterBuffer buffer;
  BufferClock::time_point t0 = BufferClock::time_point() + 1h;
  std::vector<int16_t> played;  // left channel of everything pulled
  double phase = 0;

  // A 1 kHz tone at the sender's nominal 48 kHz.
  std::vector<int16_t> NextBlock() {
    std::vector<int16_t> b(kBlock * 2);
    for (int i = 0; i < kBlock; ++i) {
      const auto v = static_cast<int16_t>(12000 * std::sin(phase));
      phase += 2 * M_PI * 1000 / 48000;
      b[2 * i] = b[2 * i + 1] = v;
    }
    return b;
  }

  // Runs for `length` of card time. The sender's n-th block is sent at n * 10 ms / (1 + ppm)
  // and arrives `late(n)` after that; the card pulls every 5 ms. Calls `each_second` once a
  // simulated second.
  void For(std::chrono::seconds length, double ppm, const std::function<microseconds(int)>& late,
           const std::function<void(int)>& each_second = nullptr) {
    const double speed = 1 + ppm / 1e6;
    int sent = 0;
    const int pulls = static_cast<int>(length / 5ms);
    std::vector<int16_t> out(kPull * 2);
    for (int p = 0; p < pulls; ++p) {
      const auto now = t0 + p * 5ms;
      for (;;) {
        const auto send = t0 + microseconds(static_cast<int64_t>(sent * 10000 / speed));
        const auto arrival = send + late(sent);
        if (arrival > now) break;
        buffer.Push(NextBlock(), arrival);
        ++sent;
      }
      buffer.Pull(out, now);
      for (int i = 0; i < kPull; ++i) played.push_back(out[2 * i]);
      if (each_second && (p + 1) % 200 == 0) each_second((p + 1) / 200);
    }
    t0 += length;
  }
};

microseconds OnTime(int) { return 0us; }

// The tone's frequency over the last `frames` played, from its zero crossings.
double Pitch(const std::vector<int16_t>& s, size_t frames) {
  size_t from = s.size() - frames, first = 0, last = 0, n = 0;
  for (size_t i = from + 1; i < s.size(); ++i) {
    if (s[i - 1] < 0 && s[i] >= 0) {
      if (n == 0) first = i;
      last = i;
      ++n;
    }
  }
  return n < 2 ? 0 : (n - 1) * 48000.0 / static_cast<double>(last - first);
}

// Steady arrivals: playback starts at the smallest target and stays there without a gap.
TEST(JitterBuffer, SteadyArrivalsPlayAtTheSmallestTarget) {
  Timeline r;
  r.For(5s, 0, OnTime);
  const BufferFigures f = r.buffer.Figures();
  EXPECT_TRUE(f.playing);
  EXPECT_EQ(f.underruns, 0u);
  EXPECT_NEAR(f.target_ms, kMinTarget.count() / 1000.0, 0.5);
  EXPECT_NEAR(f.fill_ms, f.target_ms, 3);
  EXPECT_NEAR(Pitch(r.played, 48000), 1000, 1);
}

// A sender's clock 0.5% fast or slow: the fill is held within a few milliseconds of its target
// after the first seconds, nothing runs dry, the correction settles on the clocks' difference and
// the pitch stays within 0.6%.
TEST(JitterBuffer, DriftIsCorrectedWithinTheBound) {
  for (double ppm : {5000.0, -5000.0, 2000.0}) {
    SCOPED_TRACE(ppm);
    Timeline r;
    r.For(5s, ppm, OnTime);
    const uint64_t underruns = r.buffer.Figures().underruns;
    double worst = 0, ppm_sum = 0;
    r.For(20s, ppm, OnTime, [&](int s) {
      const BufferFigures f = r.buffer.Figures();
      worst = std::max(worst, std::abs(f.fill_ms - f.target_ms));
      if (s > 10) ppm_sum += static_cast<double>(f.correction_ppm);
    });
    const BufferFigures f = r.buffer.Figures();
    EXPECT_LT(worst, 10);
    EXPECT_EQ(f.underruns, underruns);
    EXPECT_LE(f.underruns, 1u);
    EXPECT_NEAR(ppm_sum / 10, ppm / (1 + ppm / 1e6), 300);
    EXPECT_NEAR(Pitch(r.played, 96000), 1000, 6);
  }
}

// Blocks 50 ms late, then two at once, every second: the target grows to cover them, after which
// nothing runs dry; once arrivals are steady the target comes down again within 10 s.
TEST(JitterBuffer, TargetFollowsBurstsAndShrinksWhenArrivalsCalm) {
  Timeline r;
  auto bursts = [](int n) { return n % 100 == 50 ? 50ms : n % 100 == 51 ? 40ms : 0ms; };
  r.For(4s, 0, bursts);
  const BufferFigures adapted = r.buffer.Figures();
  EXPECT_GT(adapted.target_ms, 50);
  EXPECT_LE(adapted.target_ms, kMaxTarget.count() / 1000.0);
  r.For(10s, 0, bursts);
  EXPECT_EQ(r.buffer.Figures().underruns, adapted.underruns);
  int shrunk_after = -1;
  r.For(10s, 0, OnTime, [&](int s) {
    if (shrunk_after < 0 && r.buffer.Figures().target_ms < 15) shrunk_after = s;
  });
  EXPECT_GE(shrunk_after, 0);
  EXPECT_EQ(r.buffer.Figures().underruns, adapted.underruns);
}

// A sender that stops: the buffer runs dry once (an underrun), and when it sends again after a
// pause the pause is not taken for jitter.
TEST(JitterBuffer, APauseInSendingIsOneUnderrunNotJitter) {
  Timeline r;
  r.For(2s, 0, OnTime);
  r.For(2s, 0, [](int) { return 10s; });  // nothing arrives
  EXPECT_EQ(r.buffer.Figures().underruns, 1u);
  EXPECT_FALSE(r.buffer.Figures().playing);
  r.For(2s, 0, OnTime);  // the sender's blocks again, on a clock that starts afresh
  const BufferFigures f = r.buffer.Figures();
  EXPECT_TRUE(f.playing);
  EXPECT_LT(f.target_ms, 20);
}

// A burst of seconds is not kept as delay: what is held stays bounded.
TEST(JitterBuffer, ABurstOfSecondsIsDroppedDownToTheTarget) {
  JitterBuffer b;
  const auto t = BufferClock::time_point() + 1h;
  std::vector<int16_t> block(kBlock * 2, 1000);
  for (int i = 0; i < 300; ++i) b.Push(block, t);  // 3 s at once
  EXPECT_LE(b.Figures().held_ms, 501);
}

}  // namespace
}  // namespace corvane::audio
