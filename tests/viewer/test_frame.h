// Test helpers shared by the window tests: a solid frame as the decoder hands it over, and a
// pixel comparison that allows for the renderer's rounding.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/bytes.h"
#include "media/frame.h"

namespace corvane::viewer {

// A solid frame of colour argb, stored B first as the decoder writes it, with the received
// JPEG it came from when one is given.
struct TestFrame {
  TestFrame(int64_t w, int64_t h, uint32_t argb, std::vector<uint8_t> jpeg = {}) {
    pix.resize(static_cast<size_t>(w * h * 4));
    for (size_t i = 0; i < pix.size(); i += 4) {
      pix[i] = argb & 0xFF;
      pix[i + 1] = (argb >> 8) & 0xFF;
      pix[i + 2] = (argb >> 16) & 0xFF;
      pix[i + 3] = argb >> 24;
    }
    f.pix = pix;
    f.width = w;
    f.height = h;
    f.stride = w * 4;
    if (!jpeg.empty()) f.jpeg = std::make_shared<const base::Bytes>(jpeg.begin(), jpeg.end());
  }
  std::vector<uint8_t> pix;
  media::Frame f;
};

// Whether two 0xAARRGGBB pixels differ by at most 2 in every channel.
inline bool Near(uint32_t a, uint32_t b) {
  for (int s = 0; s < 32; s += 8) {
    if (std::abs(static_cast<int>((a >> s) & 0xFF) - static_cast<int>((b >> s) & 0xFF)) > 2) {
      return false;
    }
  }
  return true;
}

}  // namespace corvane::viewer
