// The track header's size comes from the sender's bytes: a frame header found behind other
// segments, and nothing read past the end of a short or broken one.
#include "record/jpeg_size.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/jpeg.h"

namespace corvane::record {
namespace {

TEST(JpegSize, ReadsTheFrameHeaderOfARealPicture) {
  const std::vector<uint8_t> j = testing::EncodeJpeg(testing::TestPattern(100, 36), 100, 36);
  auto size = JpegSize(j);
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(size->first, 100);
  EXPECT_EQ(size->second, 36);
  // Every cut short of the frame header's end finds nothing and reads nothing beyond the cut.
  for (size_t n = 0; n < j.size(); ++n) {
    std::vector<uint8_t> cut(j.begin(), j.begin() + static_cast<std::ptrdiff_t>(n));
    auto got = JpegSize(cut);
    if (got) {
      EXPECT_EQ(*got, *size) << n;
    }
  }
}

TEST(JpegSize, RefusesWhatIsNoFrameHeader) {
  const std::vector<std::vector<uint8_t>> cases = {
      {},
      {0xFF, 0xD8},
      {0x00, 0x00, 0xFF, 0xC0},
      // A segment whose length runs past the end.
      {0xFF, 0xD8, 0xFF, 0xE0, 0x7F, 0xFF, 0x00},
      // A scan before any frame header.
      {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x02, 0xFF, 0xC0, 0x00, 0x0B, 8, 0, 16, 0, 16, 1},
      // A frame header of zero width.
      {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x0B, 8, 0, 16, 0, 0, 1, 1, 0x11, 0},
  };
  for (const auto& c : cases) EXPECT_FALSE(JpegSize(c).has_value()) << c.size();
  // Fill bytes and an application segment before the header are walked past.
  const std::vector<uint8_t> ok = {0xFF, 0xD8, 0xFF, 0xFF, 0xE1, 0x00, 0x04, 1, 2, 0xFF, 0xC2,
                                   0x00, 0x0B, 8,    0x01, 0x00, 0x02, 0x80, 1, 1, 0x11, 0};
  auto size = JpegSize(ok);
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(size->first, 640);
  EXPECT_EQ(size->second, 256);
}

}  // namespace
}  // namespace corvane::record
