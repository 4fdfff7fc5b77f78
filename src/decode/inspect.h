// InspectJpeg: one walk over a JPEG's markers, before any pixel is decoded or any pixel buffer
// is set aside. It reads what the frame header declares, counts the scans, finds the end of the
// image and measures the entropy-coded data, so that a frame whose cost or size is out of
// proportion to its bytes is refused for the price of a memchr over them. Pure; any thread.
//
// What it refuses, and why:
//  - no SOI at the start, a segment that runs past the end, a second frame header, no scan, or
//    no EOI after the last scan: the library would fail on each of these too, but only after the
//    output buffer (up to 1 GiB) had been allocated;
//  - arithmetic coding: it can code a flat picture in a few bytes and decodes a scan that ends
//    early as zeros without a warning, so its bytes bound neither its cost nor its memory; no
//    camera or screen encoder writes it;
//  - hierarchical and lossless frames, which the library does not decode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/result.h"

namespace corvane::decode {

struct JpegLayout {
  int width = 0;
  int height = 0;
  int components = 0;
  bool progressive = false;
  int scans = 0;               // SOS markers
  uint64_t blocks = 0;         // 8x8 blocks over all components, without MCU padding
  uint64_t entropy_bytes = 0;  // bytes of coded data after the SOS headers, stuffing included
  size_t end = 0;              // the length of the image: just past its EOI marker
};

// Walks jpeg from its SOI to its first EOI; bytes after the EOI are not read. Errors have code
// kInvalidData, or kUnsupported for a coding the decoder refuses.
base::Result<JpegLayout> InspectJpeg(std::span<const uint8_t> jpeg);

}  // namespace corvane::decode
