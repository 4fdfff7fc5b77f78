// The stream pipeline and the controller with real receivers on loopback TCP, the real decoder,
// and a frame callback standing in for the window.
#include "pipeline/stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

#include "audio/stream_audio.h"
#include "base/signal.h"
#include "pipeline/controller.h"
#include "support/eventually.h"
#include "support/hostile_jpeg.h"
#include "support/jpeg.h"
#include "support/log_capture.h"
#include "support/pulse.h"
#include "support/loopback_server.h"
#include "support/packets.h"
#include "support/sanitizers.h"
#include "webcam/camera.h"
#include "webcam/sink.h"

namespace corvane::pipeline {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackServer;

media::Sender At(const std::string& name, int port) {
  media::Sender s;
  s.name = name;
  s.address = "127.0.0.1";
  s.port = port;
  return s;
}

// Counts the frames the "window" was given, and their sizes, and keeps the last one's
// received JPEG and read time.
struct FrameCounter : media::FrameSink {
  std::atomic<int> frames{0};
  std::atomic<int64_t> w{0}, h{0};
  std::mutex mu;
  std::shared_ptr<const base::Bytes> jpeg;         // guarded by mu
  std::chrono::steady_clock::time_point read_end;  // guarded by mu
  base::Status Open(const media::Session&) override { return base::Ok(); }
  void Push(const media::Frame& f) override {
    w = f.width;
    h = f.height;
    {
      std::lock_guard lock(mu);
      jpeg = f.jpeg;
      read_end = f.read_end;
    }
    ++frames;
  }
  void Close() override {}
  bool WaitFor(int n, std::chrono::milliseconds t = 10s) {
    auto end = std::chrono::steady_clock::now() + t;
    while (frames < n && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    return frames >= n;
  }
};

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = decode::DecodePool::Create();
    ASSERT_TRUE(d.ok());
    dec_ = std::move(*d);
  }
  // The real webcam and audio outputs, with display standing in for the window (may be null).
  Outputs RealOutputs(media::FrameSink* display) {
    Outputs o;
    o.frames.push_back(&webcam_);
    if (display != nullptr) o.frames.push_back(display);
    o.audio.push_back(&audio_);
    return o;
  }

  std::unique_ptr<decode::DecodePool> dec_;
  corvane::testing::LogCapture logs_;
  webcam::Camera camera_{webcam::OutputOptions{}};  // outlives every stream of a test
  webcam::Sink webcam_{&camera_};
  audio::StreamAudio audio_{nullptr, nullptr};
  media::Statistics stats_;
  StreamOptions fast_{.stats_period = 500ms, .stats = &stats_};
};

// Frames sent at a pace the consumer keeps up with are all decoded, shown and counted; a quiet
// sender then still gets a statistics line, with 0 frames and the last size.
TEST_F(StreamTest, StatisticsCountShownFramesThenZeroWhenQuiet) {
  const auto jpeg = corvane::testing::EncodeTestPattern(320, 240);
  FrameCounter shown;
  // Each frame once the last one was shown: a frame that queued behind another would be passed
  // over for the newer one.
  LoopbackServer sender([&](base::UniqueFd c, std::stop_token st) {
    for (int i = 0; i < 6; ++i) {
      corvane::testing::SendAll(c.get(), corvane::testing::VideoPacket(jpeg, i));
      if (!shown.WaitFor(i + 1)) return;
    }
    corvane::testing::Hold(st);
  });
  config::Config cfg = config::Default();
  auto s =
      std::make_unique<Stream>(At("A", sender.port()), cfg, dec_.get(), RealOutputs(&shown), fast_);
  const auto started = std::chrono::steady_clock::now();
  s->Start();
  ASSERT_TRUE(shown.WaitFor(6));
  // Said once, after the first frame came through.
  EXPECT_EQ(logs_.Count("corvane: streaming from A (127.0.0.1:" + std::to_string(sender.port()) +
                        ") (mode display)"),
            1u);
  EXPECT_EQ(stats_.Stream().sender, "A (127.0.0.1:" + std::to_string(sender.port()) + ")");
  EXPECT_EQ(stats_.Stream().mode, "display");
  ASSERT_TRUE(logs_.WaitFor("(0 frames/5s)", 5s));
  s->Close();
  EXPECT_EQ(stats_.Stream().sender, "") << "a closed stream leaves no sender behind";
  // The figures, counted where each thing happened.
  EXPECT_EQ(stats_.receive.video_frames.Load(), 6u);
  EXPECT_EQ(stats_.receive.video_bytes.Load(), 6 * jpeg.size());
  EXPECT_EQ(stats_.decode.decoded.Load() + stats_.decode.dropped_stale.Load() +
                stats_.receive.dropped_queue_full.Load(),
            6u);
  EXPECT_GT(stats_.decode.decode_ns.Load(), 0u);
  EXPECT_EQ(stats_.decode.width.Load(), 320);
  EXPECT_EQ(stats_.decode.height.Load(), 240);
  // The window got the received bytes themselves, and when their packet was read.
  {
    std::lock_guard lock(shown.mu);
    ASSERT_NE(shown.jpeg, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(shown.jpeg->begin(), shown.jpeg->end()), jpeg);
    EXPECT_GE(shown.read_end, started);
    EXPECT_LE(shown.read_end, std::chrono::steady_clock::now());
  }

  EXPECT_EQ(logs_.Count("corvane: connecting to A (127.0.0.1:" + std::to_string(sender.port()) +
                        ") (mode display)"),
            1u);
  EXPECT_EQ(logs_.Count("receive: connected to A (127.0.0.1:"), 1u);
  // Every counted frame was shown; the sum over the ticks is the six frames sent.
  int counted = 0;
  for (const auto& l : logs_.Lines()) {
    int n = 0;
    if (std::sscanf(l.c_str(), "corvane: streaming 320x240 (%d frames/5s) via display", &n) == 1) {
      counted += n;
    }
  }
  EXPECT_EQ(counted, 6);
  EXPECT_EQ(shown.w, 320);
  EXPECT_EQ(shown.h, 240);
}

// Records the number each picture carries in its colour (see NumberedJpeg), as a window would
// show them.
struct NumberRecorder : media::FrameSink {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> numbers;   // guarded by mu
  std::vector<uint64_t> ts;   // guarded by mu
  base::Status Open(const media::Session&) override { return base::Ok(); }
  void Push(const media::Frame& f) override {
    const int n = (int(f.pix[size_t(8 * f.stride + 8 * 4)]) - 8 + 2) / 4;
    {
      std::lock_guard lock(mu);
      numbers.push_back(n);
      ts.push_back(f.timestamp);
    }
    cv.notify_all();
  }
  void Close() override {}
  bool WaitForNumber(int n, std::chrono::milliseconds t = 20s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, t, [&] { return !numbers.empty() && numbers.back() == n; });
  }
};

// A 640 x 360 picture whose top-left 16 x 16 pixels carry n in their colour.
std::vector<uint8_t> NumberedJpeg(int n) {
  std::vector<uint8_t> px = corvane::testing::TestPattern(640, 360);
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      uint8_t* p = &px[(size_t(y) * 640 + x) * 4];
      p[0] = p[1] = p[2] = uint8_t(8 + 4 * n);
    }
  }
  return corvane::testing::EncodeJpeg(px, 640, 360, TJSAMP_444, 95);
}

// A sender sends frames numbered by colour in bursts of three, each burst once the last one's
// final frame was shown, so that several frames wait for the decoders at once. With 1, 2 and 3
// decoders the window gets them in order, none twice, each picture its own frame's, every
// burst's last frame always, and each frame sent is either shown or counted as passed over.
TEST_F(StreamTest, FramesInOrderNoneTwiceWithOneTwoAndThreeDecodeThreads) {
  constexpr int kBursts = 16, kBurst = 3, kFrames = kBursts * kBurst;
  std::vector<std::vector<uint8_t>> packets;
  for (int i = 0; i < kFrames; ++i) {
    packets.push_back(corvane::testing::VideoPacket(NumberedJpeg(i), i));
  }
  for (int threads : {1, 2, 3}) {
    SCOPED_TRACE(std::to_string(threads) + " decode threads");
    auto pool = decode::DecodePool::Create(threads);
    ASSERT_TRUE(pool.ok());
    media::Statistics stats;
    NumberRecorder shown;
    LoopbackServer sender([&](base::UniqueFd c, std::stop_token st) {
      for (int b = 0; b < kBursts; ++b) {
        for (int i = 0; i < kBurst; ++i) {
          corvane::testing::SendAll(c.get(), packets[size_t(b * kBurst + i)]);
        }
        // The next burst only once this one's last frame was shown: a burst whose last frame
        // is lost sends no more, and the wait below fails.
        if (!shown.WaitForNumber(b * kBurst + kBurst - 1)) return;
      }
      corvane::testing::Hold(st);
    });
    Outputs outputs = RealOutputs(&shown);
    auto s = std::make_unique<Stream>(At("A", sender.port()), config::Default(), pool->get(),
                                      outputs, StreamOptions{.stats = &stats});
    s->Start();
    ASSERT_TRUE(shown.WaitForNumber(kFrames - 1));
    s->Close();
    std::lock_guard lock(shown.mu);
    for (size_t i = 0; i < shown.numbers.size(); ++i) {
      EXPECT_EQ(uint64_t(shown.numbers[i]), shown.ts[i]) << "the picture is its own frame's";
      if (i > 0) {
        EXPECT_GT(shown.numbers[i], shown.numbers[i - 1]) << "in order, none twice";
      }
    }
    EXPECT_EQ(stats.decode.decoded.Load(), shown.numbers.size());
    EXPECT_EQ(stats.decode.decoded.Load() + stats.decode.dropped_stale.Load() +
                  stats.receive.dropped_queue_full.Load(),
              uint64_t(kFrames));
  }
}

// A sink that shows pictures at a size of its choosing, and records the sizes it got.
struct SizedSink : media::FrameSink {
  SizedSink(int64_t w, int64_t h, bool yuv_too = false)
      : need_w(w), need_h(h), takes_yuv(yuv_too) {}
  const int64_t need_w, need_h;
  const bool takes_yuv;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<int64_t, int64_t>> sizes;  // guarded by mu
  std::vector<bool> yuv;                           // guarded by mu: got planes, not BGRA
  base::Status Open(const media::Session&) override { return base::Ok(); }
  void Push(const media::Frame& f) override {
    {
      std::lock_guard lock(mu);
      sizes.emplace_back(f.width, f.height);
      yuv.push_back(media::WellFormedYuv(f));
    }
    cv.notify_all();
  }
  void Close() override {}
  media::FrameNeed Need() const override {
    media::FrameNeed need;
    need.width = need_w;
    need.height = need_h;
    need.yuv = takes_yuv;
    return need;
  }
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return sizes.size() >= n; });
  }
};

// The frame is decoded once, at the smallest of 1/2, 1/4, 1/8 that covers every sink that
// wants it: a 1920 x 1080 frame for a 960 x 540 window is decoded at half size, and with a sink
// that also wants a 1280 x 720 picture, at full size; the statistics keep the sender's size.
TEST_F(StreamTest, DecodesOnceAtTheLargestSizeTheSinksNeed) {
  const auto jpeg = corvane::testing::EncodeTestPattern(1920, 1080);
  for (bool both : {false, true}) {
    SCOPED_TRACE(both ? "two sinks" : "one sink");
    SizedSink small(960, 540), larger(1280, 720);
    media::Statistics stats;
    LoopbackServer sender([&](base::UniqueFd c, std::stop_token st) {
      corvane::testing::SendAll(c.get(), corvane::testing::VideoPacket(jpeg, 1));
      corvane::testing::Hold(st);
    });
    Outputs outputs;
    outputs.frames = {&small};
    if (both) outputs.frames.push_back(&larger);
    auto s = std::make_unique<Stream>(At("A", sender.port()), config::Default(), dec_.get(),
                                      outputs, StreamOptions{.stats = &stats});
    s->Start();
    ASSERT_TRUE(small.WaitFor(1));
    if (both) {
      ASSERT_TRUE(larger.WaitFor(1));
    }
    s->Close();
    const std::pair<int64_t, int64_t> want =
        both ? std::pair<int64_t, int64_t>{1920, 1080} : std::pair<int64_t, int64_t>{960, 540};
    std::lock_guard lock(small.mu);
    EXPECT_EQ(small.sizes[0], want);
    EXPECT_EQ(stats.decode.width.Load(), 1920);
    EXPECT_EQ(stats.decode.height.Load(), 1080);
  }
}

// A sink that takes YUV planes gets them from a 4:2:0 or 4:2:2 frame (here decoded at half
// size), not from a 4:4:4 one, and not while another sink wants BGRA.
TEST_F(StreamTest, YuvPlanesOnlyWhenEverySinkTakesThem) {
  struct Case {
    const char* name;
    int subsamp;
    bool with_bgra_sink;
    bool want_yuv;
  } cases[] = {
      {"4:2:0 alone", TJSAMP_420, false, true},
      {"4:2:2 alone", TJSAMP_422, false, true},
      {"4:4:4 alone", TJSAMP_444, false, false},
      {"4:2:0 with a window", TJSAMP_420, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto jpeg = corvane::testing::EncodeTestPattern(1280, 720, c.subsamp);
    SizedSink webcam(640, 360, /*takes_yuv=*/true), window(640, 360);
    LoopbackServer sender([&](base::UniqueFd fd, std::stop_token st) {
      corvane::testing::SendAll(fd.get(), corvane::testing::VideoPacket(jpeg, 1));
      corvane::testing::Hold(st);
    });
    Outputs outputs;
    outputs.frames = {&webcam};
    if (c.with_bgra_sink) outputs.frames.push_back(&window);
    auto s = std::make_unique<Stream>(At("A", sender.port()), config::Default(), dec_.get(),
                                      outputs, StreamOptions{});
    s->Start();
    ASSERT_TRUE(webcam.WaitFor(1));
    s->Close();
    std::lock_guard lock(webcam.mu);
    EXPECT_EQ(webcam.sizes[0], (std::pair<int64_t, int64_t>{640, 360}));
    EXPECT_EQ(webcam.yuv[0], c.want_yuv);
  }
}

// A valid progression of 499 scans at 8192 x 8192 (seconds of decoding) is refused at once and
// the good frame after it is on screen within a second; that frame came padded with 16 MiB
// after its EOI, which the window (and so a screenshot) does not get.
TEST_F(StreamTest, CostlyAndPaddedFramesAreRefusedOrTrimmed) {
  const auto bomb = corvane::testing::ValidProgression499(8192);
  const auto jpeg = corvane::testing::EncodeTestPattern(640, 480);
  auto padded = jpeg;
  padded.insert(padded.end(), size_t{16} << 20, 0x00);
  std::atomic<int64_t> bomb_sent_ns{0};
  LoopbackServer sender([&](base::UniqueFd c, std::stop_token st) {
    corvane::testing::SendAll(c.get(), corvane::testing::VideoPacket(bomb, 1));
    bomb_sent_ns = std::chrono::steady_clock::now().time_since_epoch().count();
    corvane::testing::SendAll(c.get(), corvane::testing::VideoPacket(padded, 2));
    corvane::testing::Hold(st);
  });
  FrameCounter shown;
  auto s = std::make_unique<Stream>(At("A", sender.port()), config::Default(), dec_.get(),
                                    RealOutputs(&shown), fast_);
  s->Start();
  ASSERT_TRUE(shown.WaitFor(1));
  const auto since_bomb = std::chrono::steady_clock::now().time_since_epoch() -
                          std::chrono::steady_clock::duration(bomb_sent_ns.load());
  // Decoding the bomb would take about 6 s (longer where the library is instrumented too); the
  // 16 MiB padded frame behind it costs far more instrumented than plain.
  EXPECT_LT(since_bomb, corvane::testing::kSanitized ? 3s : 1s);
  s->Close();
  EXPECT_EQ(shown.frames, 1);
  EXPECT_EQ(shown.w, 640);
  EXPECT_EQ(stats_.decode.dropped_undecodable.Load(), 1u);
  std::lock_guard lock(shown.mu);
  ASSERT_NE(shown.jpeg, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(shown.jpeg->begin(), shown.jpeg->end()), jpeg);
  EXPECT_LT(shown.jpeg->capacity(), size_t{1} << 20) << "the padding's memory is given back";
}

TEST_F(StreamTest, UndecodableFramesGiveNoStatisticsLine) {
  LoopbackServer sender([&](base::UniqueFd c, std::stop_token st) {
    for (int i = 0; i < 5; ++i) {
      corvane::testing::SendAll(c.get(), corvane::testing::VideoPacket({0xFF, 0xD8, 1, 2, 3, 4}));
    }
    corvane::testing::Hold(st);
  });
  FrameCounter shown;
  auto s = std::make_unique<Stream>(At("A", sender.port()), config::Default(), dec_.get(),
                                    RealOutputs(&shown), fast_);
  s->Start();
  ASSERT_TRUE(logs_.WaitFor("receive: connected to", 5s));
  // All five accounted for (a loaded machine may take a while), then two statistics ticks.
  auto accounted = [&] {
    return stats_.decode.dropped_undecodable.Load() + stats_.decode.dropped_stale.Load() +
           stats_.receive.dropped_queue_full.Load();
  };
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (accounted() < 5 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(1200ms);
  s->Close();
  EXPECT_EQ(shown.frames, 0);
  EXPECT_EQ(logs_.Count("corvane: streaming "), 0u);
  // Each of the five is dropped: undecodable, or passed over for a newer one queued behind it.
  EXPECT_GE(stats_.decode.dropped_undecodable.Load(), 1u);
  EXPECT_EQ(stats_.decode.dropped_undecodable.Load() + stats_.decode.dropped_stale.Load() +
                stats_.receive.dropped_queue_full.Load(),
            5u);
  EXPECT_EQ(stats_.decode.decoded.Load(), 0u);
}

// A missing webcam device is reported once, by the webcam output the streams share, however
// many frames follow; the window keeps getting them.
TEST_F(StreamTest, WebcamOpenFailureDisablesWebcamOnce) {
  const auto jpeg = corvane::testing::EncodeTestPattern(64, 48);
  // Frames until the test has seen enough: a loaded consumer may pass over queued ones.
  LoopbackServer sender([&](base::UniqueFd c, std::stop_token st) {
    while (!st.stop_requested() &&
           corvane::testing::SendAll(c.get(), corvane::testing::VideoPacket(jpeg))) {
      std::this_thread::sleep_for(20ms);
    }
    corvane::testing::Hold(st);
  });
  FrameCounter shown;
  config::Config cfg = config::Default();
  cfg.mode = "webcam";
  cfg.device = "/nonexistent/video99";
  auto s =
      std::make_unique<Stream>(At("A", sender.port()), cfg, dec_.get(), RealOutputs(&shown), fast_);
  s->Start();
  ASSERT_TRUE(logs_.WaitFor("corvane: webcam open: ", 5s));
  const int before = shown.frames;
  ASSERT_TRUE(shown.WaitFor(before + 5)) << "the window stopped getting frames";
  s->Close();
  EXPECT_EQ(logs_.Count("corvane: webcam open: "), 1u);
  EXPECT_EQ(logs_.Count("; run corvane doctor;"), 1u);
  EXPECT_EQ(logs_.Count("/nonexistent/video99"), 1u);
}

// A failed connection is one line, the receiver's, folded when it repeats; the stream tells the
// window (its link status) the reason, and that nothing was streamed.
TEST_F(StreamTest, DisconnectIsLoggedOnceAndToldToTheWindow) {
  LoopbackServer sender([](base::UniqueFd, std::stop_token) {});  // accept and close
  media::LinkStatus link;
  StreamOptions opts = fast_;
  opts.link = &link;
  auto s = std::make_unique<Stream>(At("A", sender.port()), config::Default(), dec_.get(),
                                    RealOutputs(nullptr), opts);
  EXPECT_EQ(link.Get().phase, media::LinkStatus::Phase::kIdle);
  s->Start();
  EXPECT_EQ(link.Get().name, "A");
  EXPECT_EQ(link.Get().address, "127.0.0.1:" + std::to_string(sender.port()));
  ASSERT_TRUE(logs_.WaitFor("receive: disconnected from A (127.0.0.1:", 5s));
  ASSERT_TRUE(corvane::testing::Eventually(
      [&] { return link.Get().phase == media::LinkStatus::Phase::kFailed; }, 5s));
  EXPECT_EQ(link.Get().reason, "EOF");
  s->Close();
  EXPECT_EQ(link.Get().phase, media::LinkStatus::Phase::kIdle);
  EXPECT_EQ(logs_.Count("disconnected from A"), 1u);
  EXPECT_EQ(logs_.Count("corvane: streaming from"), 0u);
}

TEST_F(StreamTest, CloseReturnsWhenTheSenderNeverAnswers) {
  // A port with no listener: the receiver keeps redialling; close must not wait on that.
  int port;
  {
    LoopbackServer gone([](base::UniqueFd, std::stop_token) {});
    port = gone.port();
  }
  auto s = std::make_unique<Stream>(At("A", port), config::Default(), dec_.get(),
                                    RealOutputs(nullptr), fast_);
  s->Start();
  ASSERT_TRUE(logs_.WaitFor("receive: disconnected from", 5s));
  auto t0 = std::chrono::steady_clock::now();
  s->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(logs_.Count("receive: connected to"), 0u);
}

TEST_F(StreamTest, SetAudioLogsEvenWithoutChange) {
  LoopbackServer sender([](base::UniqueFd, std::stop_token st) { corvane::testing::Hold(st); });
  auto s = std::make_unique<Stream>(At("A", sender.port()), config::Default(), dec_.get(),
                                    RealOutputs(nullptr), fast_);
  s->Start();
  s->SetAudio(false);
  s->SetAudio(false);
  s->Close();
  EXPECT_EQ(logs_.Count("corvane: audio off"), 2u);
}

// Audio blocks that arrive while audio is off never reach the sound output; after SetAudio(true)
// the next blocks are played. A private PulseAudio with a null sink stands in for the desktop's
// sound server, and its monitor records what was played.
TEST_F(StreamTest, AudioIsDroppedWhileOffAndPlayedOnceOn) {
  char dir[] = "/tmp/corvane-stream-audio.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  corvane::testing::SoundServer server(corvane::testing::SoundServerKind::kPulse, dir);
  ASSERT_TRUE(server.Start()) << server.Error();
  corvane::testing::Recorder rec(std::string(server.kSinkName) + ".monitor");
  ASSERT_TRUE(rec.WaitRunning());
  std::vector<uint8_t> pcm(1920);  // 10 ms of 48 kHz stereo s16, every sample 0x1234
  for (size_t i = 0; i < pcm.size(); i += 2) pcm[i] = 0x34, pcm[i + 1] = 0x12;
  LoopbackServer sender([&](base::UniqueFd c, std::stop_token st) {
    auto next = std::chrono::steady_clock::now();
    while (!st.stop_requested()) {
      if (!corvane::testing::SendAll(c.get(), corvane::testing::AudioPacket(pcm, 2))) return;
      next += 10ms;  // a sender's clock
      std::this_thread::sleep_until(next);
    }
  });
  auto s = std::make_unique<Stream>(At("A", sender.port()), config::Default(), dec_.get(),
                                    RealOutputs(nullptr), fast_);
  s->Start();
  ASSERT_TRUE(logs_.WaitFor("receive: connected to", 5s));
  std::this_thread::sleep_for(300ms);
  // The samples played that are the ones sent (resampled at a ratio of about 1, so within a
  // few steps of them); the playback adds silence around them.
  auto matching = [](const std::vector<int16_t>& played) {
    size_t n = 0;
    for (size_t i = 0; i + 1 < played.size(); i += 2) {
      n += std::abs(played[i] - 0x1234) < 16 && std::abs(played[i + 1] - 0x1234) < 16;
    }
    return n;
  };
  EXPECT_EQ(matching(rec.Peek()), 0u) << "played while audio was off";

  s->SetAudio(true);
  auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end && matching(rec.Peek()) < 4800) {
    std::this_thread::sleep_for(50ms);
  }
  s->Close();
  EXPECT_GE(matching(rec.Stop()), 4800u);  // 100 ms of the tone
  EXPECT_EQ(logs_.Count("corvane: audio: "), 0u);
}

// A window that holds the consumer in its first Push until released, so that frames queue up
// behind it, and records the timestamps it was given.
struct HoldingDisplay : media::FrameSink {
  base::Signal release;
  base::Signal first;  // closed when the first frame is being held
  std::mutex mu;
  std::vector<uint64_t> timestamps;  // guarded by mu
  base::Status Open(const media::Session&) override { return base::Ok(); }
  void Push(const media::Frame& f) override {
    {
      std::lock_guard lock(mu);
      timestamps.push_back(f.timestamp);
    }
    first.Close();
    release.Wait();
  }
  void Close() override {}
  std::vector<uint64_t> Seen() {
    std::lock_guard lock(mu);
    return timestamps;
  }
};

// Behind the sender, the consumer decodes only the newest queued frame: frames 1 and 2 queued
// while frame 0 was being shown are passed over for frame 3.
TEST_F(StreamTest, OnlyTheNewestQueuedFrameIsDecoded) {
  const auto jpeg = corvane::testing::EncodeTestPattern(64, 48);
  HoldingDisplay shown;
  base::Signal sent;
  LoopbackServer sender([&](base::UniqueFd c, std::stop_token st) {
    corvane::testing::SendAll(c.get(), corvane::testing::VideoPacket(jpeg, 0));
    if (!shown.first.WaitFor(10s)) return;
    for (uint64_t ts = 1; ts <= 3; ++ts) {
      corvane::testing::SendAll(c.get(), corvane::testing::VideoPacket(jpeg, ts));
    }
    sent.Close();
    corvane::testing::Hold(st);
  });
  auto s = std::make_unique<Stream>(At("A", sender.port()), config::Default(), dec_.get(),
                                    RealOutputs(&shown), fast_);
  s->Start();
  ASSERT_TRUE(shown.first.WaitFor(10s));
  ASSERT_TRUE(sent.WaitFor(10s));
  // Three small packets on loopback are read and queued well within this.
  std::this_thread::sleep_for(300ms);
  shown.release.Close();
  auto end = std::chrono::steady_clock::now() + 10s;
  while (shown.Seen().size() < 2 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(100ms);  // room for a frame that should not come
  s->Close();
  EXPECT_EQ(shown.Seen(), (std::vector<uint64_t>{0, 3}));
  EXPECT_EQ(stats_.decode.dropped_stale.Load(), 2u) << "frames 1 and 2, passed over";
}

// A window that takes its next picture only at a set time: frames that come before then wait
// undecoded, each replaced by the next, and only the newest is decoded, shortly before then.
struct LaterDisplay : media::FrameSink {
  explicit LaterDisplay(std::chrono::steady_clock::time_point at) : take_at(at) {}
  const std::chrono::steady_clock::time_point take_at;
  std::mutex mu;
  std::vector<uint64_t> timestamps;  // guarded by mu
  base::Signal got;
  base::Status Open(const media::Session&) override { return base::Ok(); }
  void Push(const media::Frame& f) override {
    {
      std::lock_guard lock(mu);
      timestamps.push_back(f.timestamp);
    }
    got.Close();
  }
  void Close() override {}
  media::FrameNeed Need() const override {
    media::FrameNeed need;
    need.take_at = take_at;
    return need;
  }
};

// A recorder's kind of sink: every frame as received, none decoded for it.
struct ReceivedTaker : media::FrameSink {
  std::mutex mu;
  std::vector<uint64_t> timestamps;  // guarded by mu
  base::Status Open(const media::Session&) override { return base::Ok(); }
  void Push(const media::Frame&) override { ADD_FAILURE() << "a decoded frame was pushed"; }
  void PushReceived(const media::VideoFrame& f) override {
    std::lock_guard lock(mu);
    timestamps.push_back(f.timestamp);
  }
  void Close() override {}
  media::FrameNeed Need() const override {
    media::FrameNeed need;
    need.wanted = false;
    need.received = true;
    return need;
  }
};

TEST_F(StreamTest, FramesBeforeTheSinkTakesWaitUndecodedAndOnlyTheNewestIsDecoded) {
  const auto jpeg = corvane::testing::EncodeTestPattern(64, 48);
  base::Signal sent;
  LoopbackServer sender([&](base::UniqueFd c, std::stop_token st) {
    // No more than the receiver's queue holds, so that none is dropped there.
    for (uint64_t ts = 0; ts < 4; ++ts) {
      corvane::testing::SendAll(c.get(), corvane::testing::VideoPacket(jpeg, ts));
    }
    sent.Close();
    corvane::testing::Hold(st);
  });
  // Beyond the longest hold: the frames wait that long (100 ms), not for this time.
  LaterDisplay shown(std::chrono::steady_clock::now() + 60s);
  ReceivedTaker recorder;
  Outputs outputs;
  outputs.frames = {&recorder, &shown};
  auto s = std::make_unique<Stream>(At("A", sender.port()), config::Default(), dec_.get(),
                                    outputs, fast_);
  s->Start();
  ASSERT_TRUE(sent.WaitFor(10s));
  ASSERT_TRUE(shown.got.WaitFor(10s));
  s->Close();
  std::lock_guard lock(shown.mu);
  ASSERT_FALSE(shown.timestamps.empty());
  EXPECT_EQ(shown.timestamps.back(), 3u) << "the newest frame is the one decoded";
  // One decode, or two when a loaded machine spread the four over more than the longest hold.
  EXPECT_LE(stats_.decode.decoded.Load(), 2u) << "frames replaced before the take are not decoded";
  EXPECT_EQ(stats_.decode.decoded.Load() + stats_.decode.dropped_stale.Load(), 4u);
  std::lock_guard taken(recorder.mu);
  EXPECT_EQ(recorder.timestamps, (std::vector<uint64_t>{0, 1, 2, 3}))
      << "a sink of received frames gets each, the passed over too, in order";
}

// An audio output whose Open (the consumer's, as the stream starts, with the stream's audio
// setting) is held until released, with the state the last completed call left.
struct HeldAudio : media::AudioSink {
  base::Signal first_entered, release;
  std::atomic<bool> enabled{false};
  std::atomic<bool> saw_true{false};
  base::Status Open(const media::Session& session) override {
    first_entered.Close();
    release.Wait();
    Set(session.audio);
    return base::Ok();
  }
  void SetAudio(bool on) override { Set(on); }
  void Set(bool on) {
    if (on) saw_true = true;
    enabled = on;
  }
  base::Status Push(const media::AudioFrame&) override { return base::Ok(); }
  void Close() override {}
};

// SetAudio(true) while the consumer is opening the audio session (audio off) must not be undone
// by it: the sink ends up enabled, as the stream says.
TEST_F(StreamTest, SetAudioDuringTheAudioSessionsOpenIsNotUndone) {
  LoopbackServer sender([](base::UniqueFd, std::stop_token st) { corvane::testing::Hold(st); });
  HeldAudio audio;
  Outputs outputs;
  outputs.audio.push_back(&audio);
  auto s = std::make_unique<Stream>(At("A", sender.port()), config::Default(), dec_.get(), outputs,
                                    fast_);
  s->Start();
  ASSERT_TRUE(audio.first_entered.WaitFor(10s));
  std::jthread set_audio([&] { s->SetAudio(true); });
  // Either SetAudio gets through now (the race), or it waits for the consumer's call to end.
  auto end = std::chrono::steady_clock::now() + 300ms;
  while (!audio.saw_true && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(5ms);
  }
  audio.release.Close();
  set_audio.join();
  s->Close();
  EXPECT_TRUE(audio.enabled) << "the sink was left disabled while the stream has audio on";
}

// Records what the stream did with its session; Open fails when told to.
struct SessionLog : media::FrameSink {
  explicit SessionLog(bool fail) : fail_open(fail) {}
  const bool fail_open;
  std::atomic<int> opens{0}, closes{0}, pushes{0};
  std::atomic<uint64_t> session_id{0};
  base::Status Open(const media::Session& session) override {
    ++opens;
    session_id = session.id;
    if (fail_open) return base::Error("test: cannot open");
    return base::Ok();
  }
  void Push(const media::Frame&) override { ++pushes; }
  void Close() override { ++closes; }
};

// A sink that fails to open is closed again and gets no frame; the sinks before and after it
// go on, and every session is closed as the stream ends. Each stream's session is a new one.
TEST_F(StreamTest, ASinkThatFailsToOpenIsClosedAndTheOthersGoOn) {
  const auto jpeg = corvane::testing::EncodeTestPattern(64, 48);
  SessionLog before(false), failing(true);
  FrameCounter after;
  Outputs outputs;
  outputs.frames = {&before, &failing, &after};
  uint64_t first_id = 0;
  for (int round = 0; round < 2; ++round) {
    LoopbackServer sender([&](base::UniqueFd c, std::stop_token st) {
      for (uint64_t ts = 0; ts < 3 && !st.stop_requested(); ++ts) {
        corvane::testing::SendAll(c.get(), corvane::testing::VideoPacket(jpeg, ts));
      }
      corvane::testing::Hold(st);
    });
    const int had = after.frames;
    auto s = std::make_unique<Stream>(At("A", sender.port()), config::Default(), dec_.get(),
                                      outputs, fast_);
    s->Start();
    ASSERT_TRUE(after.WaitFor(had + 1));
    s->Close();
    EXPECT_EQ(failing.closes, failing.opens) << "closed again right after its failed Open";
    EXPECT_EQ(before.closes, before.opens);
    if (round == 0) first_id = before.session_id;
  }
  EXPECT_EQ(before.opens, 2);
  EXPECT_EQ(failing.opens, 2);
  EXPECT_EQ(failing.pushes, 0);
  EXPECT_GE(before.pushes, 2);
  EXPECT_NE(before.session_id, first_id);
  EXPECT_EQ(logs_.Count("corvane: test: cannot open (that output is off for this stream)"), 2u);
}

// ---- controller ----

class FakeDiscovery : public media::SenderSource {
 public:
  std::vector<media::Sender> Senders() const override {
    std::lock_guard lock(mu);
    return list;
  }
  void Set(std::vector<media::Sender> l) {
    std::lock_guard lock(mu);
    list = std::move(l);
  }
  mutable std::mutex mu;
  std::vector<media::Sender> list;
};

class ControllerTest : public StreamTest {
 protected:
  ControllerOptions opts_{.tick = 100ms, .stream = {.stats_period = 5000ms}};
  base::Queue<media::Selection> selections_{4};
  FakeDiscovery disc_;
  LoopbackServer a_{[](base::UniqueFd, std::stop_token st) { corvane::testing::Hold(st); }};
  LoopbackServer b_{[](base::UniqueFd, std::stop_token st) { corvane::testing::Hold(st); }};

  media::Selection Select(std::string name, std::string mode = "display",
                          std::string device = "/dev/video10", bool audio = false) {
    return {.sender = std::move(name),
            .mode = std::move(mode),
            .device = std::move(device),
            .audio = audio};
  }
};

TEST_F(ControllerTest, TimerConnectsToTheMostRecentSender) {
  StreamController c(&selections_, RealOutputs(nullptr), dec_.get(), &disc_, config::Default(), {},
                     opts_);
  c.Start();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(logs_.Count("corvane: connecting to"), 0u);  // nothing heard yet
  disc_.Set({At("B", b_.port()), At("A", a_.port())});
  ASSERT_TRUE(logs_.WaitFor("corvane: connecting to B (", 5s));
  std::this_thread::sleep_for(300ms);  // later ticks change nothing
  c.Stop();
  EXPECT_EQ(logs_.Count("corvane: connecting to"), 1u);
  EXPECT_EQ(logs_.Count("corvane: streaming from"), 0u) << "B never sent anything";
}

TEST_F(ControllerTest, PinnedSenderStartsAtOnceAndTheTimerNeverReplacesIt) {
  disc_.Set({At("B", b_.port())});
  StreamController c(&selections_, RealOutputs(nullptr), dec_.get(), &disc_, config::Default(),
                     At("127.0.0.1", a_.port()), opts_);
  c.Start();
  EXPECT_EQ(logs_.Count("corvane: connecting to 127.0.0.1 (127.0.0.1:"),
            1u);  // before start returns
  std::this_thread::sleep_for(400ms);
  c.Stop();
  EXPECT_EQ(logs_.Count("corvane: connecting to"), 1u);
}

TEST_F(ControllerTest, Selections) {
  disc_.Set({At("A", a_.port()), At("B", b_.port())});
  StreamController c(&selections_, RealOutputs(nullptr), dec_.get(), &disc_, config::Default(),
                     At("A", a_.port()), opts_);
  c.Start();
  auto post = [&](media::Selection s, const std::string& wait_for, size_t n) {
    ASSERT_TRUE(selections_.Offer(std::move(s)));
    ASSERT_TRUE(logs_.WaitFor(wait_for, 5s, n)) << wait_for;
  };
  // Same sender, mode and device: only audio, logged twice, no reconnect.
  post(Select("A", "display", "/dev/video10", true), "corvane: audio on", 2);
  EXPECT_EQ(logs_.Count("corvane: connecting to"), 1u);
  // Unknown names leave the stream alone.
  post(Select("Gone"), "corvane: sender \"Gone\" no longer available", 1);
  post(Select(""), "corvane: sender \"\" no longer available", 1);
  EXPECT_EQ(logs_.Count("corvane: connecting to"), 1u);
  // Another device restarts the stream with the new settings (audio stays as chosen last).
  post(Select("A", "display", "/dev/video3", true), "corvane: connecting to A", 2);
  EXPECT_EQ(logs_.Count("corvane: switching to A (127.0.0.1:" + std::to_string(a_.port()) +
                        ") (mode display, device \"/dev/video3\", audio on)"),
            1u);
  // Another sender.
  post(Select("B", "both", "/dev/video3", false), "corvane: connecting to B", 1);
  EXPECT_EQ(logs_.Count("corvane: connecting to B (127.0.0.1:" + std::to_string(b_.port()) +
                        ") (mode both)"),
            1u);
  c.Stop();
  EXPECT_EQ(logs_.Count("corvane: connecting to"), 3u);
}

// stop while the task is switching streams: each stream is closed once, none starts after.
TEST_F(ControllerTest, StopDuringSwitches) {
  disc_.Set({At("A", a_.port()), At("B", b_.port())});
  for (int round = 0; round < 5; ++round) {
    StreamController c(&selections_, RealOutputs(nullptr), dec_.get(), &disc_, config::Default(),
                       {}, opts_);
    c.Start();
    selections_.Offer(Select("A", "display"));
    selections_.Offer(Select("B", "both"));
    selections_.Offer(Select("A", "webcam"));
    std::this_thread::sleep_for(std::chrono::milliseconds(round * 7));
    c.Stop();
    size_t started = logs_.Count("corvane: connecting to");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(logs_.Count("corvane: connecting to"), started);  // nothing after stop
    while (selections_.TryTake()) {
    }
  }
}

}  // namespace
}  // namespace corvane::pipeline
