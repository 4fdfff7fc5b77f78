// The stream packet format: what a sender writes on the TCP connection, and ReadPacket, which
// takes exactly one packet off a file descriptor (normally the socket itself) and never reads
// ahead. Called by the receiver task only; keeps no state between calls.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/result.h"

namespace corvane::protocol {

inline constexpr int headerSize = 16;
inline constexpr int imageHeaderSize = 88;
inline constexpr int waveHeaderSize = 16;
// A packet is accepted only when 0 <= Size and Size + imageHeaderSize <= 2^30.
inline constexpr int64_t maxPacketSize = (int64_t{1} << 30) - imageHeaderSize;

using Tag = std::array<char, 4>;
inline constexpr Tag VideoType = {'J', 'P', 'E', 'G'};
inline constexpr Tag AudioType = {'W', 'A', 'V', 'E'};

inline constexpr int32_t AudioFormatU8 = 1;
inline constexpr int32_t AudioFormatS16 = 2;
inline constexpr int32_t AudioFormatS32 = 3;
inline constexpr int32_t AudioFormatF32 = 4;

struct Header {
  Tag Type{};
  uint64_t Timestamp = 0;
  int32_t Size = 0;
};

struct ImageHeader {
  std::array<float, 16> ColorMatrix{};
  std::array<float, 3> ColorRangeMin{};
  std::array<float, 3> ColorRangeMax{};
};

struct WaveHeader {
  int32_t Format = 0;
  int32_t SampleRate = 0;
  int32_t Speakers = 0;
  int32_t Frames = 0;
};

struct Packet {
  Header header;
  std::optional<ImageHeader> image;
  std::optional<WaveHeader> wave;
  std::vector<uint8_t> payload;  // exactly header.Size bytes
};

void decodeImageHeader(const uint8_t (&b)[imageHeaderSize], ImageHeader* img);
void decodeWaveHeader(const uint8_t (&b)[waveHeaderSize], WaveHeader* w);

// Reads one packet from fd. Errors: "protocol: invalid packet size", "protocol: unknown packet
// type", "EOF" (the stream ended before the first byte of a piece), "unexpected EOF" (inside a
// piece), or the system's read error.
base::Result<Packet> ReadPacket(int fd);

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
