// Frame: one decoded picture, rows packed, in one of two byte orders. A cheap value: its pixels
// live in a pooled, reference-counted buffer (media::FramePool) that every copy of the Frame
// shares, so a sink keeps the picture by keeping a copy of the Frame, for as long as it needs
// it, and nothing writes the pixels while any copy is alive.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/bytes.h"
#include "media/frame_pool.h"

namespace corvane::media {

// The byte order of a pixel in memory. The decoder writes either as cheaply; the window takes
// the one its renderer uploads without converting, the webcam takes kBgra.
enum class PixelOrder { kBgra, kRgba };

// A picture as the YUV planes its JPEG codes (full-range BT.601), 4:2:0 or 4:2:2, for a sink that
// takes them without RGB (the webcam packs them to YUYV). Luma rows are y_stride bytes apart
// (at least the width), chroma rows uv_stride (at least half the width, rounded up); chroma has
// half the rows (rounded up) in 4:2:0 and all of them in 4:2:2.
struct YuvPlanes {
  std::span<const uint8_t> y, u, v;
  int64_t y_stride = 0;
  int64_t uv_stride = 0;
  bool chroma_half_height = false;
};

struct Frame {
  // width * height * 4 bytes in `order`, alpha 0xFF. Inside `buffer` when there is one; else
  // borrowed from the producer for the call the frame is handed over in only.
  std::span<const uint8_t> pix;
  int64_t width = 0;
  int64_t height = 0;
  int64_t stride = 0;  // always width * 4
  uint64_t timestamp = 0;
  PixelOrder order = PixelOrder::kBgra;
  // When the last byte of the packet that carried the picture was read; unset (epoch) for a
  // picture that came from no packet.
  std::chrono::steady_clock::time_point read_end{};
  // The pooled buffer that holds pix; it goes back to its pool when the last Frame that holds
  // it goes. Null for a picture a producer only lends (tests, a one-off picture): a sink that
  // keeps such a frame copies it into a buffer of its own.
  std::shared_ptr<const PixelBuffer> buffer;
  // Set, with pix empty, for a picture decoded to YUV planes rather than to `order`: only for a
  // sink whose FrameNeed asked for them. The planes lie in `buffer`, which holds
  // PlaneScaler::kPad (32) readable bytes past the last one for the scalers' block loads.
  std::optional<YuvPlanes> yuv;
  // The received JPEG the picture came from, shared rather than copied: the window keeps the
  // one on screen for a screenshot. Null when the producer has none to give.
  std::shared_ptr<const base::Bytes> jpeg;
};

// Whether pix holds exactly width * height * 4 bytes, with a size > 0: a frame a sink may draw.
bool WellFormed(const Frame& frame);
// Whether the frame is a picture in YUV planes whose rows all lie inside them, with a size > 0.
bool WellFormedYuv(const Frame& frame);

}  // namespace corvane::media
