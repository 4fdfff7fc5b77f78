// The stream packet format: what a sender writes on the TCP connection, and ReadPacket, which
// takes exactly one packet off a file descriptor (normally the socket itself) and never reads
// ahead. Called by the receiver task only; keeps no state between calls.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"

namespace corvane::protocol {

inline constexpr int kHeaderSize = 16;
inline constexpr int kImageHeaderSize = 88;
inline constexpr int kWaveHeaderSize = 16;
// A packet is accepted only when 0 <= Size and Size + kImageHeaderSize <= 2^30.
inline constexpr int64_t kMaxPacketSize = (int64_t{1} << 30) - kImageHeaderSize;

using Tag = std::array<char, 4>;
inline constexpr Tag kVideoType = {'J', 'P', 'E', 'G'};
inline constexpr Tag kAudioType = {'W', 'A', 'V', 'E'};

inline constexpr int32_t kAudioFormatU8 = 1;
inline constexpr int32_t kAudioFormatS16 = 2;
inline constexpr int32_t kAudioFormatS32 = 3;
inline constexpr int32_t kAudioFormatF32 = 4;

struct Header {
  Tag type{};
  uint64_t timestamp = 0;
  int32_t size = 0;
};

struct ImageHeader {
  std::array<float, 16> color_matrix{};
  std::array<float, 3> color_range_min{};
  std::array<float, 3> color_range_max{};
};

struct WaveHeader {
  int32_t format = 0;
  int32_t sample_rate = 0;
  int32_t speakers = 0;
  int32_t frames = 0;
};

struct Packet {
  Header header;
  std::optional<ImageHeader> image;
  std::optional<WaveHeader> wave;
  base::Bytes payload;  // exactly header.size bytes
};

void DecodeImageHeader(const uint8_t (&b)[kImageHeaderSize], ImageHeader* img);
void DecodeWaveHeader(const uint8_t (&b)[kWaveHeaderSize], WaveHeader* w);

// Reads one packet from fd. Errors: "protocol: invalid packet size", "protocol: unknown packet
// type", "EOF" (the stream ended before the first byte of a piece), "unexpected EOF" (inside a
// piece), or the system's read error.
base::Result<Packet> ReadPacket(int fd);

// Time bounds on one packet, for a peer that may stall: a read that would wait past one fails
// with kTimedOut instead of holding the reader for as long as the peer likes. Unset: no bound.
struct ReadLimits {
  // From the call to the packet's first byte: "protocol: no packet within D".
  std::optional<std::chrono::milliseconds> first_byte;
  // From the first byte to the last: "protocol: packet not complete within D (N of M bytes)".
  std::optional<std::chrono::milliseconds> whole;
};
base::Result<Packet> ReadPacket(int fd, const ReadLimits& limits);

// The writing side, for the test sender, the tests and the benchmarks (the viewer never writes
// on the connection): the fixed header followed by the type header, ready to be followed by
// `size` payload bytes. Appended to *out.
void AppendVideoHeader(std::vector<uint8_t>* out, uint64_t timestamp, int32_t size,
                       const ImageHeader& img);
void AppendAudioHeader(std::vector<uint8_t>* out, uint64_t timestamp, int32_t size,
                       const WaveHeader& w);
// Any tag and size, valid or not, with no type header: for fault injection.
void AppendFixedHeader(std::vector<uint8_t>* out, const Tag& tag, uint64_t timestamp, int32_t size);

}  // namespace corvane::protocol
