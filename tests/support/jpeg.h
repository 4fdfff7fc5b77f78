// Test helper: JPEG test images made with libturbojpeg's compressor. Used by the decoder tests
// and the benchmarks; single-threaded, returns owned byte vectors.
#pragma once

#include <turbojpeg.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace corvane::testing {

// Compresses a packed BGRA picture; empty on failure.
inline std::vector<uint8_t> EncodeJpeg(const std::vector<uint8_t>& bgra, int w, int h,
                                       int subsamp = TJSAMP_420, int quality = 80) {
  tjhandle c = tjInitCompress();
  if (c == nullptr) return {};
  unsigned char* out = nullptr;
  unsigned long size = 0;
  std::vector<uint8_t> jpeg;
  if (tjCompress2(c, bgra.data(), w, 0, h, TJPF_BGRA, &out, &size, subsamp, quality, 0) == 0) {
    jpeg.assign(out, out + size);
  }
  tjFree(out);
  tjDestroy(c);
  return jpeg;
}

// A picture with smooth gradients, a few hard edges and some fine texture, so that its JPEG
// size and decode cost resemble a camera or desktop frame rather than a flat fill.
inline std::vector<uint8_t> TestPattern(int w, int h) {
  std::vector<uint8_t> p(size_t(w) * h * 4);
  uint32_t seed = 12345;
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      seed = seed * 1103515245u + 12345u;
      const int noise = int((seed >> 16) % 6) - 3;
      const bool box = ((x * 8 / w) + (y * 6 / h)) % 2 == 0;
      uint8_t* q = &p[(size_t(y) * w + x) * 4];
      auto clamp = [](int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); };
      q[0] = clamp(x * 255 / w + noise);
      q[1] = clamp(y * 255 / h + (box ? 40 : -40) + noise);
      q[2] = clamp((x + y) * 255 / (w + h) + noise);
      q[3] = 255;
    }
  }
  return p;
}

inline std::vector<uint8_t> EncodeTestPattern(int w, int h, int subsamp = TJSAMP_420,
                                              int quality = 80) {
  return EncodeJpeg(TestPattern(w, h), w, h, subsamp, quality);
}

}  // namespace corvane::testing
