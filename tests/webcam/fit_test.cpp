#include "webcam/fit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include "media/frame_pool.h"
#include "media/scale.h"
#include "webcam/yuyv.h"

namespace corvane::webcam {
namespace {

struct Bgra {
  uint8_t b, g, r, a;
  bool operator==(const Bgra&) const = default;
};

std::vector<uint8_t> Flat(int64_t w, int64_t h, Bgra c) {
  std::vector<uint8_t> v(size_t(w * h * 4));
  for (size_t i = 0; i < v.size(); i += 4) {
    v[i] = c.b;
    v[i + 1] = c.g;
    v[i + 2] = c.r;
    v[i + 3] = c.a;
  }
  return v;
}

Bgra At(std::span<const uint8_t> pix, int64_t w, int64_t x, int64_t y) {
  const uint8_t* p = &pix[size_t((y * w + x) * 4)];
  return {p[0], p[1], p[2], p[3]};
}

// The filters' rounding, and the 4:2:2 conversion's where a test converts; a flat area keeps
// its exact colour through scaling, so a dimmed one (a flat 255 as 253) fails.
MATCHER_P(Near, c, "") {
  auto close = [](uint8_t a, uint8_t b) { return std::abs(int(a) - int(b)) <= 1; };
  return close(arg.b, c.b) && close(arg.g, c.g) && close(arg.r, c.r);
}

TEST(PlaceInside, KeepsTheAspectRatioAndCentres) {
  struct Case {
    int64_t ow, oh, w, h;
    Placement want;
  };
  const Case cases[] = {
      {1280, 720, 1280, 720, {0, 0, 1280, 720}}, {1280, 720, 1920, 1080, {0, 0, 1280, 720}},
      {1280, 720, 640, 480, {160, 0, 960, 720}},  // 4:3 in 16:9: bars left and right
      {1280, 720, 480, 640, {370, 0, 540, 720}},  // portrait
      {640, 480, 1920, 1080, {0, 60, 640, 360}},  // 16:9 in 4:3: bars above and below
      {1281, 720, 640, 480, {160, 0, 960, 720}},  // odd leftover: the extra pixel on the right
      {1280, 720, 1000, 3, {0, 358, 1280, 4}},    // 3.84 rounds to 4
      {1280, 720, 100000, 1, {0, 359, 1280, 1}},  // never thinner than a pixel
      {1280, 720, 1, 100000, {639, 0, 1, 720}},
  };
  for (const Case& c : cases) {
    const Placement p = PlaceInside(c.ow, c.oh, c.w, c.h);
    EXPECT_EQ(p, c.want) << c.w << "x" << c.h << " in " << c.ow << "x" << c.oh << ": got " << p.x
                         << "," << p.y << " " << p.width << "x" << p.height;
  }
}

// The sizes a rotating or re-configured sender goes through, one after another into one
// output: each picture lands where PlaceInside says, and what an earlier, wider picture left
// behind is black again.
TEST(Fitter, LetterboxesEachSizeIntoTheOneOutput) {
  Fitter fit(1280, 720);
  const Bgra black{0, 0, 0, 0xFF}, red{0, 0, 0xFF, 0xFF}, blue{0xFF, 0, 0, 0xFF};

  const auto wide = Flat(640, 480, red);
  auto out = fit.Fit(wide, 640, 480);
  ASSERT_EQ(out.size(), size_t(1280 * 720 * 4));
  for (int64_t y : {0, 360, 719}) {
    EXPECT_EQ(At(out, 1280, 159, y), black);
    EXPECT_THAT(At(out, 1280, 160, y), Near(red));
    EXPECT_THAT(At(out, 1280, 640, y), Near(red));
    EXPECT_THAT(At(out, 1280, 1119, y), Near(red));
    EXPECT_EQ(At(out, 1280, 1120, y), black);
  }

  const auto tall = Flat(480, 640, blue);
  out = fit.Fit(tall, 480, 640);
  ASSERT_EQ(out.size(), size_t(1280 * 720 * 4));
  for (int64_t y : {0, 360, 719}) {
    EXPECT_EQ(At(out, 1280, 200, y), black) << "left over from the wider picture";
    EXPECT_EQ(At(out, 1280, 369, y), black);
    EXPECT_THAT(At(out, 1280, 370, y), Near(blue));
    EXPECT_THAT(At(out, 1280, 909, y), Near(blue));
    EXPECT_EQ(At(out, 1280, 910, y), black);
    EXPECT_EQ(At(out, 1280, 1000, y), black);
  }

  // A picture of the output's own size is passed through, not copied.
  const auto same = Flat(1280, 720, red);
  out = fit.Fit(same, 1280, 720);
  EXPECT_EQ(out.data(), same.data());
  EXPECT_EQ(out.size(), same.size());
}

// A one-pixel checkerboard halved must come out grey: a nearest-pixel scaler would give all
// black or all white.
TEST(Fitter, FiltersRatherThanPicksPixels) {
  const int64_t w = 256, h = 144;
  std::vector<uint8_t> board(size_t(w * h * 4));
  for (int64_t y = 0; y < h; y++) {
    for (int64_t x = 0; x < w; x++) {
      const uint8_t v = (x + y) % 2 ? 0xFF : 0;
      uint8_t* p = &board[size_t((y * w + x) * 4)];
      p[0] = p[1] = p[2] = v;
      p[3] = 0xFF;
    }
  }
  Fitter fit(128, 72);
  auto out = fit.Fit(board, w, h);
  ASSERT_EQ(out.size(), size_t(128 * 72 * 4));
  for (int64_t y = 1; y < 71; y += 7) {
    for (int64_t x = 1; x < 127; x += 9) {
      const Bgra p = At(out, 128, x, y);
      EXPECT_NEAR(p.g, 128, 8) << x << "," << y;
    }
  }
  std::vector<uint8_t> yuyv(YuyvSize(128, 72));
  ASSERT_TRUE(fit.FitToYuyv(board, w, h, yuyv));
  for (size_t i = 0; i < yuyv.size(); i += 2) ASSERT_NEAR(yuyv[i], 128, 8) << "luma byte " << i;
}

// A smooth picture (at most about one step a pixel), so that scaling before or after the
// conversion gives nearly the same values, whatever pixel a pair's chroma is sited on, and
// any difference beyond the filters' rounding is a fault.
std::vector<uint8_t> Gradient(int64_t w, int64_t h) {
  std::vector<uint8_t> v(size_t(w * h * 4));
  const int64_t sw = std::max<int64_t>(w, 200), sh = std::max<int64_t>(h, 160);
  for (int64_t y = 0; y < h; y++) {
    for (int64_t x = 0; x < w; x++) {
      uint8_t* p = &v[size_t((y * w + x) * 4)];
      p[0] = uint8_t(40 + 160 * y / sh);
      p[1] = uint8_t(200 - 150 * x / sw);
      p[2] = uint8_t(30 + 200 * x / sw);
      p[3] = 0xFF;
    }
  }
  return v;
}

// Pictures of each shape go through one output after another, including ones that start at an
// odd column (a pair split between bar and picture) and odd output widths (the last pixel
// paired with itself). Each YUYV frame must be the fitted BGRA picture converted: bars and
// the split pairs exactly, the picture to within the filters' rounding.
TEST(Fitter, ConvertsScaledPicturesAsTheFittedBgraWouldBe) {
  struct Case {
    int64_t ow, oh;
    std::vector<std::pair<int64_t, int64_t>> sizes;
  };
  const Case cases[] = {
      {1280, 720, {{640, 480}, {480, 640}, {1920, 1080}, {1280, 720}, {640, 480}}},
      {64, 48, {{30, 48}, {130, 96}, {31, 47}, {48, 64}, {200, 20}}},
      {65, 48, {{30, 48}, {130, 96}, {31, 47}, {48, 64}, {65, 48}, {200, 20}}},
      {33, 17, {{7, 3}, {3, 7}, {1, 1}, {66, 34}}},
  };
  for (const Case& c : cases) {
    Fitter fit(c.ow, c.oh);
    std::vector<uint8_t> got(YuyvSize(c.ow, c.oh), 0x55);
    std::vector<uint8_t> want(got.size());
    for (auto [w, h] : c.sizes) {
      const auto pic = Gradient(w, h);
      ASSERT_TRUE(fit.FitToYuyv(pic, w, h, got));
      Fitter reference(c.ow, c.oh);
      BgraToYuyvScalar(reference.Fit(pic, w, h).data(), want.data(), c.ow, c.oh);
      const Placement p = PlaceInside(c.ow, c.oh, w, h);
      const int64_t stride = (c.ow + 1) / 2 * 2;
      int bad = 0;
      for (int64_t y = 0; y < c.oh && bad < 5; y++) {
        for (int64_t x = 0; x < stride && bad < 5; x++) {
          // Byte 2x is pixel x's luma; byte 2x + 1 the chroma its pair takes from its left pixel.
          const int64_t px = std::min(x, c.ow - 1);
          const int64_t chroma_px = std::min(x / 2 * 2, c.ow - 1);
          const bool luma_in = px >= p.x && px < p.x + p.width && y >= p.y && y < p.y + p.height;
          const bool chroma_in =
              chroma_px >= p.x && chroma_px < p.x + p.width && y >= p.y && y < p.y + p.height;
          const size_t i = size_t((y * stride + x) * 2);
          const int luma_slack = luma_in ? 3 : 0, chroma_slack = chroma_in ? 4 : 0;
          if (std::abs(int(got[i]) - int(want[i])) > luma_slack ||
              std::abs(int(got[i + 1]) - int(want[i + 1])) > chroma_slack) {
            ADD_FAILURE() << w << "x" << h << " in " << c.ow << "x" << c.oh << " at " << x << ","
                          << y << ": got " << int(got[i]) << "/" << int(got[i + 1]) << " want "
                          << int(want[i]) << "/" << int(want[i + 1]);
            bad++;
          }
        }
      }
    }
  }
}

// Smooth YUV planes of w x h (4:2:0 or 4:2:2) with moderate chroma, in a pooled buffer padded
// as the decoder pads it.
media::Frame GradientYuv(media::FramePool& pool, int64_t w, int64_t h, bool half_height) {
  const int64_t cw = (w + 1) / 2, ch = half_height ? (h + 1) / 2 : h;
  const size_t ys = size_t(w * h), cs = size_t(cw * ch);
  auto buf = pool.Acquire(ys + 2 * cs + media::PlaneScaler::kPad);
  uint8_t* y = buf->data();
  uint8_t* u = y + ys;
  uint8_t* v = u + cs;
  for (int64_t r = 0; r < h; r++) {
    for (int64_t c = 0; c < w; c++) y[r * w + c] = uint8_t(40 + (150 * (r + c)) / (w + h));
  }
  for (int64_t r = 0; r < ch; r++) {
    for (int64_t c = 0; c < cw; c++) {
      u[r * cw + c] = uint8_t(100 + (50 * c) / cw);
      v[r * cw + c] = uint8_t(150 - (50 * r) / ch);
    }
  }
  media::Frame f;
  f.width = w;
  f.height = h;
  f.yuv = media::YuvPlanes{.y = {y, ys}, .u = {u, cs}, .v = {v, cs}, .y_stride = w,
                           .uv_stride = cw, .chroma_half_height = half_height};
  f.buffer = std::move(buf);
  return f;
}

// The JPEG's own planes fitted and packed give the picture that converting them to BGRA and
// fitting that gives, to within the rounding of the trip through RGB, letterboxed alike.
TEST(Fitter, FitsYuvPlanesAsTheirBgraWouldBe) {
  media::FramePool pool;
  for (bool half : {true, false}) {
    for (auto [ow, oh, w, h] : {std::array<int64_t, 4>{1280, 720, 1280, 720},
                               {1280, 720, 640, 360}, {1280, 720, 1920, 1080},
                               {1280, 720, 640, 480}, {65, 48, 31, 47}, {320, 240, 321, 241}}) {
      SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " in " + std::to_string(ow) +
                   "x" + std::to_string(oh) + (half ? " 4:2:0" : " 4:2:2"));
      const media::Frame yuv = GradientYuv(pool, w, h, half);
      std::vector<uint8_t> bgra(size_t(w * h * 4));
      ASSERT_TRUE(YuvToBgra(yuv, bgra));
      Fitter fit(ow, oh), reference(ow, oh);
      std::vector<uint8_t> got(YuyvSize(ow, oh)), want(got.size());
      ASSERT_TRUE(fit.FitYuvToYuyv(yuv, got));
      ASSERT_TRUE(reference.FitToYuyv(bgra, w, h, want));
      double luma = 0, chroma = 0;
      for (size_t i = 0; i < got.size(); i += 2) {
        luma += std::abs(int(got[i]) - int(want[i]));
        chroma += std::abs(int(got[i + 1]) - int(want[i + 1]));
      }
      EXPECT_LE(luma / double(got.size() / 2), 2.0);
      EXPECT_LE(chroma / double(got.size() / 2), 2.0);
    }
  }
  media::Frame not_yuv;
  not_yuv.width = 4;
  not_yuv.height = 4;
  std::vector<uint8_t> out(YuyvSize(8, 8));
  EXPECT_FALSE(Fitter(8, 8).FitYuvToYuyv(not_yuv, out));
}

// The common case, a picture of the output's size, is the plain conversion to the byte.
TEST(Fitter, ConvertsAPictureOfTheOutputSizeExactly) {
  for (auto [w, h] : {std::pair<int64_t, int64_t>{64, 48}, {65, 7}}) {
    Fitter fit(w, h);
    const auto pic = Gradient(w, h);
    std::vector<uint8_t> got(YuyvSize(w, h)), want(got.size());
    ASSERT_TRUE(fit.FitToYuyv(pic, w, h, got));
    BgraToYuyvScalar(pic.data(), want.data(), w, h);
    EXPECT_EQ(got, want) << w << "x" << h;
  }
}

TEST(Fitter, RefusesWhatCannotBeAFrame) {
  Fitter fit(64, 48);
  const auto pix = Flat(32, 24, {1, 2, 3, 4});
  EXPECT_TRUE(fit.Fit(pix, 0, 24).empty());
  EXPECT_TRUE(fit.Fit(pix, 32, -1).empty());
  EXPECT_TRUE(fit.Fit(std::span(pix).first(pix.size() - 1), 32, 24).empty());
  EXPECT_TRUE(fit.Fit(pix, int64_t{1} << 40, 1).empty());
  EXPECT_FALSE(fit.Fit(pix, 32, 24).empty());

  std::vector<uint8_t> out(YuyvSize(64, 48), 0x55);
  EXPECT_FALSE(fit.FitToYuyv(pix, 0, 24, out));
  EXPECT_FALSE(fit.FitToYuyv(std::span(pix).first(pix.size() - 1), 32, 24, out));
  EXPECT_FALSE(fit.FitToYuyv(pix, 32, 24, std::span(out).first(out.size() - 1)));
  EXPECT_EQ(out, std::vector<uint8_t>(out.size(), 0x55)) << "a refusal writes nothing";
  EXPECT_TRUE(fit.FitToYuyv(pix, 32, 24, out));
}

}  // namespace
}  // namespace corvane::webcam
