// Lip sync through a real stream: a sender on loopback that turns its picture white and clicks in
// the same instant, twice a second; the speakers on a private sound server (PulseAudio, or
// pipewire-pulse when CORVANE_SOUND_SERVER is "pipewire"), whose monitor is recorded with the
// time each click came out; and a window stand-in that notes when the pipeline hands it the
// first white picture of each flash. With sound on, flash and click meet (median within 20 ms);
// with low latency the flash comes first; an offset of 100 ms moves the flash 100 ms later.
#include <gtest/gtest.h>
#include <pulse/simple.h>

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
#include "support/pulse.h"

namespace corvane::pipeline {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using corvane::testing::LoopbackServer;

// Records a source and notes when each click (a loud sample after at least 100 ms of quiet)
// left it: the time it was read, less what the recording itself still buffered.
class ClickRecorder {
 public:
  explicit ClickRecorder(const std::string& source) {
    pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 2};
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.fragsize = 5 * 48 * 4;  // 5 ms
    int err = 0;
    rec_ = pa_simple_new(nullptr, "corvane-test", PA_STREAM_RECORD, source.c_str(), "clicks",
                         &spec, nullptr, &attr, &err);
    if (rec_ == nullptr) return;
    thread_ = std::jthread([this](std::stop_token stop) {
      std::vector<int16_t> buf(60 * 2);  // 1.25 ms
      int quiet = 0;
      while (!stop.stop_requested()) {
        int e = 0;
        if (pa_simple_read(rec_, buf.data(), buf.size() * 2, &e) < 0) return;
        const auto now = Clock::now();
        for (size_t i = 0; i < buf.size(); ++i) {
          if (std::abs(static_cast<int>(buf[i])) <= 8000) {
            ++quiet;
            continue;
          }
          if (quiet >= 4800 * 2) {
            const pa_usec_t behind = pa_simple_get_latency(rec_, &e);
            const auto ahead = std::chrono::microseconds((buf.size() - i) / 2 * 1000000 / 48000);
            std::lock_guard lock(mu_);
            clicks_.push_back(now - std::chrono::microseconds(behind) - ahead);
          }
          quiet = 0;
        }
      }
    });
  }
  ~ClickRecorder() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    if (rec_ != nullptr) pa_simple_free(rec_);
  }
  bool ok() const { return rec_ != nullptr; }
  std::vector<Clock::time_point> Clicks() {
    std::lock_guard lock(mu_);
    return clicks_;
  }

 private:
  pa_simple* rec_ = nullptr;
  std::mutex mu_;
  std::vector<Clock::time_point> clicks_;  // guarded by mu_
  std::jthread thread_;
};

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
    ClickRecorder rec(std::string(server_->kSinkName) + ".monitor");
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
