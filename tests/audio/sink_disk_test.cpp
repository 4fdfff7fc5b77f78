// The Sink against SDL's real audio layer with its file-writing driver: every byte a player
// plays lands in the file named by SDL_DISKAUDIOFILE at the moment its device opens, so a new
// file shows a new player, and the file's contents are the played bytes. Open devices are
// counted through SDL itself.
#include <SDL.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "audio/sink.h"
#include "support/log_capture.h"
#include "support/s16_oracle.h"

namespace corvane::audio {
namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// Chosen before anything in this process starts SDL's audio.
const bool kDiskDriver = [] {
  setenv("SDL_AUDIODRIVER", "disk", 1);
  return true;
}();

struct Devices {
  int playing = 0, paused = 0;
  bool operator==(const Devices&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Devices& d) {
  return o << "{playing " << d.playing << ", paused " << d.paused << "}";
}

Devices OpenDevices() {
  Devices d;
  for (SDL_AudioDeviceID id = 1; id <= 64; ++id) {
    switch (SDL_GetAudioDeviceStatus(id)) {
      case SDL_AUDIO_PLAYING:
        ++d.playing;
        break;
      case SDL_AUDIO_PAUSED:
        ++d.paused;
        break;
      default:
        break;
    }
  }
  return d;
}

media::AudioFrame Block(int32_t format, int32_t rate, int32_t speakers, Bytes pcm) {
  media::AudioFrame f;
  f.pcm.assign(pcm.begin(), pcm.end());
  f.format = format;
  f.sample_rate = rate;
  f.speakers = speakers;
  return f;
}

// n frames of stereo samples that are never zero, different for each seed.
Bytes Noise(size_t frames, uint32_t seed) {
  Bytes b(frames * 4);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < b.size(); i += 2) {
    x = x * 1664525u + 1013904223u;
    uint16_t s = static_cast<uint16_t>(x >> 16) | 1;
    b[i] = static_cast<uint8_t>(s & 0xff);
    b[i + 1] = static_cast<uint8_t>(s >> 8);
  }
  return b;
}

Bytes Converted(const media::AudioFrame& f) {
  std::optional<Bytes> c = test::ToS16LE(f);
  EXPECT_TRUE(c.has_value());
  return c.value_or(Bytes{});
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

bool ZeroSample(const Bytes& b, size_t i) { return b[i] == 0 && b[i + 1] == 0; }

// The played bytes without the silence the device adds before the first and after the last
// block.
Bytes TrimSilence(const Bytes& b) {
  size_t begin = 0, end = b.size() & ~size_t{1};
  while (begin < end && ZeroSample(b, begin)) begin += 2;
  while (end > begin && ZeroSample(b, end - 2)) end -= 2;
  return Bytes(b.begin() + static_cast<ptrdiff_t>(begin), b.begin() + static_cast<ptrdiff_t>(end));
}

// The played bytes with every silent sample removed, for runs that pause in between.
Bytes WithoutSilence(const Bytes& b) {
  Bytes out;
  for (size_t i = 0; i + 1 < b.size(); i += 2) {
    if (!ZeroSample(b, i)) out.insert(out.end(), {b[i], b[i + 1]});
  }
  return out;
}

class SinkDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kDiskDriver);
    dir_ = fs::path(::testing::TempDir()) /
           ("corvane-audio-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    OutputTo("1");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Where the next device that opens writes what it plays.
  fs::path OutputTo(const std::string& name) {
    fs::path p = dir_ / (name + ".raw");
    setenv("SDL_DISKAUDIOFILE", p.c_str(), 1);
    return p;
  }
  fs::path file(const std::string& name) { return dir_ / (name + ".raw"); }

  // Silence long enough to push every earlier byte through the player's buffer and the device's
  // own buffer, so that a Close after it loses none of them.
  void flush(Sink& s, int32_t rate, int32_t speakers) {
    // In blocks of 50 ms: a block longer than half a second would be cut.
    const size_t total = kPlayerBufferBytes + 4 * 4096 * 4;
    for (size_t done = 0; done < total; done += 9600) {
      ASSERT_TRUE(s.WriteFrame(Block(2, rate, speakers, Bytes(9600))).ok());
    }
  }

  fs::path dir_;
  corvane::testing::LogCapture logs_;
};

TEST_F(SinkDiskTest, DroppedBlocksOpenNoOutput) {
  std::unique_ptr<Sink> s = std::make_unique<Sink>();
  EXPECT_FALSE(s->Enabled());
  EXPECT_TRUE(s->WriteFrame(Block(2, 48000, 2, Noise(480, 1))).ok()) << "playback off";

  s->SetEnabled(true);
  EXPECT_TRUE(s->Enabled());
  struct {
    int32_t rate, speakers;
  } bad[] = {{0, 2}, {48000, 0}, {-48000, 2}, {48000, -1}};
  for (auto [rate, speakers] : bad) {
    EXPECT_TRUE(s->WriteFrame(Block(2, rate, speakers, Noise(480, 2))).ok())
        << rate << " Hz, " << speakers << " channels";
  }
  EXPECT_EQ(OpenDevices(), Devices{});
  EXPECT_FALSE(fs::exists(file("1"))) << "no output was opened";
  EXPECT_TRUE(s->Close().ok());
  EXPECT_TRUE(s->Close().ok());
  EXPECT_EQ(logs_.Count("audio:"), 0u);
}

TEST_F(SinkDiskTest, CloseBeforePlayingClosesNothingAndLaterBlocksAreDropped) {
  std::unique_ptr<Sink> s = std::make_unique<Sink>();
  s->SetEnabled(true);
  EXPECT_TRUE(s->Close().ok());
  EXPECT_TRUE(s->Close().ok());
  EXPECT_TRUE(s->WriteFrame(Block(2, 48000, 2, Noise(480, 1))).ok());
  EXPECT_EQ(OpenDevices(), Devices{});
  EXPECT_FALSE(fs::exists(file("1")));
}

// The first block opens one playing device; blocks of every format follow each other through
// it without gaps, and what the device plays is exactly the converted input.
TEST_F(SinkDiskTest, PlaysConvertedBlocksByteForByte) {
  std::unique_ptr<Sink> s = std::make_unique<Sink>();
  s->SetEnabled(true);
  Bytes u8(960), s32(1920 * 4), f32;
  for (size_t i = 0; i < u8.size(); ++i) u8[i] = static_cast<uint8_t>(i % 255 == 128 ? 1 : i);
  for (size_t i = 0; i < s32.size(); ++i) s32[i] = static_cast<uint8_t>(i * 7 + 3);
  for (int i = 0; i < 960; ++i) {
    auto u = std::bit_cast<uint32_t>(static_cast<float>(i % 200) / 100.0f - 0.995f);
    for (int k = 0; k < 4; ++k) f32.push_back(static_cast<uint8_t>(u >> (8 * k)));
  }
  std::vector<media::AudioFrame> blocks = {
      Block(2, 48000, 2, Noise(4800, 1)), Block(1, 48000, 2, u8), Block(3, 48000, 2, s32),
      Block(4, 48000, 2, f32), Block(2, 48000, 2, Noise(4800, 2))};

  Bytes want;
  for (size_t i = 0; i < blocks.size(); ++i) {
    ASSERT_TRUE(s->WriteFrame(blocks[i]).ok()) << i;
    if (i == 0) {
      EXPECT_EQ(OpenDevices(), (Devices{1, 0})) << "one player, started at once";
    }
    Bytes c = Converted(blocks[i]);
    want.insert(want.end(), c.begin(), c.end());
  }
  flush(*s, 48000, 2);
  EXPECT_EQ(OpenDevices(), (Devices{1, 0})) << "no rebuild for blocks of the same rate";
  EXPECT_TRUE(s->Close().ok());
  EXPECT_EQ(OpenDevices(), Devices{}) << "Close closes the player's device";

  Bytes played = TrimSilence(ReadFile(file("1")));
  ASSERT_EQ(played.size(), TrimSilence(want).size());
  EXPECT_TRUE(played == TrimSilence(want));
  EXPECT_EQ(logs_.Count("audio:"), 0u);
}

TEST_F(SinkDiskTest, PauseAndResumeKeepThePlayer) {
  std::unique_ptr<Sink> s = std::make_unique<Sink>();
  s->SetEnabled(true);
  Bytes a = Noise(4800, 1), dropped = Noise(4800, 2), b = Noise(4800, 3);
  ASSERT_TRUE(s->WriteFrame(Block(2, 48000, 2, a)).ok());
  ASSERT_EQ(OpenDevices(), (Devices{1, 0}));

  s->SetEnabled(false);
  EXPECT_FALSE(s->Enabled());
  EXPECT_EQ(OpenDevices(), (Devices{0, 1}));
  EXPECT_TRUE(s->WriteFrame(Block(2, 48000, 2, dropped)).ok());

  fs::path other = OutputTo("2");  // any new device would write here
  s->SetEnabled(true);
  EXPECT_EQ(OpenDevices(), (Devices{1, 0}));
  ASSERT_TRUE(s->WriteFrame(Block(2, 48000, 2, b)).ok());
  flush(*s, 48000, 2);
  EXPECT_TRUE(s->Close().ok());

  EXPECT_FALSE(fs::exists(other)) << "resuming made a new player";
  EXPECT_TRUE(WithoutSilence(ReadFile(file("1"))) == Concat({a, b}))
      << "the same player plays the block before the pause and the one after, not the dropped one";
}

// Blocks of other rates and channel counts are converted for the one player the Sink opened:
// no new device, and each plays for its own length at 48000 Hz stereo. An unknown format is
// refused and changes nothing.
TEST_F(SinkDiskTest, OtherRatesAndChannelCountsKeepThePlayer) {
  std::unique_ptr<Sink> s = std::make_unique<Sink>();
  s->SetEnabled(true);
  // Noise counts stereo frames of 4 bytes: c is 4410 mono samples.
  Bytes a = Noise(1200, 1), b = Noise(4410, 2), c = Noise(2205, 3), d = Noise(600, 4);
  ASSERT_TRUE(s->WriteFrame(Block(2, 48000, 2, a)).ok());
  OutputTo("2");  // any new device would write here
  ASSERT_TRUE(s->WriteFrame(Block(2, 44100, 2, b)).ok());  // 100 ms
  ASSERT_TRUE(s->WriteFrame(Block(2, 44100, 1, c)).ok());  // 100 ms
  base::Status st = s->WriteFrame(Block(0, 22050, 1, Noise(10, 9)));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "unexpected EOF");
  ASSERT_TRUE(s->WriteFrame(Block(2, 48000, 2, d)).ok());
  EXPECT_EQ(OpenDevices(), (Devices{1, 0}));
  flush(*s, 48000, 2);
  EXPECT_TRUE(s->Close().ok());
  EXPECT_FALSE(fs::exists(file("2"))) << "a new rate or channel count opened a device";
  EXPECT_EQ(OpenDevices(), Devices{});

  // Without silent samples: a slow run may leave the device without data between blocks.
  Bytes played = WithoutSilence(ReadFile(file("1")));
  // 25 ms + 100 ms + 100 ms + 12.5 ms at 48000 Hz stereo, less the resampler's delay.
  const double want = (1200 + 4800 + 4800 + 600) * 4;
  EXPECT_NEAR(static_cast<double>(played.size()), want, 48 * 4 * 5) << "bytes played";
  EXPECT_TRUE(Bytes(played.begin(), played.begin() + 4800) == a) << "48 kHz stereo unchanged";
  EXPECT_TRUE(Bytes(played.end() - 2400, played.end()) == d);
}

}  // namespace
}  // namespace corvane::audio
