// The window's CPU scaler: flat areas stay exactly flat, known values land where pixel centres
// say, the vector code matches the plain code byte for byte, and no read leaves the source
// (the buffers are exactly the picture's size, so the sanitizer builds catch an overread).
#include "media/scale.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace corvane::media {
namespace {

struct Geometry {
  int64_t sw, sh, dw, dh;
};

// Reductions and enlargements by whole and odd ratios, one-pixel sides, sizes that leave a
// partial group of four columns, the window benchmark's 1080p into 720p, and halvings.
// clang-format off
const Geometry kGeometries[] = {
    {64, 32, 1280, 640}, {64, 32, 320, 160}, {1920, 1080, 1280, 720}, {960, 540, 320, 180},
    {33, 17, 47, 29},    {47, 29, 33, 17},   {1, 1, 5, 3},            {1, 7, 9, 2},
    {7, 1, 2, 9},        {5, 3, 1, 1},       {2, 2, 3, 3},            {100, 10, 7, 10},
    {640, 360, 320, 180}, {66, 21, 33, 10},  // halved, where the vector code averages
};
// clang-format on

std::vector<uint8_t> Scaled(const std::vector<uint8_t>& src, const Geometry& g, bool vector,
                            int64_t dst_pad = 0) {
  const int64_t stride = g.dw * 4 + dst_pad;
  std::vector<uint8_t> dst(static_cast<size_t>(stride * g.dh), 0xAB);
  PixelScaler s;
  s.set_vector(vector);
  s.Scale(src.data(), g.sw, g.sh, g.sw * 4, dst.data(), g.dw, g.dh, stride);
  return dst;
}

TEST(PixelScaler, FlatStaysExactlyFlat) {
  for (const Geometry& g : kGeometries) {
    std::vector<uint8_t> src(static_cast<size_t>(g.sw * g.sh * 4));
    const uint8_t px[4] = {0x10, 0x20, 0xFF, 0xE0};
    for (size_t i = 0; i < src.size(); i++) src[i] = px[i % 4];
    for (bool vector : {false, true}) {
      const std::vector<uint8_t> dst = Scaled(src, g, vector);
      int wrong = 0;
      for (size_t i = 0; i < dst.size(); i++) wrong += dst[i] != px[i % 4];
      EXPECT_EQ(wrong, 0) << g.sw << "x" << g.sh << " -> " << g.dw << "x" << g.dh
                          << (vector ? " vector" : " plain");
    }
  }
}

TEST(PixelScaler, CentresAlignedAndEdgesClamped) {
  // Two pixels, 0 and 64 in every channel, to four: the outer samples fall beyond the centres
  // and clamp, the inner ones a quarter of the way in from each.
  const std::vector<uint8_t> src = {0, 0, 0, 0, 64, 64, 64, 64};
  for (bool vector : {false, true}) {
    const std::vector<uint8_t> dst = Scaled(src, {2, 1, 4, 1}, vector);
    const uint8_t want[4] = {0, 16, 48, 64};
    for (int x = 0; x < 4; x++) {
      for (int c = 0; c < 4; c++) EXPECT_EQ(dst[4 * x + c], want[x]) << x << " " << c;
    }
  }
}

TEST(PixelScaler, VectorCodeMatchesPlainCode) {
  std::mt19937 rng(7);
  for (const Geometry& g : kGeometries) {
    std::vector<uint8_t> src(static_cast<size_t>(g.sw * g.sh * 4));
    for (auto& b : src) b = static_cast<uint8_t>(rng());
    // A padded destination: the bytes between rows stay untouched.
    const std::vector<uint8_t> plain = Scaled(src, g, false, 12);
    const std::vector<uint8_t> vector = Scaled(src, g, true, 12);
    EXPECT_EQ(plain, vector) << g.sw << "x" << g.sh << " -> " << g.dw << "x" << g.dh;
    const int64_t stride = g.dw * 4 + 12;
    for (int64_t y = 0; y < g.dh; y++) {
      for (int64_t i = g.dw * 4; i < stride; i++) {
        ASSERT_EQ(vector[static_cast<size_t>(y * stride + i)], 0xAB);
      }
    }
  }
}

TEST(PixelScaler, SameSizeIsACopyAndTheScalerServesManyGeometries) {
  PixelScaler s;
  std::mt19937 rng(3);
  for (const Geometry& g : {Geometry{13, 5, 13, 5}, Geometry{13, 5, 26, 10}, Geometry{13, 5, 13, 5},
                            Geometry{8, 8, 3, 3}}) {
    std::vector<uint8_t> src(static_cast<size_t>(g.sw * g.sh * 4));
    for (auto& b : src) b = static_cast<uint8_t>(rng());
    std::vector<uint8_t> dst(static_cast<size_t>(g.dw * g.dh * 4));
    s.Scale(src.data(), g.sw, g.sh, g.sw * 4, dst.data(), g.dw, g.dh, g.dw * 4);
    if (g.sw == g.dw) {
      EXPECT_EQ(dst, src);
    } else {
      EXPECT_EQ(dst, Scaled(src, g, true)) << "a reused scaler answers as a fresh one";
    }
  }
}

}  // namespace
}  // namespace corvane::media
