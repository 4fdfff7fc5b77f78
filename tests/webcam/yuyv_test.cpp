/*
 * Checks the BGRA to YUYV conversion at three levels: hand-computed pixel pairs, the buffer size
 * rule, and agreement between kernels. The scalar converter is first pinned to known bytes and
 * then serves as the reference for the dispatching converter and the vector kernels. Those kernels
 * are called directly only where the CPU supports them. Comparisons are exact, so a rounding
 * difference of one fails.
 */
#include "webcam/yuyv.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <vector>

namespace corvane::webcam {
namespace {

struct Px {
  uint8_t r, g, b;
};

// Takes colours as r, g, b and stores them in memory order b, g, r, alpha.
std::vector<uint8_t> Bgra(std::initializer_list<Px> px, uint8_t alpha = 255) {
  std::vector<uint8_t> v;
  for (const Px& p : px) v.insert(v.end(), {p.b, p.g, p.r, alpha});
  return v;
}

TEST(Yuyv, PixelPairs) {
  struct Case {
    std::string name;
    Px left, right;
    std::array<uint8_t, 4> want;  // Y0 U Y1 V
  };
  const std::vector<Case> cases = {
      {"white", {255, 255, 255}, {255, 255, 255}, {255, 128, 255, 128}},
      {"black", {0, 0, 0}, {0, 0, 0}, {0, 128, 0, 128}},
      {"grey", {128, 128, 128}, {128, 128, 128}, {128, 128, 128, 128}},
      // The chroma is the left pixel's alone.
      {"red then blue", {255, 0, 0}, {0, 0, 255}, {76, 84, 29, 255}},
      {"green", {0, 255, 0}, {0, 255, 0}, {149, 43, 149, 21}},
      {"blue", {0, 0, 255}, {0, 0, 255}, {29, 255, 29, 107}},
  };
  for (const auto& c : cases) {
    // Alpha must have no effect on the output, so each pair has to give the same four bytes at all
    // three values.
    for (uint8_t alpha : {uint8_t{255}, uint8_t{0}, uint8_t{77}}) {
      const auto in = Bgra({c.left, c.right}, alpha);
      std::array<uint8_t, 4> scalar{}, fast{};
      BgraToYuyvScalar(in.data(), scalar.data(), 2, 1);
      BgraToYuyv(in.data(), fast.data(), 2, 1);
      EXPECT_EQ(scalar, c.want) << c.name << " alpha " << int(alpha);
      EXPECT_EQ(fast, c.want) << c.name << " alpha " << int(alpha);
    }
    // The single-value helpers must agree with the converters: each pixel has its own luma, but
    // both chroma values come from the left one. For red then blue that is 76 and 29 for Y, with
    // red's 84 and 255 for Cb and Cr.
    EXPECT_EQ(RgbToY(c.left.r, c.left.g, c.left.b), c.want[0]) << c.name;
    EXPECT_EQ(RgbToCb(c.left.r, c.left.g, c.left.b), c.want[1]) << c.name;
    EXPECT_EQ(RgbToY(c.right.r, c.right.g, c.right.b), c.want[2]) << c.name;
    EXPECT_EQ(RgbToCr(c.left.r, c.left.g, c.left.b), c.want[3]) << c.name;
  }
}

TEST(Yuyv, Sizes) {
  // Odd widths round up to a whole pair: 3 becomes 4 pixels of 2 bytes, 8 in all.
  EXPECT_EQ(YuyvSize(3, 1), 8u);
  EXPECT_EQ(YuyvSize(2, 1), 4u);
  EXPECT_EQ(YuyvSize(1, 5), 20u);
  EXPECT_EQ(YuyvSize(1280, 720), 1843200u);
  EXPECT_EQ(YuyvSize(1921, 1080), 1922u * 1080 * 2);
}

TEST(Yuyv, OddWidthPairsLastPixelWithItself) {
  // Two rows of three: each row's third pixel makes a pair of its own.
  const auto in = Bgra({{255, 255, 255},
                        {0, 0, 0},
                        {255, 0, 0},  //
                        {0, 0, 255},
                        {0, 255, 0},
                        {128, 128, 128}});
  // Eight bytes per row. Red ends the first row, so its luma 76 appears twice; pairing across the
  // row end would put the next row's blue there instead.
  const std::vector<uint8_t> want = {255, 128, 0,   128, 76,  84,  76,  255,  //
                                     29,  255, 149, 107, 128, 128, 128, 128};
  std::vector<uint8_t> scalar(YuyvSize(3, 2)), fast(YuyvSize(3, 2));
  BgraToYuyvScalar(in.data(), scalar.data(), 3, 2);
  BgraToYuyv(in.data(), fast.data(), 3, 2);
  EXPECT_EQ(scalar, want);
  EXPECT_EQ(fast, want);
}

// Every vector kernel this CPU runs must give the reference's bytes, for every width remainder
// and for rows that do not start on a vector boundary; the sentinel after the frame must stay.
TEST(Yuyv, VectorKernelsMatchScalarOnRandomFrames) {
  using Kernel = void (*)(const uint8_t*, uint8_t*, int64_t, int64_t);
  struct K {
    const char* name;
    bool usable;
    Kernel fn;
  };
  const std::vector<K> kernels = {
      {"dispatch", true, BgraToYuyv},
      {"avx2", detail::Avx2Supported(), detail::BgraToYuyvAvx2},
      {"sse2", detail::Sse2Supported(), detail::BgraToYuyvSse2},
  };
  std::mt19937 rng(20240301);
  std::vector<std::pair<int64_t, int64_t>> sizes;
  // Widths up to 67 leave every possible tail length after blocks of up to 64 pixels.
  for (int64_t w = 1; w <= 67; w++) {
    for (int64_t h : {1, 2, 3, 7}) sizes.emplace_back(w, h);
  }
  sizes.emplace_back(1920, 1080);
  sizes.emplace_back(1921, 9);
  for (const auto& [w, h] : sizes) {
    std::vector<uint8_t> in(size_t(w * h * 4));
    for (auto& b : in) b = uint8_t(rng());
    // The extra byte is the sentinel. It is part of the vectors compared below, so a kernel that
    // writes one byte too many fails the equality check.
    std::vector<uint8_t> want(YuyvSize(w, h) + 1, 0xA5);
    BgraToYuyvScalar(in.data(), want.data(), w, h);
    ASSERT_EQ(want.back(), 0xA5);
    for (const K& k : kernels) {
      // Calling a kernel the CPU lacks instructions for would crash the test.
      if (!k.usable) continue;
      std::vector<uint8_t> got(want.size(), 0xA5);
      k.fn(in.data(), got.data(), w, h);
      ASSERT_EQ(got, want) << k.name << " " << w << "x" << h;
    }
  }
}

// Saturated and extreme channel values, where a lost carry or a signed overflow would show.
TEST(Yuyv, VectorKernelsMatchScalarOnExtremes) {
  std::vector<uint8_t> in;
  const uint8_t levels[] = {0, 1, 127, 128, 254, 255};
  for (uint8_t b : levels)
    for (uint8_t g : levels)
      for (uint8_t r : levels)
        for (uint8_t r2 : {uint8_t{0}, uint8_t{255}})
          in.insert(in.end(), {b, g, r, 0, 255, 0, r2, 255});
  // 6 * 6 * 6 * 2 = 432 pairs, so one row of 864 pixels. The varied pixel is on the left of each
  // pair, where it sets the chroma as well as its own luma.
  const int64_t w = int64_t(in.size() / 4);
  std::vector<uint8_t> want(YuyvSize(w, 1)), got(YuyvSize(w, 1));
  BgraToYuyvScalar(in.data(), want.data(), w, 1);
  BgraToYuyv(in.data(), got.data(), w, 1);
  EXPECT_EQ(got, want);
  // Called directly, since the dispatching converter may have picked another kernel.
  if (detail::Sse2Supported()) {
    detail::BgraToYuyvSse2(in.data(), got.data(), w, 1);
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace corvane::webcam
