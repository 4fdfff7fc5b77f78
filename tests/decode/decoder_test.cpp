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
  const std::vector<uint8_t> big = EncodeTestPattern(64, 64);
  struct Case {
    std::string name;
    std::vector<uint8_t> input;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no bytes", {}, "jpeg: not a JPEG image"},
      {"one byte", {0xFF}, "jpeg: not a JPEG image"},
      {"two bytes, not jpeg", {0x00, 0x01}, "jpeg: not a JPEG image"},
      {"text", {'h', 'e', 'l', 'l', 'o', ' ', 'j', 'p', 'e', 'g'}, "jpeg: not a JPEG image"},
      {"start of image only", {0xFF, 0xD8}, "jpeg: no end of image"},
      {"end of image, no scan", {0xFF, 0xD8, 0xFF, 0xD9}, "jpeg: no scan"},
      {"segment longer than the frame", {0xFF, 0xD8, 0xFF, 0xE0, 0x10, 0x00, 0x00},
       "jpeg: segment runs past the end"},
      // 17 GB of pixels declared in a few hundred bytes; the largest the format can hold.
      {"65500x65500 declared", WithDeclaredSize(tiny, 65500, 65500), "jpeg: too large"},
      // One row past 16384 x 16384 (2^30 bytes), the largest picture accepted.
      {"16384x16385 declared", WithDeclaredSize(tiny, 16384, 16385), "jpeg: too large"},
      // A whole 8 x 8 picture's data is far from one bit for each of 16384 x 16384 blocks.
      {"16384x16384 declared", WithDeclaredSize(tiny, 16384, 16384),
       "jpeg: too little data for its size"},
      {"cut in half", std::vector<uint8_t>(big.begin(), big.begin() + big.size() / 2),
       "jpeg: no end of image"},
  };
  auto d = MustDecoder();
  for (const auto& c : cases) {
    auto f = d->Decode(c.input, 1);
    ASSERT_FALSE(f.ok()) << c.name;
    EXPECT_EQ(f.error().text(), c.error) << c.name;
    EXPECT_EQ(f.error().code(), base::ErrorCode::kInvalidData) << c.name;
    // A refused frame must not cost memory.
    EXPECT_EQ(d->buffer_size(), 0u) << c.name;
  }
  // The Decoder is still usable.
  EXPECT_TRUE(d->Decode(tiny, 1).ok());
}

// Codings the library cannot decode, or whose bytes bound neither cost nor memory, are refused
// by their frame header, whatever follows it.
TEST(Decode, RefusesArithmeticLosslessAndHierarchicalFrames) {
  const std::vector<uint8_t> tiny = EncodeTestPattern(8, 8);
  auto d = MustDecoder();
  for (uint8_t sof : {0xC3, 0xC5, 0xC9, 0xCA, 0xCB, 0xCF}) {
    std::vector<uint8_t> j = tiny;
    for (size_t i = 0; i + 1 < j.size(); i++) {
      if (j[i] == 0xFF && j[i + 1] == 0xC0) {
        j[i + 1] = sof;
        break;
      }
    }
    auto f = d->Decode(j, 1);
    ASSERT_FALSE(f.ok()) << int(sof);
    EXPECT_EQ(f.error().code(), base::ErrorCode::kUnsupported) << int(sof);
  }
  EXPECT_EQ(d->buffer_size(), 0u);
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
  EXPECT_NE(small->pix.data(), buf_start) << "the big frame still holds its buffer";
  EXPECT_EQ(d->buffer_size(), 1920u * 1080 * 4);
  // Once let go, the buffer is reused in place by the next frame of about its size.
  big = base::Error("let go");
  auto near = d->Decode(EncodeTestPattern(1600, 900), 2);
  ASSERT_TRUE(near.ok()) << near.error().text();
  EXPECT_EQ(near->pix.data(), buf_start) << "a smaller frame must reuse the buffer in place";
  near = base::Error("let go");

  auto bigger = d->Decode(EncodeTestPattern(2560, 1440), 3);
  ASSERT_TRUE(bigger.ok()) << bigger.error().text();
  EXPECT_EQ(bigger->pix.size(), 2560u * 1440 * 4);
  EXPECT_EQ(d->buffer_size(), 2560u * 1440 * 4)
      << "a larger frame gets a buffer of exactly its size";
  // Decoded pixels of the test pattern are opaque and not left at the zero fill.
  EXPECT_EQ(bigger->pix[bigger->pix.size() - 1], 255);
}

// A frame that passes the walk over its markers but whose data is broken fails in the library;
// a buffer grown for it is given back at once, and the next frame decodes.
TEST(Decode, BrokenFrameFailsGivesBackItsBufferAndNextFrameDecodes) {
  auto d = MustDecoder();
  auto small = d->Decode(EncodeTestPattern(320, 240), 1);
  ASSERT_TRUE(small.ok());

  auto jpeg = EncodeTestPattern(800, 600);
  // The first half kept, its second half's coded data overwritten by bytes that no Huffman
  // table decodes sensibly, the EOI kept.
  std::vector<uint8_t> broken = jpeg;
  for (size_t i = broken.size() / 2; i + 2 < broken.size(); i++) broken[i] = 0xFE;
  auto bad = d->Decode(broken, 2);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "turbojpeg: decompress failed");
  EXPECT_EQ(d->buffer_size(), 320u * 240 * 4) << "the growth for the broken frame is not kept";

  auto good = d->Decode(jpeg, 3);
  ASSERT_TRUE(good.ok()) << good.error().text();
  EXPECT_EQ(good->width, 800);
  EXPECT_EQ(good->height, 600);
  EXPECT_EQ(good->timestamp, 3u);
  EXPECT_EQ(d->buffer_size(), 800u * 600 * 4);
  // A failure in a buffer that was not grown for it keeps that buffer.
  ASSERT_FALSE(d->Decode(broken, 4).ok());
  EXPECT_EQ(d->buffer_size(), 800u * 600 * 4);
}

// Padding after the EOI is not the image's: it is neither read nor needed.
TEST(Decode, BytesAfterTheEndOfImageAreIgnored) {
  const auto jpeg = EncodeTestPattern(64, 48);
  std::vector<uint8_t> padded = jpeg;
  padded.insert(padded.end(), 100000, 0xFF);
  auto layout = CheckFrame(padded);
  ASSERT_TRUE(layout.ok()) << layout.error().text();
  EXPECT_EQ(layout->end, jpeg.size());
  auto d = MustDecoder();
  auto f = d->Decode(padded, 1);
  ASSERT_TRUE(f.ok()) << f.error().text();
  EXPECT_EQ(f->width, 64);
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
  EXPECT_EQ(f.error().code(), base::ErrorCode::kClosed);
  EXPECT_EQ(d->buffer_size(), 16u * 16 * 4) << "Close keeps the buffer";
}

}  // namespace
}  // namespace corvane::decode
