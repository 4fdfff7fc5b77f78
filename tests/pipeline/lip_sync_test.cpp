// Lip sync through a real stream: a sender on loopback that turns its picture white and clicks in
// the same instant, twice a second; the speakers on a private sound server (PulseAudio, or
// pipewire-pulse when CORVANE_SOUND_SERVER is "pipewire"), whose monitor is recorded with the
// time each click came out; and a window stand-in that notes when the pipeline hands it the
// first white picture of each flash. With sound on, flash and click meet (median within 20 ms);
// with low latency the flash comes first; an offset of 100 ms moves the flash 100 ms later.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/stream_audio.h"
#include "decode/pool.h"
#include "media/av_sync.h"
#include "pipeline/stream.h"
#include "support/jpeg.h"
#include "support/loopback_server.h"
#include "support/packets.h"
#include "support/click_recorder.h"
#include "support/pulse.h"

namespace corvane::pipeline {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using corvane::testing::LoopbackServer;

// The window: takes pictures beside the sound, and notes when each flash was handed over.
struct FlashWatcher : media::FrameSink {
  base::Status Open(const media::Session&) override { return base::Ok(); }
  void Push(const media::Frame& f) override {
    const bool white = !f.pix.empty() && f.pix[f.pix.size() / 2] > 200;
    if (white && !was_white_) {
      std::lock_guard lock(mu);
      flashes.push_back(Clock::now());
    }
    was_white_ = white;
  }
  void Close() override {}
  media::FrameNeed Need() const override {
    media::FrameNeed need;
    need.with_sound = true;
    return need;
  }
  std::mutex mu;
  std::vector<Clock::time_point> flashes;  // guarded by mu

 private:
  bool was_white_ = false;  // the consumer's task only
};

std::vector<uint8_t> Solid(uint8_t v) {
  return corvane::testing::EncodeJpeg(std::vector<uint8_t>(64 * 64 * 4, v), 64, 64);
}

std::vector<uint8_t> Block(int16_t level) {
  std::vector<uint8_t> pcm(480 * 4);
  for (size_t i = 0; i < pcm.size(); i += 2) {
    pcm[i] = static_cast<uint8_t>(static_cast<uint16_t>(level) & 0xff);
    pcm[i + 1] = static_cast<uint8_t>(static_cast<uint16_t>(level) >> 8);
  }
  return pcm;
}

class LipSync : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char dir[] = "/tmp/corvane-lip-sync.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    server_ = new corvane::testing::SoundServer(corvane::testing::SoundServerFromEnv(), dir);
    ASSERT_TRUE(server_->Start()) << server_->Error();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // Flash minus click, in milliseconds, for each of 10 flashes that found their click.
  std::vector<double> Run(const media::AvSync& sync) {
    auto pool = decode::DecodePool::Create();
    EXPECT_TRUE(pool.ok());
    if (!pool.ok()) return {};
    corvane::testing::ClickRecorder rec(std::string(server_->kSinkName) + ".monitor");
    EXPECT_TRUE(rec.ok());
    const std::vector<uint8_t> black = Solid(0), white = Solid(255);
    const std::vector<uint8_t> quiet = Block(0), loud = Block(20000);
    // 10 ms a tick: an audio block each tick, a picture every third, a flash and a click
    // together every 50th.
    LoopbackServer sender([&](base::UniqueFd c, std::stop_token st) {
      auto next = Clock::now();
      for (int tick = 0; !st.stop_requested(); ++tick) {
        const bool flash = tick % 50 == 49 && tick > 150;
        if (flash || tick % 3 == 0) {
          if (!corvane::testing::SendAll(c.get(),
                                         corvane::testing::VideoPacket(flash ? white : black))) {
            return;
          }
        }
        if (!corvane::testing::SendAll(c.get(),
                                       corvane::testing::AudioPacket(flash ? loud : quiet, 2))) {
          return;
        }
        next += 10ms;
        std::this_thread::sleep_until(next);
      }
    });
    audio::StreamAudio audio(nullptr, nullptr);
    FlashWatcher window;
    Outputs outputs;
    outputs.frames.push_back(&window);
    outputs.audio.push_back(&audio);
    config::Config cfg = config::Default();
    cfg.audio = true;
    media::Sender at;
    at.name = "A";
    at.address = "127.0.0.1";
    at.port = sender.port();
    auto s = std::make_unique<Stream>(at, cfg, pool->get(), outputs,
                                      StreamOptions{.av_sync = &sync});
    s->Start();
    // 1.5 s to settle, then 10 flashes; a slow machine gets a little more.
    const auto end = Clock::now() + 15s;
    while (Clock::now() < end) {
      {
        std::lock_guard lock(window.mu);
        if (window.flashes.size() >= 11 && rec.Clicks().size() >= 11) break;
      }
      std::this_thread::sleep_for(50ms);
    }
    s->Close();
    std::vector<Clock::time_point> flashes;
    {
      std::lock_guard lock(window.mu);
      flashes = window.flashes;
    }
    std::vector<double> diffs;
    for (Clock::time_point click : rec.Clicks()) {
      auto nearest = std::min_element(flashes.begin(), flashes.end(), [&](auto a, auto b) {
        return std::chrono::abs(a - click) < std::chrono::abs(b - click);
      });
      if (nearest == flashes.end() || std::chrono::abs(*nearest - click) > 250ms) continue;
      diffs.push_back(std::chrono::duration<double, std::milli>(*nearest - click).count());
    }
    return diffs;
  }

  static double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
  }

  static inline corvane::testing::SoundServer* server_ = nullptr;
};

TEST_F(LipSync, FlashAndClickMeetUnlessLowLatencyOrShifted) {
  const std::vector<double> synced = Run(media::AvSync(0, false));
  ASSERT_GE(synced.size(), 8u) << "flashes that found their click";
  const double median = Median(synced);
  EXPECT_NEAR(median, 0, 20) << "flash minus click, ms";

  const std::vector<double> low = Run(media::AvSync(0, true));
  ASSERT_GE(low.size(), 8u);
  EXPECT_LT(Median(low), -5) << "with low latency the flash comes first";

  const std::vector<double> later = Run(media::AvSync(100, false));
  ASSERT_GE(later.size(), 8u);
  EXPECT_NEAR(Median(later) - median, 100, 15) << "an offset of 100 ms";
  std::printf("flash minus click, median of %zu: %.1f ms; low latency %.1f ms; offset 100: %.1f ms\n",
              synced.size(), median, Median(low), Median(later));
}

}  // namespace
}  // namespace corvane::pipeline
