// ReadPacket against real byte streams: a socketpair for the table, loopback TCP for a reset.
#include "protocol/packet.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "base/fd.h"

// Records the largest single allocation while armed, to show what a lying peer can make the
// reader allocate. GCC cannot see that these new and delete belong together.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
// Both atomics are initialised at compile time, so the replaced operator new can read them even
// when it is called during static initialisation.
std::atomic<bool> track_allocs{false};
std::atomic<size_t> largest_alloc{0};
}  // namespace

// Replaces the allocator for the whole test program, so it also sees what library code allocates
// through it. A failed exchange reloads cur: with n = 100 and cur = 60, if another thread has just
// stored 120, cur becomes 120 and the loop ends without lowering the maximum.
void* operator new(size_t n) {
  if (track_allocs.load(std::memory_order_relaxed)) {
    size_t cur = largest_alloc.load(std::memory_order_relaxed);
    while (n > cur && !largest_alloc.compare_exchange_weak(cur, n)) {
    }
  }
  // malloc(0) may return null, which would look like exhausted memory here, so an empty request
  // asks for one byte.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// The blocks come from malloc, so both the plain and the sized delete must hand them back to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace corvane::protocol {
namespace {

using Bytes = std::vector<uint8_t>;

// The array reference accepts exactly four letters plus the terminator, so a tag of the wrong
// length does not compile. The size is only what the header claims; the caller decides how many
// bytes really follow.
Bytes Fixed(const char (&tag)[5], int32_t size, uint64_t ts = 0) {
  Bytes b;
  AppendFixedHeader(&b, Tag{tag[0], tag[1], tag[2], tag[3]}, ts, size);
  return b;
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes Filler(size_t n, uint8_t v = 0xAB) { return Bytes(n, v); }

// A stream holding exactly `bytes`, then end of stream. The read end is returned; the bytes
// must fit in the socket buffer.
base::UniqueFd StreamOf(const Bytes& bytes) {
  // Nothing reads while this function writes, so a block larger than the socket buffer would hang
  // in write. On return w closes the write end, which is what gives the reader its end of stream
  // after the buffered bytes.
  int sv[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  base::UniqueFd r(sv[0]), w(sv[1]);
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = write(w.get(), bytes.data() + off, bytes.size() - off);
    EXPECT_GT(n, 0);
    // EXPECT does not leave the function, so without this break a failing write would be retried
    // forever.
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  return r;
}

// Reads until end of stream, so the write end must already be closed or this blocks. It empties
// the stream, so it has to come after the call under test.
size_t BytesLeft(int fd) {
  size_t total = 0;
  uint8_t buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) total += static_cast<size_t>(n);
  return total;
}

struct Case {
  const char* name;
  Bytes bytes;
  std::string want_err;  // empty: the packet is read
  int32_t want_size;     // when read
  // Shows how far the reader got: a JPEG rejected for its size leaves its 88 header bytes unread,
  // so the check came before the image header was read.
  size_t want_left;      // bytes still unread after the call
};

TEST(ReadPacket, Table) {
  const int32_t max = static_cast<int32_t>(kMaxPacketSize);
  // The end-of-stream texts depend on where the bytes stop. Ending exactly between two parts gives
  // "EOF", as after 16 + 88 bytes of a JPEG packet; ending inside a part gives "unexpected EOF",
  // as with 50 of 100 payload bytes.
  const Case cases[] = {
      {"jpeg size 0 reads nothing past the type header", Fixed("JPEG", 0) + Filler(88) + Filler(7),
       "", 0, 7},
      {"wave size 0", Fixed("WAVE", 0) + Filler(16) + Filler(3), "", 0, 3},
      {"jpeg with payload leaves the next packet",
       Fixed("JPEG", 5) + Filler(88) + Filler(5) + Fixed("WAVE", 0), "", 5, 16},
      {"wave size disagreeing with its frames is delivered",
       Fixed("WAVE", 3) + Filler(16) + Filler(3), "", 3, 0},
      // The largest allowed size passes the limit: the read gets as far as the payload.
      {"jpeg at the limit", Fixed("JPEG", max) + Filler(88), "EOF", 0, 0},
      {"wave at the limit", Fixed("WAVE", max) + Filler(16), "EOF", 0, 0},
      {"jpeg above the limit", Fixed("JPEG", max + 1) + Filler(88), "protocol: invalid packet size",
       0, 88},
      {"wave above the limit", Fixed("WAVE", max + 1) + Filler(16), "protocol: invalid packet size",
       0, 16},
      {"negative size", Fixed("JPEG", -1) + Filler(88), "protocol: invalid packet size", 0, 88},
      {"most negative size", Fixed("WAVE", INT32_MIN), "protocol: invalid packet size", 0, 0},
      {"size is tested before the tag", Fixed("ABCD", -1), "protocol: invalid packet size", 0, 0},
      {"lower-case tag consumes only the fixed header", Fixed("jpeg", 4) + Filler(88) + Filler(4),
       "protocol: unknown packet type", 0, 92},
      {"unknown tag", Fixed("ABCD", 0), "protocol: unknown packet type", 0, 0},
      {"empty stream", {}, "EOF", 0, 0},
      {"ends inside the fixed header", Filler(10), "unexpected EOF", 0, 0},
      {"ends after the jpeg fixed header", Fixed("JPEG", 10), "EOF", 0, 0},
      {"ends inside the image header", Fixed("JPEG", 10) + Filler(40), "unexpected EOF", 0, 0},
      {"ends after the wave fixed header", Fixed("WAVE", 10), "EOF", 0, 0},
      {"ends inside the wave header", Fixed("WAVE", 10) + Filler(8), "unexpected EOF", 0, 0},
      {"ends before the payload", Fixed("JPEG", 100) + Filler(88), "EOF", 0, 0},
      {"ends halfway through the payload", Fixed("JPEG", 100) + Filler(88) + Filler(50),
       "unexpected EOF", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::UniqueFd fd = StreamOf(c.bytes);
    base::Result<Packet> r = ReadPacket(fd.get());
    if (c.want_err.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(r->header.size, c.want_size);
      EXPECT_EQ(r->payload.size(), static_cast<size_t>(c.want_size));
      // Comparing the two flags for inequality means exactly one of the type headers is present.
      EXPECT_NE(r->image.has_value(), r->wave.has_value());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.want_err);
    }
    // Checked after success and failure alike, so a reader that consumes too much or too little is
    // caught even when its error text is right.
    EXPECT_EQ(BytesLeft(fd.get()), c.want_left);
  }
}

TEST(ReadPacket, DecodesBothHeadersAndPayload) {
  ImageHeader img;
  img.color_matrix[0] = 1.0f;
  img.color_matrix[15] = -2.5f;
  img.color_range_min = {0.0625f, 0.5f, 0.25f};
  img.color_range_max = {0.9375f, 1.0f, 0.75f};
  // A NaN never equals itself, so the loops below compare bit patterns instead of float values.
  img.color_range_max[2] = std::bit_cast<float>(uint32_t{0x7fc00001});  // a NaN payload survives
  Bytes video;
  AppendVideoHeader(&video, 0x0123456789abcdefULL, 3, img);
  video = video + Bytes{1, 2, 3};
  Bytes audio;
  // One 16-bit sample for each of 2 speakers makes 4 bytes, so the declared size agrees with the
  // single frame.
  AppendAudioHeader(&audio, 42, 4, WaveHeader{kAudioFormatS16, 48000, 2, 1});
  audio = audio + Bytes{9, 8, 7, 6};

  // The three packets lie back to back with nothing between them, so a read that stops one byte
  // early or late spoils the next packet.
  base::UniqueFd fd = StreamOf(video + audio + video);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    base::Result<Packet> r = ReadPacket(fd.get());
    ASSERT_TRUE(r.ok()) << r.error().text();
    if (i == 1) {
      EXPECT_EQ(r->header.type, kAudioType);
      EXPECT_EQ(r->header.timestamp, 42u);
      ASSERT_TRUE(r->wave.has_value());
      EXPECT_FALSE(r->image.has_value());
      EXPECT_EQ(r->wave->format, kAudioFormatS16);
      EXPECT_EQ(r->wave->sample_rate, 48000);
      EXPECT_EQ(r->wave->speakers, 2);
      EXPECT_EQ(r->wave->frames, 1);
      EXPECT_EQ(r->payload, (base::Bytes{9, 8, 7, 6}));
      continue;
    }
    EXPECT_EQ(r->header.type, kVideoType);
    EXPECT_EQ(r->header.timestamp, 0x0123456789abcdefULL);
    ASSERT_TRUE(r->image.has_value());
    EXPECT_FALSE(r->wave.has_value());
    for (size_t k = 0; k < 16; ++k) {
      EXPECT_EQ(std::bit_cast<uint32_t>(r->image->color_matrix[k]),
                std::bit_cast<uint32_t>(img.color_matrix[k]));
    }
    for (size_t k = 0; k < 3; ++k) {
      EXPECT_EQ(std::bit_cast<uint32_t>(r->image->color_range_min[k]),
                std::bit_cast<uint32_t>(img.color_range_min[k]));
      EXPECT_EQ(std::bit_cast<uint32_t>(r->image->color_range_max[k]),
                std::bit_cast<uint32_t>(img.color_range_max[k]));
    }
    EXPECT_EQ(r->payload, (base::Bytes{1, 2, 3}));
  }
  // The stream now ends on a packet boundary, which is reported as a plain "EOF" error and not as
  // a packet.
  base::Result<Packet> end = ReadPacket(fd.get());
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().text(), "EOF");
}

TEST(DecodeImageHeader, ReadsLittleEndianFloatBits) {
  uint8_t b[kImageHeaderSize] = {0x00, 0x00, 0x80, 0x3F};                    // 1.0f
  // The 16 matrix floats fill bytes 0 to 63, the three minimum values start at 64 and the three
  // maximum values at 76, so 76 + 8 is the last float of the 88-byte header.
  b[64] = 0x01;                                                              // smallest subnormal
  b[76 + 8] = 0x00, b[76 + 9] = 0x00, b[76 + 10] = 0xC0, b[76 + 11] = 0x7F;  // quiet NaN
  ImageHeader img;
  DecodeImageHeader(b, &img);
  EXPECT_EQ(img.color_matrix[0], 1.0f);
  EXPECT_EQ(img.color_matrix[1], 0.0f);
  EXPECT_EQ(std::bit_cast<uint32_t>(img.color_range_min[0]), 1u);
  EXPECT_TRUE(std::isnan(img.color_range_max[2]));
}

TEST(DecodeWaveHeader, ReadsSignedLittleEndian) {
  // Bytes 80 BB 00 00 read lowest first give 0xBB80, which is 48000. Four FF bytes give -1, so the
  // decoder passes a negative frame count through instead of rejecting it.
  uint8_t b[kWaveHeaderSize] = {4, 0, 0, 0, 0x80, 0xBB, 0, 0, 2, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  WaveHeader w;
  DecodeWaveHeader(b, &w);
  EXPECT_EQ(w.format, kAudioFormatF32);
  EXPECT_EQ(w.sample_rate, 48000);
  EXPECT_EQ(w.speakers, 2);
  EXPECT_EQ(w.frames, -1);
}

// A peer may declare the largest size and then send almost nothing; the reader must not take
// the declared size on trust.
TEST(ReadPacket, HugeDeclaredSizeCostsOnlyWhatArrives) {
  Bytes b = Fixed("JPEG", static_cast<int32_t>(kMaxPacketSize)) + Filler(88) + Filler(10);
  base::UniqueFd fd = StreamOf(b);
  // Recording is armed only around ReadPacket, so building the stream does not count towards the
  // maximum.
  largest_alloc = 0;
  track_allocs = true;
  base::Result<Packet> r = ReadPacket(fd.get());
  track_allocs = false;
  ASSERT_FALSE(r.ok());
  // Ten payload bytes did arrive, so the stream ended inside the payload; with none the text would
  // be "EOF".
  EXPECT_EQ(r.error().text(), "unexpected EOF");
  // The next test has a payload of over 20 MiB accepted, so the size limit lies above that, and a
  // reader that reserved the declared size at once would break this 4 MiB bound.
  EXPECT_LE(largest_alloc.load(), size_t{4} << 20);
}

// A large payload arriving in many pieces ends as one buffer of exactly Size bytes.
TEST(ReadPacket, LargePayloadArrivesWhole) {
  const int32_t size = (20 << 20) + 12345;
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  base::UniqueFd r(sv[0]), w(sv[1]);
  Bytes b;
  // With one speaker and one byte per sample, the frame count equals the byte count.
  AppendAudioHeader(&b, 7, size, WaveHeader{kAudioFormatU8, 8000, 1, size});
  b.resize(b.size() + static_cast<size_t>(size));
  // Starts at 32 to keep the 16-byte fixed header and the 16-byte wave header intact. The
  // position-dependent pattern exposes lost or swapped pieces that a constant fill would hide.
  for (size_t i = 32; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 31);
  // The packet is far larger than a socket buffer, so writing it on this thread before reading
  // would block for good.
  std::jthread writer([&] {
    for (size_t off = 0; off < b.size();) {
      ssize_t n = write(w.get(), b.data() + off, std::min<size_t>(b.size() - off, 100000));
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
    // Closes the write end so that the last ReadPacket below meets the end of the stream instead
    // of waiting for more.
    w.Reset();
  });
  // b is itself larger than the payload, so it must be allocated before recording starts or it
  // would break the bound below.
  largest_alloc = 0;
  track_allocs = true;
  base::Result<Packet> p = ReadPacket(r.get());
  track_allocs = false;
  ASSERT_TRUE(p.ok()) << p.error().text();
  ASSERT_EQ(p->payload.size(), static_cast<size_t>(size));
  // Together these two checks rule out a buffer that overshoots while growing, such as one that
  // doubles past the payload size, even if it is trimmed afterwards.
  EXPECT_EQ(p->payload.capacity(), static_cast<size_t>(size));
  EXPECT_LE(largest_alloc.load(), static_cast<size_t>(size));
  bool same = true;
  // Payload byte i was byte i + 32 of the stream. Gathering the result in one flag avoids some 20
  // million separate expectations.
  for (size_t i = 0; i < p->payload.size(); ++i) same &= p->payload[i] == uint8_t((i + 32) * 31);
  EXPECT_TRUE(same);
  writer.join();
  base::Result<Packet> end = ReadPacket(r.get());
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().text(), "EOF");
}

// Any other failure of the stream comes back as the system's own error.
TEST(ReadPacket, ConnectionResetIsTheSystemError) {
  base::UniqueFd lst(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(lst.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(lst.get(), 1), 0);
  socklen_t len = sizeof a;
  // The bind used port 0, so the kernel picked a free port; this reads it back into a for the
  // connect below.
  ASSERT_EQ(getsockname(lst.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  base::UniqueFd c(socket(AF_INET, SOCK_STREAM, 0));
  // The listen backlog completes the connection before accept is called, so one thread can play
  // both ends.
  ASSERT_EQ(connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  base::UniqueFd s(accept(lst.get(), nullptr, nullptr));
  ASSERT_TRUE(s.valid());
  // Declares 1000 payload bytes but sends 10, so the reader still wants more when the connection
  // is reset.
  Bytes b = Fixed("JPEG", 1000) + Filler(88) + Filler(10);
  ASSERT_EQ(write(s.get(), b.data(), b.size()), static_cast<ssize_t>(b.size()));
  // Lingering with a zero timeout makes close send a reset. An ordinary close would end the stream
  // in order and give "unexpected EOF" instead.
  linger lg{1, 0};  // close with RST
  ASSERT_EQ(setsockopt(s.get(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg), 0);
  s.Reset();
  base::Result<Packet> r = ReadPacket(c.get());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "Connection reset by peer");
}

}  // namespace
}  // namespace corvane::protocol
