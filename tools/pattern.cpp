/*
 * Draws test frames into a packed RGB buffer by painting rectangles over one another. Everything,
 * down to a single font pixel, goes through one clipped fill, so later calls cover earlier ones
 * and their order decides what stays visible. The same arguments give the same bytes.
 */
#include "tools/pattern.h"

#include <algorithm>
#include <string>

namespace corvane::tools {
namespace {

// 3x5 digits, one row per entry, the leftmost pixel in bit 2.
constexpr uint8_t kDigits[10][5] = {
    {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1},
    {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7},
};

// Borrows the buffer, which must hold w * h * 3 bytes. Rectangles are half-open: x1 and y1 are not
// painted.
struct Canvas {
  Bytes& px;
  int w, h;
  void Fill(int x0, int y0, int x1, int y1, uint8_t r, uint8_t g, uint8_t b) {
    // Clipping lets callers pass edges outside the picture, as the block's outline does with x =
    // -2 in frame 0.
    x0 = std::clamp(x0, 0, w), x1 = std::clamp(x1, 0, w);
    y0 = std::clamp(y0, 0, h), y1 = std::clamp(y1, 0, h);
    for (int y = y0; y < y1; ++y) {
      uint8_t* p = px.data() + (static_cast<size_t>(y) * w + x0) * 3;
      for (int x = x0; x < x1; ++x, p += 3) p[0] = r, p[1] = g, p[2] = b;
    }
  }
};

}  // namespace

Bytes DrawPattern(int width, int height, int index, int cycle) {
  Bytes px(static_cast<size_t>(width) * height * 3);
  Canvas c{px, width, height};
  static constexpr uint8_t kBars[8][3] = {{235, 235, 235}, {235, 235, 16}, {16, 235, 235},
                                          {16, 235, 16},   {235, 16, 235}, {235, 16, 16},
                                          {16, 16, 235},   {16, 16, 16}};
  const int bars_bottom = height * 2 / 3;
  for (int i = 0; i < 8; ++i) {
    // Multiplying before dividing makes neighbours share an edge: at width 100 the first bars span
    // 0 to 12 and 12 to 25.
    c.Fill(width * i / 8, 0, width * (i + 1) / 8, bars_bottom, kBars[i][0], kBars[i][1],
           kBars[i][2]);
  }
  for (int x = 0; x < width; ++x) {
    auto v = static_cast<uint8_t>(x * 255 / std::max(width - 1, 1));
    c.Fill(x, bars_bottom, x + 1, height, v, v, v);
  }
  // The moving block crosses once per cycle, so a frozen or repeated frame is visible.
  const int bw = std::max(width / 16, 2), bh = std::max(height / 6, 2);
  // At width 1280 and cycle 30 the block is 80 wide, so index 29 puts it at 1200, flush right. A
  // cycle of 1 would divide by zero.
  const int bx = cycle > 1 ? index * (width - bw) / (cycle - 1) : 0;
  const int by = bars_bottom / 2 - bh / 2;
  c.Fill(bx - 2, by - 2, bx + bw + 2, by + bh + 2, 0, 0, 0);
  c.Fill(bx, by, bx + bw, by + bh, 255, 255, 255);

  const int s = std::max(height / 48, 1);  // font pixel size
  std::string text = std::to_string(index);
  const int tx = s * 2, ty = height - s * 8;
  c.Fill(tx - s, ty - s, tx + static_cast<int>(text.size()) * 4 * s, ty + 6 * s, 0, 0, 0);
  for (size_t i = 0; i < text.size(); ++i) {
    // Needs a non-negative index, since a minus sign has no row in the table.
    const uint8_t* d = kDigits[text[i] - '0'];
    for (int row = 0; row < 5; ++row) {
      for (int col = 0; col < 3; ++col) {
        // Bit 2 is column 0, so a row value of 6 lights the left and middle pixels.
        if ((d[row] >> (2 - col) & 1) == 0) continue;
        int x = tx + (static_cast<int>(i) * 4 + col) * s, y = ty + row * s;
        c.Fill(x, y, x + s, y + s, 255, 255, 255);
      }
    }
  }
  return px;
}

Bytes DrawSolid(int width, int height, uint8_t r, uint8_t g, uint8_t b) {
  Bytes px(static_cast<size_t>(width) * height * 3);
  Canvas{px, width, height}.Fill(0, 0, width, height, r, g, b);
  return px;
}

}  // namespace corvane::tools
