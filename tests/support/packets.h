// Test helpers: the wire packets a sender writes, built with the protocol's own header writers,
// and a blocking send of all of them.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <vector>

#include "protocol/packet.h"

namespace corvane::testing {

using Bytes = std::vector<uint8_t>;

// Writes all of b; false when the peer went away.
inline bool SendAll(int fd, const Bytes& b) {
  for (size_t off = 0; off < b.size();) {
    ssize_t n = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// A video packet carrying jpeg.
inline Bytes VideoPacket(const Bytes& jpeg, uint64_t ts = 0) {
  Bytes p;
  protocol::AppendVideoHeader(&p, ts, static_cast<int32_t>(jpeg.size()), {});
  p.insert(p.end(), jpeg.begin(), jpeg.end());
  return p;
}

// An audio packet carrying pcm in the given format (1, 2 or 4 bytes a sample).
inline Bytes AudioPacket(const Bytes& pcm, int32_t format, int32_t rate = 48000,
                         int32_t channels = 2) {
  Bytes p;
  int32_t width = format == 1 ? 1 : format == 2 ? 2 : 4;
  protocol::AppendAudioHeader(
      &p, 0, static_cast<int32_t>(pcm.size()),
      {format, rate, channels, static_cast<int32_t>(pcm.size()) / (width * channels)});
  p.insert(p.end(), pcm.begin(), pcm.end());
  return p;
}

// A video packet of n filler bytes (0x5A): for tests that count and weigh, not decode.
inline Bytes FillerVideoPacket(uint64_t ts, size_t n) {
  Bytes b;
  protocol::AppendVideoHeader(&b, ts, static_cast<int32_t>(n), protocol::ImageHeader{});
  b.resize(b.size() + n, 0x5A);
  return b;
}

// An audio packet of n filler bytes (0x11), 48 kHz stereo signed 16-bit.
inline Bytes FillerAudioPacket(uint64_t ts, size_t n) {
  Bytes b;
  protocol::AppendAudioHeader(
      &b, ts, static_cast<int32_t>(n),
      protocol::WaveHeader{protocol::kAudioFormatS16, 48000, 2, static_cast<int32_t>(n / 4)});
  b.resize(b.size() + n, 0x11);
  return b;
}

}  // namespace corvane::testing
