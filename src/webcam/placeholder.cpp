/*
 * Draws the picture shown while no frames come: black, a grey bar at the lower left and one
 * centred line of text, straight into the caller's BGRA buffer. The text is decoded to code
 * points, measured, shrunk or cut to the width, then blended in glyph by glyph. The font is parsed
 * once, on construction; if that fails, the background and bar are still drawn. Rendering reuses
 * one glyph buffer, so calls on the same object must not overlap.
 */
#include "webcam/placeholder.h"

#include <stb_truetype.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "media/font.h"

namespace corvane::webcam {

namespace {

// The window's no-signal bar: 160 x 14 pixels, 8 from the left edge and 8 above the bottom.
constexpr int64_t kBarX = 8, kBarWidth = 160, kBarHeight = 14, kBarBottomGap = 8;
constexpr uint8_t kBarGrey = 0x30;
constexpr uint8_t kTextGrey = 0xE0;
constexpr char32_t kReplacement = 0xFFFD;
constexpr char32_t kEllipsis = 0x2026;

// Decodes UTF-8, one U+FFFD for each byte that does not start a well-formed sequence, and shows
// controls (C0, DEL, C1) as U+FFFD too: they have no picture of their own.
std::u32string Decode(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    const auto b = uint8_t(s[i]);
    // The lead byte gives the length, 0 for a byte that cannot start a sequence. C3 A9 has length
    // 2: c starts as 3, and the next byte makes it (3 << 6) | 0x29 = 0xE9.
    size_t len = b < 0x80           ? 1
                 : (b >> 5) == 0x6  ? 2
                 : (b >> 4) == 0xE  ? 3
                 : (b >> 3) == 0x1E ? 4
                                    : 0;
    char32_t c = len == 1 ? b : len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
    bool ok = len != 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; k++) {
      const auto cb = uint8_t(s[i + k]);
      ok = (cb >> 6) == 0x2;
      c = (c << 6) | (cb & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not characters.
    static constexpr char32_t kMinOf[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (ok && (c < kMinOf[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))) ok = false;
    // Skipping just one byte lets decoding pick up again at once: in E2 41 the E2 becomes U+FFFD
    // and the A survives.
    if (!ok) {
      out.push_back(kReplacement);
      i++;
      continue;
    }
    if (c < 0x20 || (c >= 0x7F && c < 0xA0)) c = kReplacement;
    out.push_back(c);
    i += len;
  }
  return out;
}

}  // namespace

std::string WaitingText(std::string_view sender_name) {
  if (sender_name.empty()) return "Waiting for a sender";
  return "Waiting for " + std::string(sender_name);
}

struct Placeholder::Font {
  stbtt_fontinfo info{};
  bool ok = false;
  std::vector<uint8_t> glyph;  // one glyph's coverage, reused

  // Advance of text at scale, in pixels, kerning included.
  float Width(const std::u32string& text, float scale) const {
    // Must add up advances and kerning just as Render moves its pen, or the line is off centre.
    float w = 0;
    for (size_t i = 0; i < text.size(); i++) {
      int advance = 0, lsb = 0;
      stbtt_GetCodepointHMetrics(&info, int(text[i]), &advance, &lsb);
      w += float(advance) * scale;
      if (i + 1 < text.size()) {
        w += float(stbtt_GetCodepointKernAdvance(&info, int(text[i]), int(text[i + 1]))) * scale;
      }
    }
    return w;
  }
};

Placeholder::Placeholder() : font_(std::make_unique<Font>()) {
  // stb_truetype keeps a pointer to these bytes and no copy, so they must outlive the Placeholder.
  const std::span<const uint8_t> ttf = media::EmbeddedFont();
  font_->ok = stbtt_InitFont(&font_->info, ttf.data(), stbtt_GetFontOffsetForIndex(ttf.data(), 0));
}

Placeholder::~Placeholder() = default;

void Placeholder::Render(std::string_view text, int64_t width, int64_t height,
                         std::span<uint8_t> bgra) {
  // Dividing avoids overflow in width * height * 4. For 640 x 480, 1228800 bytes give 480 rows and
  // pass; one byte fewer gives 479, and the buffer is left untouched.
  if (width <= 0 || height <= 0 || bgra.size() / 4 / size_t(width) < size_t(height)) return;
  const auto pixel = [&](int64_t x, int64_t y) { return &bgra[size_t((y * width + x) * 4)]; };
  for (int64_t i = 0; i < width * height; i++) {
    uint8_t* p = &bgra[size_t(i * 4)];
    p[0] = p[1] = p[2] = 0;
    p[3] = 0xFF;
  }
  // At height 480 the bar covers rows 458 to 471; a small picture clips it.
  for (int64_t y = std::max<int64_t>(0, height - kBarBottomGap - kBarHeight);
       y < height - kBarBottomGap; y++) {
    for (int64_t x = kBarX; x < std::min(width, kBarX + kBarWidth); x++) {
      uint8_t* p = pixel(x, y);
      p[0] = p[1] = p[2] = kBarGrey;
    }
  }
  if (!font_->ok) return;

  // A twelfth of the height reads well from a call's thumbnail up to full screen; text that
  // does not fit in the width with a margin shrinks, to no less than a size still legible,
  // and is then cut short.
  constexpr float kMinPixels = 10;
  const float margin = float(width) / 16;
  const float room = std::max<float>(float(width) - 2 * margin, 1);
  float pixels = std::clamp<float>(float(height) / 12, kMinPixels, 120);
  std::u32string line = Decode(text);
  const stbtt_fontinfo* info = &font_->info;
  float scale = stbtt_ScaleForPixelHeight(info, pixels);
  float w = font_->Width(line, scale);
  if (w > room) {
    pixels = std::max(kMinPixels, pixels * room / w);
    scale = stbtt_ScaleForPixelHeight(info, pixels);
    w = font_->Width(line, scale);
  }
  // Drops one code point at a time until the rest fits with the ellipsis. If not even that fits,
  // it is drawn alone and clipped at the edges.
  if (w > room) {
    while (!line.empty() && font_->Width(line + kEllipsis, scale) > room) line.pop_back();
    line.push_back(kEllipsis);
    w = font_->Width(line, scale);
  }

  int ascent = 0, descent = 0, gap = 0;
  stbtt_GetFontVMetrics(info, &ascent, &descent, &gap);
  const float line_height = float(ascent - descent) * scale;
  const float baseline = std::round((float(height) - line_height) / 2 + float(ascent) * scale);
  float pen = std::round((float(width) - w) / 2);
  for (size_t i = 0; i < line.size(); i++) {
    const int cp = int(line[i]);
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    // The pen's fraction shifts the glyph inside its bitmap and its whole part places the bitmap:
    // 100.25 draws at 100 with a shift of 0.25. The box and the bitmap need the same shift to
    // agree in size.
    stbtt_GetCodepointBitmapBoxSubpixel(info, cp, scale, scale, pen - std::floor(pen), 0, &x0, &y0,
                                        &x1, &y1);
    const int gw = x1 - x0, gh = y1 - y0;
    if (gw > 0 && gh > 0) {
      font_->glyph.assign(size_t(gw) * size_t(gh), 0);
      stbtt_MakeCodepointBitmapSubpixel(info, font_->glyph.data(), gw, gh, gw, scale, scale,
                                        pen - std::floor(pen), 0, cp);
      const int64_t ox = int64_t(std::floor(pen)) + x0;
      const int64_t oy = int64_t(baseline) + y0;
      for (int gy = 0; gy < gh; gy++) {
        const int64_t y = oy + gy;
        if (y < 0 || y >= height) continue;
        for (int gx = 0; gx < gw; gx++) {
          const int64_t x = ox + gx;
          const unsigned a = font_->glyph[size_t(gy) * size_t(gw) + size_t(gx)];
          if (x < 0 || x >= width || a == 0) continue;
          uint8_t* p = pixel(x, y);
          // Coverage weighs text against background: 128 over black gives 224 * 128 / 255 = 112.
          for (int c = 0; c < 3; c++) p[c] = uint8_t((p[c] * (255 - a) + kTextGrey * a) / 255);
        }
      }
    }
    int advance = 0, lsb = 0;
    stbtt_GetCodepointHMetrics(info, cp, &advance, &lsb);
    pen += float(advance) * scale;
    if (i + 1 < line.size()) {
      pen += float(stbtt_GetCodepointKernAdvance(info, cp, int(line[i + 1]))) * scale;
    }
  }
}

}  // namespace corvane::webcam
