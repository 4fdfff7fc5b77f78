// The receiver against the real corvane-send binary on loopback: what it sends decodes, and its
// fault modes produce the errors the receiver must survive.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <span>
#include <thread>

#include "receive/receiver.h"
#include "receive/disconnects.h"
#include "receive/receiver_send_process.h"

namespace corvane::receive {

using media::AudioFrame;
using media::Sender;
using media::VideoFrame;
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Pixels are packed with no padding between rows, top row first, so pixel (x, y) starts at byte (y
// * w + x) * 3.
struct Decoded {
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;
};

// Decodes in two steps, since the header must give the size before the pixel buffer can be
// allocated. A failure in either step gives nullopt, and the handle is destroyed before the result
// is looked at, so both outcomes release it.
std::optional<Decoded> Decode(std::span<const uint8_t> jpeg) {
  tjhandle h = tjInitDecompress();
  Decoded d;
  int ss = 0, cs = 0;
  bool ok = tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &d.w, &d.h, &ss, &cs) == 0;
  if (ok) {
    d.rgb.resize(static_cast<size_t>(d.w) * d.h * 3);
    // A pitch of 0 tells TurboJPEG that rows are w * 3 bytes apart, which matches the size the
    // buffer was just given.
    ok = tjDecompress2(h, jpeg.data(), jpeg.size(), d.rgb.data(), d.w, 0, d.h, TJPF_RGB, 0) == 0;
  }
  tjDestroy(h);
  if (!ok) return std::nullopt;
  return d;
}

// Checks one stream end to end: the frames have the size asked for, the picture changes, time goes
// forward, and audio arrives beside the video. The audio block is taken last because it waits in
// its own queue while the five frames are taken.
TEST(CorvaneSend, PatternAndToneArriveAndDecode) {
  SendProcess p({"--size", "320x240", "--fps", "50", "--audio-format", "2"});
  ASSERT_GT(p.port(), 0) << p.Log();
  Receiver r(p.sender(), Fast());
  r.Start();
  std::vector<VideoFrame> frames;
  for (int i = 0; i < 5; ++i) {
    std::optional<VideoFrame> v = r.video().TakeFor(20s);
    ASSERT_TRUE(v);
    frames.push_back(std::move(*v));
  }
  std::optional<AudioFrame> a = r.audio().TakeFor(20s);
  r.Close();
  for (const VideoFrame& v : frames) {
    std::optional<Decoded> d = Decode(v.jpeg);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->w, 320);
    EXPECT_EQ(d->h, 240);
  }
  EXPECT_NE(frames[0].jpeg, frames[1].jpeg);  // the pattern moves
  EXPECT_LT(frames[0].timestamp, frames[4].timestamp);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->format, protocol::kAudioFormatS16);
  EXPECT_EQ(a->sample_rate, 48000);
  EXPECT_EQ(a->speakers, 2);
  // 480 samples per channel at 48000 Hz make a 10 ms block.
  EXPECT_EQ(a->frames, 480);
  // 480 samples x 2 channels x 2 bytes each = 1920 bytes.
  EXPECT_EQ(a->pcm.size(), 480u * 2 * 2);
}

// Runs a fresh sender for each sample format and converts one known sample back to the range -1 to
// 1, so a wrong width, byte order or scale shows up as a wrong level.
TEST(CorvaneSend, EveryAudioFormatCarriesTheTone) {
  for (int format = 1; format <= 4; ++format) {
    SCOPED_TRACE(format);
    SendProcess p({"--no-video", "--audio-format", std::to_string(format), "--audio-rate", "8000",
                   "--audio-channels", "1", "--tone", "100", "--audio-level", "0.5"});
    ASSERT_GT(p.port(), 0) << p.Log();
    Receiver r(p.sender(), Fast());
    r.Start();
    std::optional<AudioFrame> a = r.audio().TakeFor(20s);
    r.Close();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->format, format);
    // 10 ms at 8000 Hz is 80 samples, and with one channel the block holds 80 * width bytes.
    EXPECT_EQ(a->frames, 80);
    const size_t width = format == 1 ? 1 : format == 2 ? 2 : 4;
    ASSERT_EQ(a->pcm.size(), 80 * width);
    // Sample 20 of a 100 Hz tone at 8 kHz is a quarter period in: the peak, at level 0.5.
    const uint8_t* s = a->pcm.data() + 20 * width;
    double peak = 0;
    switch (format) {
      case 1:
        // 8-bit samples are unsigned with silence at 128, so a byte of 192 gives 64 / 127, about
        // 0.504.
        peak = (s[0] - 128) / 127.0;
        break;
      case 2:
        // The low byte comes first, and the cast brings back the sign: bytes 00 40 give 16384,
        // about 0.5, and 00 C0 give -16384, about -0.5.
        peak = static_cast<int16_t>(s[0] | s[1] << 8) / 32767.0;
        break;
      case 3: {
        // The top byte is widened to uint32_t before the shift, because as an int a value of 128
        // or more shifted by 24 would not fit.
        uint32_t u = s[0] | s[1] << 8 | s[2] << 16 | uint32_t{s[3]} << 24;
        peak = static_cast<int32_t>(u) / 2147483647.0;
        break;
      }
      case 4: {
        uint32_t u = s[0] | s[1] << 8 | s[2] << 16 | uint32_t{s[3]} << 24;
        // These four bytes are already a float, so the bits are reinterpreted and not scaled.
        peak = std::bit_cast<float>(u);
        break;
      }
    }
    // A 10 ms block is one whole period of 100 Hz, so every block starts at phase 0.
    EXPECT_NEAR(std::fabs(peak), 0.5, 0.02);
  }
}

TEST(CorvaneSend, SolidColourIsExact) {
  SendProcess p({"--size", "64x48", "--solid", "FF8000"});
  ASSERT_GT(p.port(), 0) << p.Log();
  Receiver r(p.sender(), Fast());
  r.Start();
  std::optional<VideoFrame> v = r.video().TakeFor(20s);
  r.Close();
  ASSERT_TRUE(v);
  std::optional<Decoded> d = Decode(v->jpeg);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->w, 64);
  ASSERT_EQ(d->h, 48);
  // The pixel in the middle, row 24 and column 32, starts at byte (24 * 64 + 32) * 3 = 4704. The
  // size checks above keep this index inside the buffer.
  const uint8_t* px = d->rgb.data() + (24 * 64 + 32) * 3;
  // JPEG is lossy and converts between colour spaces, so each channel may be off by up to 3.
  EXPECT_NEAR(px[0], 0xFF, 3);
  EXPECT_NEAR(px[1], 0x80, 3);
  EXPECT_NEAR(px[2], 0x00, 3);
}

// The files hold only a few bytes and are not decodable pictures, so they can arrive unchanged
// only if nothing on the way decodes or re-encodes them.
TEST(CorvaneSend, JpegDirIsSentAsIsInNameOrder) {
  auto dir = std::filesystem::temp_directory_path() / ("corvane-send-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::vector<std::vector<uint8_t>> files = {{0xFF, 0xD8, 1, 2, 3}, {0xFF, 0xD8, 4, 5}};
  for (size_t i = 0; i < files.size(); ++i) {
    // The temporary stream is closed at the end of the statement, so each file is complete on disk
    // before the sender starts.
    std::ofstream(dir / ("f" + std::to_string(i) + ".jpg"), std::ios::binary)
        .write(reinterpret_cast<const char*>(files[i].data()),
               static_cast<std::streamsize>(files[i].size()));
  }
  // Must be skipped by the sender: if it were sent, the sequence checked below would not match.
  std::ofstream(dir / "notes.txt") << "not a picture";
  {
    SendProcess p({"--jpeg-dir", dir.string(), "--fps", "0", "--frames", "3"});
    ASSERT_GT(p.port(), 0) << p.Log();
    Receiver r(p.sender(), Fast());
    Disconnects d;
    // Attached before Start, so that the first disconnect cannot be missed.
    d.Attach(r);
    r.Start();
    // Unpaced, each connection gets exactly 3 frames and then ends.
    EXPECT_EQ(d.First(), "EOF");
    r.Close();
    // At least 3 and not exactly 3, because the receiver may have dialled again and queued more
    // before Close.
    ASSERT_GE(r.video().Size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      const base::Bytes jpeg = r.video().TryTake()->jpeg;
      // Two files fill three frames by starting over: f0, f1, f0.
      EXPECT_EQ(std::vector<uint8_t>(jpeg.begin(), jpeg.end()), files[i % 2]);
    }
  }
  std::filesystem::remove_all(dir);
}

// Each case breaks the very first packet or closes before it, so no frame may reach the queue. The
// text tells a close between packets ("EOF") from one inside a packet ("unexpected EOF").
TEST(CorvaneSend, FaultModes) {
  const struct {
    const char* fault;
    const char* want_err;
  } cases[] = {
      {"accept-close", "EOF"},
      {"close-mid-packet", "unexpected EOF"},
      // A first packet that is no packet at all: whatever this is, it is not a sender.
      {"bad-tag", "receive: not a sender"},
      {"negative-size", "receive: not a sender (protocol: invalid packet size)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    SendProcess p({"--size", "64x48", "--fault", c.fault});
    ASSERT_GT(p.port(), 0) << p.Log();
    Receiver r(p.sender(), Fast());
    Disconnects d;
    d.Attach(r);
    r.Start();
    EXPECT_EQ(d.First(), c.want_err);
    r.Close();
    EXPECT_EQ(r.video().Size(), 0u);
  }
}

// The receiver hands payloads on without checking that they are pictures. The payload must also be
// non-empty, since an empty one would fail to decode as well and prove nothing.
TEST(CorvaneSend, BadJpegPayloadsArriveButDoNotDecode) {
  SendProcess p({"--fault", "bad-jpeg"});
  ASSERT_GT(p.port(), 0) << p.Log();
  Receiver r(p.sender(), Fast());
  r.Start();
  std::optional<VideoFrame> v = r.video().TakeFor(20s);
  r.Close();
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->jpeg.empty());
  EXPECT_FALSE(Decode(v->jpeg));
}

TEST(CorvaneSend, StallAfterKeepsTheConnectionOpen) {
  SendProcess p({"--size", "64x48", "--fps", "100", "--stall-after", "3"});
  ASSERT_GT(p.port(), 0) << p.Log();
  Receiver r(p.sender(), Fast());
  Disconnects d;
  d.Attach(r);
  r.Start();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(r.video().TakeFor(20s));
  // Ten more frame periods bring nothing, and the connection stays up.
  EXPECT_FALSE(r.video().TakeFor(100ms));
  // An empty result means that no disconnect has been reported up to now.
  EXPECT_FALSE(d.First(0s));
  r.Close();
}

// A sender that stops writing inside a packet is dropped once the packet's time is up, and the
// next connection streams again.
TEST(CorvaneSend, StallMidPacketIsDroppedAtThePacketLimit) {
  SendProcess p({"--size", "64x48", "--fps", "100", "--fault", "stall-mid-packet",
                 "--stall-after", "3"});
  ASSERT_GT(p.port(), 0) << p.Log();
  ReceiverOptions o = Fast();
  o.packet_limit = 500ms;
  Receiver r(p.sender(), o);
  Disconnects d;
  d.Attach(r);
  r.Start();
  // Takes all the whole frames of the first connection, so a frame that comes after the drop can
  // only belong to the next one.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(r.video().TakeFor(20s));
  auto error = d.First();
  ASSERT_TRUE(error);
  // Only the start is compared, since the text goes on with byte counts that depend on the
  // packet's size.
  EXPECT_TRUE(error->starts_with("protocol: packet not complete within 500ms (")) << *error;
  // Redialled: the next connection's first frames come through.
  EXPECT_TRUE(r.video().TakeFor(20s));
  r.Close();
}

// A client that never reads must not hold up another: its queue fills and its frames drop.
TEST(CorvaneSend, StuckClientDoesNotStallOthers) {
  // Big payloads without encoding costs: one 256 KB file sent over and over.
  auto dir = std::filesystem::temp_directory_path() / ("corvane-stuck-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  {
    std::vector<char> big(256 << 10);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131);
    std::ofstream(dir / "big.jpg", std::ios::binary).write(big.data(), big.size());
  }
  SendProcess p({"--jpeg-dir", dir.string(), "--fps", "200"});
  ASSERT_GT(p.port(), 0) << p.Log();
  base::UniqueFd stuck(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int small = 4096;
  // Set before connect, because the receive buffer's size influences the window offered in the
  // handshake. A small one makes the sender's writes to this client back up early.
  setsockopt(stuck.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(p.port()));
  ASSERT_EQ(connect(stuck.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The stuck client must be connected before the receiver dials, or the frames could flow with
  // nothing in their way.
  ASSERT_TRUE(p.WaitLog("connected"));
  Receiver r(p.sender(), Fast());
  r.Start();
  // 25 MB: far more than the stuck client's socket buffers can take.
  int got = 0;
  for (; got < 100; ++got) {
    // Stops at the first frame that fails to come within 20 s, so the count checked below shows
    // how far the stream got.
    if (!r.video().TakeFor(20s)) break;
  }
  r.Close();
  EXPECT_EQ(got, 100);
  std::filesystem::remove_all(dir);
}

TEST(CorvaneSend, SigtermEndsCleanly) {
  SendProcess p({"--size", "64x48"});
  ASSERT_GT(p.port(), 0) << p.Log();
  Receiver r(p.sender(), Fast());
  r.Start();
  // Waits for a frame, so that the signal arrives while a client is being served.
  ASSERT_TRUE(r.video().TakeFor(20s));
  kill(p.pid(), SIGTERM);
  // Wait gives -1 for a process killed by the signal, so 0 shows that it handled SIGTERM and
  // exited by itself. It also marks the process as reaped, which keeps the destructor from
  // signalling it again.
  EXPECT_EQ(p.Wait(), 0);
  r.Close();
}

TEST(CorvaneSend, RejectsBadOptions) {
  for (const char* bad : {"--size=12", "--subsamp=411", "--fault=nope", "--bogus"}) {
    SCOPED_TRACE(bad);
    // No port is expected here. The constructor stops waiting when the process closes its log pipe
    // by exiting, so the usage text has been collected by the time it is read.
    SendProcess p({bad});
    EXPECT_EQ(p.Wait(), 2);
    EXPECT_NE(p.Log().find("usage: corvane-send"), std::string::npos);
  }
}

}  // namespace
}  // namespace corvane::receive
