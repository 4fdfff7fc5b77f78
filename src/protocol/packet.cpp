#include "protocol/packet.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/duration.h"

namespace corvane::protocol {
namespace {

// One packet on the wire; integers and floats little-endian, no padding, no trailer:
//
//   offset 0        4                    12        16
//          +--------+--------------------+---------+
//          |  Type  |     Timestamp      |  Size   |      fixed header (16 bytes)
//          | "JPEG" |        u64         |   i32   |
//          | "WAVE" |                    |         |
//          +--------+--------------------+---------+
//
//   "JPEG" 16                        80                 92                 104
//          +-------------------------+------------------+------------------+
//          | ColorMatrix  16 x f32   | RangeMin 3 x f32 | RangeMax 3 x f32 |   image header (88)
//          +-------------------------+------------------+------------------+
//
//   "WAVE" 16        20           24         28        32
//          +---------+------------+----------+---------+
//          | Format  | SampleRate | Speakers | Frames  |                 wave header (16)
//          |   i32   |    i32     |   i32    |   i32   |
//          +---------+------------+----------+---------+
//
//   then Size bytes of payload: one JPEG image, or PCM samples encoded as Format says.
//
// Size is checked before the tag, so a packet bad in both ways reports the size; an unknown
// tag leaves the stream just past the fixed header.

// Payload buffers grow as bytes arrive, never to more than twice what has been received or
// this first step, so a peer that declares a gigabyte and sends a few bytes costs little.
constexpr size_t kPayloadStep = size_t{4} << 20;

uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

uint64_t Le64(const uint8_t* p) { return uint64_t{Le32(p)} | uint64_t{Le32(p + 4)} << 32; }

void Put32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void Put64(std::vector<uint8_t>* out, uint64_t v) {
  Put32(out, static_cast<uint32_t>(v));
  Put32(out, static_cast<uint32_t>(v >> 32));
}

base::Error Eof() { return base::Error(base::ErrorCode::kEof, "EOF"); }
base::Error UnexpectedEof() {
  return base::Error(base::ErrorCode::kUnexpectedEof, "unexpected EOF");
}

using Clock = std::chrono::steady_clock;

// Where one ReadPacket stands against its limits. Without limits every read simply blocks.
struct Reader {
  int fd;
  const ReadLimits* limits = nullptr;
  Clock::time_point deadline = Clock::time_point::max();
  size_t total = 0;     // bytes of the packet read so far
  size_t expected = 0;  // the whole packet's size, once its header told it
  bool not_socket = false;

  // Waits until fd has something to read (data, its end or an error) or the deadline passes.
  base::Status WaitReadable() {
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return TimedOut();
      pollfd p{fd, POLLIN, 0};
      int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX)));
      if (n < 0 && errno != EINTR) return base::Error::Sys(errno);
      if (n > 0) return base::Ok();
    }
  }

  base::Error TimedOut() const {
    if (total == 0) {
      return base::Error(base::ErrorCode::kTimedOut,
                         "protocol: no packet within " + base::FormatDuration(*limits->first_byte));
    }
    std::string of = expected > 0 ? std::to_string(expected) : "?";
    return base::Error(base::ErrorCode::kTimedOut, "protocol: packet not complete within " +
                                                       base::FormatDuration(*limits->whole) + " (" +
                                                       std::to_string(total) + " of " + of +
                                                       " bytes)");
  }

  static constexpr ssize_t kWaited = -2;        // nothing was there; now something is
  static constexpr ssize_t kTimedOutRead = -3;  // the deadline passed

  // One read that never waits past the deadline. What has arrived is taken without a poll
  // first (the common case on a busy stream costs no more than a plain read); only a read that
  // would block waits, in poll, for the time left. A descriptor that is no socket (a pipe, a
  // file in the tests and fuzzers) is polled before each read.
  ssize_t BoundedRead(uint8_t* p, size_t n) {
    if (Clock::now() >= deadline) return kTimedOutRead;
    if (!not_socket) {
      ssize_t r = ::recv(fd, p, n, MSG_DONTWAIT);
      if (r >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTSOCK)) return r;
      if (errno == ENOTSOCK) not_socket = true;
    }
    if (base::Status st = WaitReadable(); !st.ok()) {
      if (st.error().code() == base::ErrorCode::kTimedOut) return kTimedOutRead;
      errno = st.error().sys_errno();
      return -1;
    }
    return not_socket ? ::read(fd, p, n) : kWaited;
  }

  // Reads into p until n bytes have arrived; *got counts them, so a caller filling one piece in
  // several calls can tell an end before the first byte from one inside it.
  base::Status ReadSome(uint8_t* p, size_t n, size_t* got) {
    while (n > 0) {
      ssize_t r = limits != nullptr ? BoundedRead(p, n) : ::read(fd, p, n);
      if (r == kWaited) continue;
      if (r == kTimedOutRead) return TimedOut();
      if (r < 0) {
        if (errno == EINTR) continue;
        return base::Error::Sys(errno);
      }
      if (r == 0) return *got == 0 ? Eof() : UnexpectedEof();
      if (total == 0 && limits != nullptr) {
        // The packet has begun: from here the whole of it must come within its own bound.
        deadline = limits->whole ? Clock::now() + *limits->whole : Clock::time_point::max();
      }
      p += r;
      n -= static_cast<size_t>(r);
      *got += static_cast<size_t>(r);
      total += static_cast<size_t>(r);
    }
    return base::Ok();
  }

  base::Status ReadFull(uint8_t* p, size_t n) {
    size_t got = 0;
    return ReadSome(p, n, &got);
  }

  // Bytes leave what resize adds uninitialised: every byte is read into right after.
  base::Status ReadPayload(size_t size, base::Bytes* out) {
    size_t got = 0;
    while (got < size) {
      if (out->size() == got) {
        size_t next = std::min(size, std::max(2 * got, kPayloadStep));
        // A new buffer of exactly `next` bytes, so the finished one holds no slack, with what
        // has arrived copied in one memcpy (vector's own reallocation moves byte by byte for an
        // allocator other than std::allocator, which made large payloads slower).
        base::Bytes bigger;
        bigger.reserve(next);
        bigger.resize(next);
        if (got > 0) std::memcpy(bigger.data(), out->data(), got);
        *out = std::move(bigger);
      }
      base::Status st = ReadSome(out->data() + got, out->size() - got, &got);
      if (!st.ok()) return st;
    }
    return base::Ok();
  }
};

base::Result<Packet> Read(Reader& in) {
  uint8_t fixed[kHeaderSize];
  if (base::Status st = in.ReadFull(fixed, sizeof fixed); !st.ok()) return st.error();

  Packet pkt;
  std::memcpy(pkt.header.type.data(), fixed, 4);
  pkt.header.timestamp = Le64(fixed + 4);
  pkt.header.size = static_cast<int32_t>(Le32(fixed + 12));
  if (pkt.header.size < 0 || pkt.header.size > kMaxPacketSize) {
    return base::Error(base::ErrorCode::kInvalidData, "protocol: invalid packet size");
  }

  if (pkt.header.type == kVideoType) {
    uint8_t b[kImageHeaderSize];
    in.expected = kHeaderSize + kImageHeaderSize + static_cast<size_t>(pkt.header.size);
    if (base::Status st = in.ReadFull(b, sizeof b); !st.ok()) return st.error();
    DecodeImageHeader(b, &pkt.image.emplace());
  } else if (pkt.header.type == kAudioType) {
    uint8_t b[kWaveHeaderSize];
    in.expected = kHeaderSize + kWaveHeaderSize + static_cast<size_t>(pkt.header.size);
    if (base::Status st = in.ReadFull(b, sizeof b); !st.ok()) return st.error();
    DecodeWaveHeader(b, &pkt.wave.emplace());
  } else {
    return base::Error(base::ErrorCode::kInvalidData, "protocol: unknown packet type");
  }

  if (base::Status st = in.ReadPayload(static_cast<size_t>(pkt.header.size), &pkt.payload);
      !st.ok()) {
    return st.error();
  }
  return pkt;
}

}  // namespace

void DecodeImageHeader(const uint8_t (&b)[kImageHeaderSize], ImageHeader* img) {
  const uint8_t* p = b;
  auto next = [&p] {
    float f = std::bit_cast<float>(Le32(p));
    p += 4;
    return f;
  };
  for (float& f : img->color_matrix) f = next();
  for (float& f : img->color_range_min) f = next();
  for (float& f : img->color_range_max) f = next();
}

void DecodeWaveHeader(const uint8_t (&b)[kWaveHeaderSize], WaveHeader* w) {
  w->format = static_cast<int32_t>(Le32(b));
  w->sample_rate = static_cast<int32_t>(Le32(b + 4));
  w->speakers = static_cast<int32_t>(Le32(b + 8));
  w->frames = static_cast<int32_t>(Le32(b + 12));
}

base::Result<Packet> ReadPacket(int fd) {
  Reader in{fd};
  return Read(in);
}

base::Result<Packet> ReadPacket(int fd, const ReadLimits& limits) {
  Reader in{fd, &limits};
  if (limits.first_byte) in.deadline = Clock::now() + *limits.first_byte;
  return Read(in);
}

void AppendFixedHeader(std::vector<uint8_t>* out, const Tag& tag, uint64_t timestamp,
                       int32_t size) {
  out->insert(out->end(), tag.begin(), tag.end());
  Put64(out, timestamp);
  Put32(out, static_cast<uint32_t>(size));
}

void AppendVideoHeader(std::vector<uint8_t>* out, uint64_t timestamp, int32_t size,
                       const ImageHeader& img) {
  AppendFixedHeader(out, kVideoType, timestamp, size);
  for (float f : img.color_matrix) Put32(out, std::bit_cast<uint32_t>(f));
  for (float f : img.color_range_min) Put32(out, std::bit_cast<uint32_t>(f));
  for (float f : img.color_range_max) Put32(out, std::bit_cast<uint32_t>(f));
}

void AppendAudioHeader(std::vector<uint8_t>* out, uint64_t timestamp, int32_t size,
                       const WaveHeader& w) {
  AppendFixedHeader(out, kAudioType, timestamp, size);
  Put32(out, static_cast<uint32_t>(w.format));
  Put32(out, static_cast<uint32_t>(w.sample_rate));
  Put32(out, static_cast<uint32_t>(w.speakers));
  Put32(out, static_cast<uint32_t>(w.frames));
}

}  // namespace corvane::protocol
