// Decoding at the size shown and straight to YUYV, each held to the picture the full RGB path
// gives: a full decode box-filtered to the same size, and the webcam's own BGRA-to-YUYV
// conversion of a full decode.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "decode/decoder.h"
#include "decode/must_decoder.h"
#include "support/jpeg.h"
#include "webcam/yuyv.h"

namespace corvane::decode {
namespace {

// The mean and the largest absolute difference between two byte arrays of one length.
struct Diff {
  double mean = 0;
  int max = 0;
  double within2 = 0;  // the share of samples at most 2 levels apart
};
Diff Compare(const uint8_t* a, const uint8_t* b, size_t n, size_t step = 1, size_t offset = 0) {
  Diff d;
  size_t count = 0, close = 0;
  double sum = 0;
  for (size_t i = offset; i < n; i += step) {
    const int e = std::abs(int(a[i]) - int(b[i]));
    sum += e;
    d.max = std::max(d.max, e);
    close += e <= 2;
    ++count;
  }
  d.mean = count ? sum / double(count) : 0;
  d.within2 = count ? double(close) / double(count) : 0;
  return d;
}

TEST(PickScale, OnlyHalfQuarterOrEighthAndNeverSmallerThanNeeded) {
  struct Case {
    int64_t w, h, need_w, need_h;
    Scale want;
  } cases[] = {
      {3840, 2160, 1280, 720, Scale::kHalf},      // 4K into a 720p window
      {3840, 2160, 960, 540, Scale::kQuarter},    // exactly a quarter
      {3840, 2160, 961, 540, Scale::kHalf},       // one pixel more than a quarter gives
      {1920, 1080, 1920, 1080, Scale::kFull},     // 1:1
      {1920, 1080, 2560, 1440, Scale::kFull},     // shown larger than sent
      {1920, 1080, 0, 0, Scale::kFull},           // the need is not known
      {1921, 1081, 961, 541, Scale::kHalf},       // rounded up, as the library rounds
      {100, 100, 13, 13, Scale::kEighth},         // ceil(100 / 8) = 13
      {100, 100, 14, 13, Scale::kQuarter},        // one direction decides
      {1920, 1080, 1440, 810, Scale::kFull},      // 3/4 would do, but is never used
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PickScale(c.w, c.h, c.need_w, c.need_h), c.want)
        << c.w << "x" << c.h << " for " << c.need_w << "x" << c.need_h;
  }
  // Over a grid of needs: one of the four, at least the need, and the next smaller one would
  // not do.
  for (int64_t need = 1; need <= 2000; need += 7) {
    const Scale s = PickScale(1999, 1000, need, need / 2 + 1);
    const int d = static_cast<int>(s);
    ASSERT_TRUE(d == 1 || d == 2 || d == 4 || d == 8) << d;
    if (d > 1) {
      EXPECT_GE(ScaledSize(1999, s), need);
      EXPECT_GE(ScaledSize(1000, s), need / 2 + 1);
    }
    if (d < 8) {
      const Scale smaller = static_cast<Scale>(d * 2);
      EXPECT_FALSE(ScaledSize(1999, smaller) >= need &&
                   ScaledSize(1000, smaller) >= need / 2 + 1);
    }
  }
}

// A full decode averaged over d x d blocks: what decoding whole and then scaling gives.
std::vector<uint8_t> BoxScaled(const media::Frame& f, int d, int64_t w, int64_t h) {
  std::vector<uint8_t> out(size_t(w) * h * 4);
  for (int64_t y = 0; y < h; ++y) {
    for (int64_t x = 0; x < w; ++x) {
      for (int c = 0; c < 4; ++c) {
        int sum = 0, n = 0;
        for (int dy = 0; dy < d && y * d + dy < f.height; ++dy) {
          for (int dx = 0; dx < d && x * d + dx < f.width; ++dx) {
            sum += f.pix[size_t((y * d + dy) * f.stride + (x * d + dx) * 4 + c)];
            ++n;
          }
        }
        out[size_t((y * w + x) * 4 + c)] = uint8_t((sum + n / 2) / n);
      }
    }
  }
  return out;
}

TEST(ScaledDecode, SamePictureAsFullDecodeThenScaling) {
  auto d = MustDecoder();
  for (int subsamp : {TJSAMP_420, TJSAMP_422, TJSAMP_444}) {
    // A size that is not a multiple of the blocks, so that the rounded-up edge is covered.
    const auto jpeg = testing::EncodeTestPattern(1001, 603, subsamp, 90);
    auto full = d->Decode(jpeg, 1);
    ASSERT_TRUE(full.ok()) << full.error().text();
    const media::Frame whole = *full;
    const std::vector<uint8_t> whole_pix(whole.pix.begin(), whole.pix.end());
    media::Frame copy = whole;
    copy.pix = whole_pix;
    for (Scale s : {Scale::kHalf, Scale::kQuarter, Scale::kEighth}) {
      const int den = static_cast<int>(s);
      SCOPED_TRACE("subsampling " + std::to_string(subsamp) + ", 1/" + std::to_string(den));
      auto scaled = d->Decode(jpeg, 2, media::PixelOrder::kBgra, s);
      ASSERT_TRUE(scaled.ok()) << scaled.error().text();
      EXPECT_EQ(scaled->width, (1001 + den - 1) / den);
      EXPECT_EQ(scaled->height, (603 + den - 1) / den);
      EXPECT_EQ(scaled->stride, scaled->width * 4);
      const auto box = BoxScaled(copy, den, scaled->width, scaled->height);
      const Diff diff = Compare(scaled->pix.data(), box.data(), box.size());
      // The DCT's scaling is a slightly different low-pass filter than a box: close on average,
      // never a different picture.
      EXPECT_LT(diff.mean, 3.0);
      EXPECT_LT(diff.max, 96);
    }
  }
}

// The YUV planes packed to YUYV against the RGB path the webcam takes otherwise (BGRA, then its
// BT.601 full-range conversion): both are the JPEG's own YCbCr, once through RGB and back.
TEST(YuvDecode, YuyvMatchesTheRgbPathWithinTwoLevels) {
  auto d = MustDecoder();
  for (int subsamp : {TJSAMP_420, TJSAMP_422}) {
    for (auto [w, h] : {std::pair{1280, 720}, std::pair{321, 241}}) {
      SCOPED_TRACE("subsampling " + std::to_string(subsamp) + ", " + std::to_string(w) + "x" +
                   std::to_string(h));
      const auto jpeg = testing::EncodeTestPattern(w, h, subsamp, 90);
      auto rgb = d->Decode(jpeg, 1);
      ASSERT_TRUE(rgb.ok()) << rgb.error().text();
      std::vector<uint8_t> want(webcam::YuyvSize(w, h));
      webcam::BgraToYuyv(rgb->pix.data(), want.data(), w, h);

      auto yuv = d->DecodeYuv(jpeg, 5);
      ASSERT_TRUE(yuv.ok()) << yuv.error().text();
      EXPECT_EQ(yuv->width, w);
      EXPECT_EQ(yuv->height, h);
      EXPECT_EQ(yuv->timestamp, 5u);
      ASSERT_TRUE(yuv->yuv.has_value());
      EXPECT_TRUE(yuv->pix.empty());
      EXPECT_EQ(yuv->yuv->chroma_half_height, subsamp == TJSAMP_420);
      EXPECT_TRUE(media::WellFormedYuv(*yuv));
      std::vector<uint8_t> got(webcam::YuyvSize(w, h), 0xEE);
      ASSERT_TRUE(webcam::YuvToYuyv(*yuv, got));

      const Diff luma = Compare(got.data(), want.data(), got.size(), 2, 0);
      const Diff chroma = Compare(got.data(), want.data(), got.size(), 2, 1);
      // Measured: 0.5 levels in luma, 0.6-1.2 in chroma. Each luma sample is the same one, rounded
      // twice through RGB, except where a saturated colour was clamped in RGB; chroma is taken at
      // a pixel on one path and between pixels on the other.
      EXPECT_LE(luma.mean, 1.0);
      EXPECT_LE(chroma.mean, 2.0);
      EXPECT_GE(luma.within2, 0.99);
      EXPECT_LE(luma.max, 12);
    }
  }
}

TEST(YuvDecode, OtherSubsamplingsAreLeftToTheRgbPath) {
  auto d = MustDecoder();
  for (int subsamp : {TJSAMP_444, TJSAMP_GRAY, TJSAMP_440}) {
    auto yuv = d->DecodeYuv(testing::EncodeTestPattern(64, 64, subsamp, 90), 1);
    ASSERT_FALSE(yuv.ok()) << subsamp;
    EXPECT_EQ(yuv.error().code(), base::ErrorCode::kUnsupported);
  }
  // And a scaled YUV decode is the planes of the scaled picture.
  auto half = d->DecodeYuv(testing::EncodeTestPattern(640, 480, TJSAMP_420, 90), 1, Scale::kHalf);
  ASSERT_TRUE(half.ok()) << half.error().text();
  EXPECT_EQ(half->width, 320);
  EXPECT_EQ(half->height, 240);
}

}  // namespace
}  // namespace corvane::decode
