// BGRA, and a JPEG's own YUV planes, to packed YUYV (full-range BT.601) for the webcam writer. Pure functions,
// callable from any thread; the caller owns both buffers. BgraToYuyv picks the widest vector
// kernel this CPU has and produces exactly the bytes of the scalar reference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "media/frame.h"

namespace corvane::webcam {

// Bytes of one YUYV frame: the width rounded up to even, times height, times 2.
size_t YuyvSize(int64_t w, int64_t h);

// Converts a packed BGRA frame of w x h pixels into YuyvSize(w, h) bytes at out. Each pair of
// pixels becomes Y0 U Y1 V with the chroma of the left pixel; an odd row ends with its last
// pixel paired with itself. Alpha is ignored.
void BgraToYuyv(const uint8_t* bgra, uint8_t* out, int64_t w, int64_t h);

// Packs a frame's YUV planes (media::Frame::yuv, 4:2:0 or 4:2:2) into YuyvSize(width, height)
// bytes at out, with no colour conversion: the chroma pair of each two pixels as the JPEG coded
// it; an odd row ends with its last pixel paired with itself. False, with nothing written, when
// the frame has no well-formed planes (media::WellFormedYuv).
bool YuvToYuyv(const media::Frame& frame, std::span<uint8_t> out);

// The planes as packed BGRA (width * height * 4 bytes at out), full range as the JPEG coded them,
// for a camera that takes BGRA. False, with nothing written, as for YuvToYuyv.
bool YuvToBgra(const media::Frame& frame, std::span<uint8_t> out);

// The same conversion one pixel pair at a time; the reference the fast path is held to.
void BgraToYuyvScalar(const uint8_t* bgra, uint8_t* out, int64_t w, int64_t h);

inline uint8_t RgbToY(uint32_t r, uint32_t g, uint32_t b) {
  return uint8_t((19595 * r + 38470 * g + 7471 * b) >> 16);
}

inline uint8_t ClampByte(int64_t v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

inline uint8_t RgbToCb(uint32_t r, uint32_t g, uint32_t b) {
  return ClampByte((32768 * int64_t{b} - 11059 * int64_t{r} - 21709 * int64_t{g} + 8388608) >> 16);
}

inline uint8_t RgbToCr(uint32_t r, uint32_t g, uint32_t b) {
  return ClampByte((32768 * int64_t{r} - 27439 * int64_t{g} - 5329 * int64_t{b} + 8388608) >> 16);
}

namespace detail {

// The vector kernels behind BgraToYuyv, exposed so tests can hold each one to the reference.
// A kernel is usable only when its *Supported() says so.
bool Avx2Supported();
bool Sse2Supported();
void BgraToYuyvAvx2(const uint8_t* bgra, uint8_t* out, int64_t w, int64_t h);
void BgraToYuyvSse2(const uint8_t* bgra, uint8_t* out, int64_t w, int64_t h);

}  // namespace detail

}  // namespace corvane::webcam
