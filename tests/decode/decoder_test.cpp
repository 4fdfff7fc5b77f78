#include "decode/decoder.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "decode/must_decoder.h"
#include "support/jpeg.h"

namespace corvane::decode {
namespace {

using testing::EncodeTestPattern;

// Rewrites the size that the baseline SOF0 header of jpeg declares.
std::vector<uint8_t> WithDeclaredSize(std::vector<uint8_t> jpeg, uint16_t w, uint16_t h) {
  for (size_t i = 0; i + 8 < jpeg.size(); i++) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
      // FF C0, length (2), precision (1), height (2), width (2); big-endian.
      jpeg[i + 5] = uint8_t(h >> 8);
      jpeg[i + 6] = uint8_t(h);
      jpeg[i + 7] = uint8_t(w >> 8);
      jpeg[i + 8] = uint8_t(w);
      return jpeg;
    }
  }
  ADD_FAILURE() << "no SOF0 marker";
  return jpeg;
}

TEST(Decode, RejectsBadInput) {
  const std::vector<uint8_t> tiny = EncodeTestPattern(8, 8);
  struct Case {
    std::string name;
    std::vector<uint8_t> input;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no bytes", {}, "turbojpeg: empty jpeg"},
      {"one byte", {0xFF}, "turbojpeg: empty jpeg"},
      {"two bytes, not jpeg", {0x00, 0x01}, "turbojpeg: decompress header failed"},
      {"text",
       {'h', 'e', 'l', 'l', 'o', ' ', 'j', 'p', 'e', 'g'},
       "turbojpeg: decompress header failed"},
      // The library reads a lone start-of-image marker as a header without a picture.
      {"start of image only", {0xFF, 0xD8}, "turbojpeg: invalid dimensions"},
      // 17 GB of pixels declared in a few hundred bytes; the largest the format can hold.
      {"65500x65500 declared", WithDeclaredSize(tiny, 65500, 65500),
       "turbojpeg: invalid dimensions"},
      // One row past 16384 x 16384 (2^30 bytes), the largest picture accepted.
      {"16384x16385 declared", WithDeclaredSize(tiny, 16384, 16385),
       "turbojpeg: invalid dimensions"},
  };
  auto d = MustDecoder();
  for (const auto& c : cases) {
    auto f = d->Decode(c.input, 1);
    ASSERT_FALSE(f.ok()) << c.name;
    EXPECT_EQ(f.error().text(), c.error) << c.name;
    // A refused frame must not cost memory.
    EXPECT_EQ(d->buffer_size(), 0u) << c.name;
  }
  // The Decoder is still usable.
  EXPECT_TRUE(d->Decode(tiny, 1).ok());
}

TEST(Decode, OnePixelIsOpaqueBGRA) {
  // B=10, G=20, R=200 at full quality without subsampling survives almost unchanged.
  const std::vector<uint8_t> px = {10, 20, 200, 0};
  auto jpeg = testing::EncodeJpeg(px, 1, 1, TJSAMP_444, 100);
  ASSERT_FALSE(jpeg.empty());
  auto d = MustDecoder();
  auto f = d->Decode(jpeg, 7);
  ASSERT_TRUE(f.ok()) << f.error().text();
  EXPECT_EQ(f->width, 1);
  EXPECT_EQ(f->height, 1);
  EXPECT_EQ(f->stride, 4);
  ASSERT_EQ(f->pix.size(), 4u);
  EXPECT_NEAR(f->pix[0], 10, 3);
  EXPECT_NEAR(f->pix[1], 20, 3);
  EXPECT_NEAR(f->pix[2], 200, 3);
  EXPECT_EQ(f->pix[3], 255);
  EXPECT_EQ(d->buffer_size(), 4u);
}

TEST(Decode, BufferGrowsToLargestFrameAndIsReused) {
  auto d = MustDecoder();
  auto big = d->Decode(EncodeTestPattern(1920, 1080), 1);
  ASSERT_TRUE(big.ok()) << big.error().text();
  const uint8_t* buf_start = big->pix.data();
  EXPECT_EQ(big->pix.size(), 1920u * 1080 * 4);
  EXPECT_EQ(big->stride, 1920 * 4);

  auto small = d->Decode(EncodeTestPattern(640, 480), 2);
  ASSERT_TRUE(small.ok()) << small.error().text();
  EXPECT_EQ(small->width, 640);
  EXPECT_EQ(small->height, 480);
  EXPECT_EQ(small->stride, 640 * 4);
  EXPECT_EQ(small->pix.size(), 640u * 480 * 4);
  EXPECT_EQ(small->pix.data(), buf_start) << "a smaller frame must reuse the buffer in place";
  EXPECT_EQ(d->buffer_size(), 1920u * 1080 * 4);

  auto bigger = d->Decode(EncodeTestPattern(2560, 1440), 3);
  ASSERT_TRUE(bigger.ok()) << bigger.error().text();
  EXPECT_EQ(bigger->pix.size(), 2560u * 1440 * 4);
  EXPECT_EQ(d->buffer_size(), 2560u * 1440 * 4)
      << "a larger frame gets a buffer of exactly its size";
  // Decoded pixels of the test pattern are opaque and not left at the zero fill.
  EXPECT_EQ(bigger->pix[bigger->pix.size() - 1], 255);
}

TEST(Decode, TruncatedFrameFailsAndNextFrameDecodes) {
  auto d = MustDecoder();
  auto small = d->Decode(EncodeTestPattern(320, 240), 1);
  ASSERT_TRUE(small.ok());

  auto jpeg = EncodeTestPattern(800, 600);
  const std::vector<uint8_t> cut(jpeg.begin(), jpeg.begin() + jpeg.size() / 2);
  auto bad = d->Decode(cut, 2);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "turbojpeg: decompress failed");
  EXPECT_EQ(d->buffer_size(), 800u * 600 * 4) << "the buffer keeps the size set for the frame";

  auto good = d->Decode(jpeg, 3);
  ASSERT_TRUE(good.ok()) << good.error().text();
  EXPECT_EQ(good->width, 800);
  EXPECT_EQ(good->height, 600);
  EXPECT_EQ(good->timestamp, 3u);
  EXPECT_EQ(d->buffer_size(), 800u * 600 * 4);
}

TEST(Decode, TimestampPassesThroughUnchanged) {
  auto d = MustDecoder();
  const auto jpeg = EncodeTestPattern(16, 16);
  for (uint64_t ts : {uint64_t{0}, uint64_t{1} << 63, std::numeric_limits<uint64_t>::max()}) {
    auto f = d->Decode(jpeg, ts);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f->timestamp, ts);
  }
}

TEST(Decode, CloseIsIdempotentAndLaterDecodesFail) {
  auto d = MustDecoder();
  const auto jpeg = EncodeTestPattern(16, 16);
  ASSERT_TRUE(d->Decode(jpeg, 1).ok());
  d->Close();
  d->Close();  // a second destroy of the handle would be a double free under the sanitizers
  auto f = d->Decode(jpeg, 1);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().text(), "turbojpeg: decompress header failed");
  EXPECT_EQ(d->buffer_size(), 16u * 16 * 4) << "Close keeps the buffer";
}

}  // namespace
}  // namespace corvane::decode
