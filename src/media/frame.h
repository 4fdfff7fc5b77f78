// Frame: one decoded picture, rows packed, in one of two byte orders. pix is borrowed from the
// decoder and stays valid only until its next Decode; a sink keeps what it needs before Push
// returns, by copying it or, for the sink the pipeline hands the frame to last, by taking the
// decoder's buffer through storage.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/bytes.h"

namespace corvane::media {

// The byte order of a pixel in memory. The decoder writes either as cheaply; the window takes
// the one its renderer uploads without converting, the webcam takes kBgra.
enum class PixelOrder { kBgra, kRgba };

struct Frame {
  std::span<const uint8_t> pix;  // width * height * 4 bytes in `order`, alpha 0xFF
  int64_t width = 0;
  int64_t height = 0;
  int64_t stride = 0;  // always width * 4
  uint64_t timestamp = 0;
  PixelOrder order = PixelOrder::kBgra;
  // When the last byte of the packet that carried the picture was read; unset (epoch) for a
  // picture that came from no packet.
  std::chrono::steady_clock::time_point read_end{};
  // The decoder's buffer behind pix, or null. The last sink of a frame may swap it for a
  // buffer of its own, any size, and so keep the pixels without copying them: the decoder
  // decodes its next picture into whatever it got back.
  std::vector<uint8_t>* storage = nullptr;
  // The received JPEG the picture came from, shared rather than copied: the window keeps the
  // one on screen for a screenshot. Null when the producer has none to give.
  std::shared_ptr<const base::Bytes> jpeg;
};

}  // namespace corvane::media
