/*
 * Renders the no-signal placeholder into memory and checks it pixel by pixel. Render hands back a
 * Picture, whose Text method finds the lit area, and the tests compare that box with the expected
 * centre and margins. No device is involved.
 */
#include "webcam/placeholder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::webcam {
namespace {

TEST(WaitingText, NamesTheSenderOrSaysThereIsNone) {
  EXPECT_EQ(WaitingText("Kitchen"), "Waiting for Kitchen");
  EXPECT_EQ(WaitingText(""), "Waiting for a sender");
}

struct Picture {
  int64_t w, h;
  std::vector<uint8_t> pix;
  uint8_t Grey(int64_t x, int64_t y) const { return pix[size_t((y * w + x) * 4 + 1)]; }
  // The box around every pixel brighter than the bar: where the text is.
  struct Box {
    int64_t x0 = INT64_MAX, y0 = INT64_MAX, x1 = -1, y1 = -1;
    int64_t lit = 0;
  };
  // With nothing lit the box keeps its inverted start values (x1 = -1), so callers check lit
  // before they rely on the edges.
  Box Text() const {
    Box b;
    for (int64_t y = 0; y < h; y++) {
      for (int64_t x = 0; x < w; x++) {
        if (Grey(x, y) <= 0x60) continue;
        b.lit++;
        b.x0 = std::min(b.x0, x);
        b.x1 = std::max(b.x1, x);
        b.y0 = std::min(b.y0, y);
        b.y1 = std::max(b.y1, y);
      }
    }
    return b;
  }
};

// The 0x77 fill is brighter than Text's 0x60 limit, so a pixel the placeholder leaves unpainted
// counts as text and upsets the box.
Picture Render(std::string_view text, int64_t w, int64_t h) {
  Picture p{w, h, std::vector<uint8_t>(size_t(w * h * 4), 0x77)};
  Placeholder ph;
  ph.Render(text, w, h, p.pix);
  return p;
}

TEST(Placeholder, NoSignalLookWithCentredText) {
  const Picture p = Render("Waiting for Kitchen", 1280, 720);
  // The window's bar: x 8..167, y 698..711.
  EXPECT_EQ(p.Grey(8, 698), 0x30);
  EXPECT_EQ(p.Grey(167, 711), 0x30);
  EXPECT_EQ(p.Grey(7, 698), 0);
  EXPECT_EQ(p.Grey(168, 711), 0);
  EXPECT_EQ(p.Grey(8, 712), 0);
  EXPECT_EQ(p.Grey(0, 0), 0);
  EXPECT_EQ(p.pix[3], 0xFF);
  const auto box = p.Text();
  ASSERT_GT(box.lit, 2000) << "no text drawn";
  // A line a twelfth of the height tall, in the middle both ways.
  EXPECT_NEAR((box.x0 + box.x1) / 2, 640, 6);
  EXPECT_NEAR((box.y0 + box.y1) / 2, 360, 12);
  // A twelfth of 720 is 60; the limits leave room for glyph shapes.
  EXPECT_GT(box.y1 - box.y0, 40);
  EXPECT_LT(box.y1 - box.y0, 90);
}

TEST(Placeholder, LongOrHostileTextStaysInsideThePicture) {
  const std::string cases[] = {
      std::string(300, 'W'),
      "Waiting for \x1b[2J\x07\r\n\xc3\x28\xff\xe2\x80\xae",  // controls, bad UTF-8, bidi override
      "Waiting for K\xc3\xbc"
      "che \xe5\x8f\xb0\xe6\x89\x80",  // non-ASCII
  };
  for (const std::string& text : cases) {
    for (auto [w, h] : {std::pair<int64_t, int64_t>{640, 480}, {320, 240}, {1280, 720}}) {
      const Picture p = Render(text, w, h);
      const auto box = p.Text();
      EXPECT_GT(box.lit, 50) << w << "x" << h;
      // At 640 wide the margin is 40, so lit pixels must lie within x 38..602.
      EXPECT_GE(box.x0, w / 16 - 2) << w << "x" << h;
      EXPECT_LE(box.x1, w - w / 16 + 2) << w << "x" << h;
    }
  }
}

TEST(Placeholder, TinyPicturesAreSafe) {
  for (auto [w, h] : {std::pair<int64_t, int64_t>{1, 1}, {2, 30}, {30, 2}, {16, 16}}) {
    const Picture p = Render("Waiting for a sender", w, h);
    // At 1x1 this is the last byte of the buffer; 0xFF shows it was painted over the 0x77 fill.
    EXPECT_EQ(p.pix[3], 0xFF);
  }
}

}  // namespace
}  // namespace corvane::webcam
