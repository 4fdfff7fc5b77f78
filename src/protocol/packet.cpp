#include "protocol/packet.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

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
constexpr size_t payloadStep = size_t{4} << 20;

uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

uint64_t le64(const uint8_t* p) { return uint64_t{le32(p)} | uint64_t{le32(p + 4)} << 32; }

void put32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put64(std::vector<uint8_t>* out, uint64_t v) {
  put32(out, static_cast<uint32_t>(v));
  put32(out, static_cast<uint32_t>(v >> 32));
}

base::Error eof() { return base::Error("EOF"); }
base::Error unexpectedEOF() { return base::Error("unexpected EOF"); }

// Reads into p until n bytes have arrived; *got counts them, so a caller filling one piece in
// several calls can tell an end before the first byte from one inside it.
base::Status readSome(int fd, uint8_t* p, size_t n, size_t* got) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::Error::Sys(errno);
    }
    if (r == 0) return *got == 0 ? eof() : unexpectedEOF();
    p += r;
    n -= static_cast<size_t>(r);
    *got += static_cast<size_t>(r);
  }
  return base::Ok();
}

base::Status readFull(int fd, uint8_t* p, size_t n) {
  size_t got = 0;
  return readSome(fd, p, n, &got);
}

base::Status readPayload(int fd, size_t size, std::vector<uint8_t>* out) {
  size_t got = 0;
  while (got < size) {
    if (out->size() == got) {
      size_t next = std::min(size, std::max(2 * got, payloadStep));
      out->reserve(next);  // exact, so the finished buffer holds no slack
      out->resize(next);
    }
    base::Status st = readSome(fd, out->data() + got, out->size() - got, &got);
    if (!st.ok()) return st;
  }
  return base::Ok();
}

}  // namespace

void decodeImageHeader(const uint8_t (&b)[imageHeaderSize], ImageHeader* img) {
  const uint8_t* p = b;
  auto next = [&p] {
    float f = std::bit_cast<float>(le32(p));
    p += 4;
    return f;
  };
  for (float& f : img->ColorMatrix) f = next();
  for (float& f : img->ColorRangeMin) f = next();
  for (float& f : img->ColorRangeMax) f = next();
}

void decodeWaveHeader(const uint8_t (&b)[waveHeaderSize], WaveHeader* w) {
  w->Format = static_cast<int32_t>(le32(b));
  w->SampleRate = static_cast<int32_t>(le32(b + 4));
  w->Speakers = static_cast<int32_t>(le32(b + 8));
  w->Frames = static_cast<int32_t>(le32(b + 12));
}

base::Result<Packet> ReadPacket(int fd) {
  uint8_t fixed[headerSize];
  if (base::Status st = readFull(fd, fixed, sizeof fixed); !st.ok()) return st.error();

  Packet pkt;
  std::memcpy(pkt.header.Type.data(), fixed, 4);
  pkt.header.Timestamp = le64(fixed + 4);
  pkt.header.Size = static_cast<int32_t>(le32(fixed + 12));
  if (pkt.header.Size < 0 || pkt.header.Size > maxPacketSize) {
    return base::Error("protocol: invalid packet size");
  }

  if (pkt.header.Type == VideoType) {
    uint8_t b[imageHeaderSize];
    if (base::Status st = readFull(fd, b, sizeof b); !st.ok()) return st.error();
    decodeImageHeader(b, &pkt.image.emplace());
  } else if (pkt.header.Type == AudioType) {
    uint8_t b[waveHeaderSize];
    if (base::Status st = readFull(fd, b, sizeof b); !st.ok()) return st.error();
    decodeWaveHeader(b, &pkt.wave.emplace());
  } else {
    return base::Error("protocol: unknown packet type");
  }

  if (base::Status st = readPayload(fd, static_cast<size_t>(pkt.header.Size), &pkt.payload);
      !st.ok()) {
    return st.error();
  }
  return pkt;
}

void AppendFixedHeader(std::vector<uint8_t>* out, const Tag& tag, uint64_t timestamp,
                       int32_t size) {
  out->insert(out->end(), tag.begin(), tag.end());
  put64(out, timestamp);
  put32(out, static_cast<uint32_t>(size));
}

void AppendVideoHeader(std::vector<uint8_t>* out, uint64_t timestamp, int32_t size,
                       const ImageHeader& img) {
  AppendFixedHeader(out, VideoType, timestamp, size);
  for (float f : img.ColorMatrix) put32(out, std::bit_cast<uint32_t>(f));
  for (float f : img.ColorRangeMin) put32(out, std::bit_cast<uint32_t>(f));
  for (float f : img.ColorRangeMax) put32(out, std::bit_cast<uint32_t>(f));
}

void AppendAudioHeader(std::vector<uint8_t>* out, uint64_t timestamp, int32_t size,
                       const WaveHeader& w) {
  AppendFixedHeader(out, AudioType, timestamp, size);
  put32(out, static_cast<uint32_t>(w.Format));
  put32(out, static_cast<uint32_t>(w.SampleRate));
  put32(out, static_cast<uint32_t>(w.Speakers));
  put32(out, static_cast<uint32_t>(w.Frames));
}

}  // namespace corvane::protocol
