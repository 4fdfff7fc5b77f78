#include "tools/pattern.h"

#include <turbojpeg.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numbers>
#include <utility>

#include "protocol/packet.h"

namespace corvane::tools {
namespace {

// 3x5 digits, one row per entry, the leftmost pixel in bit 2.
constexpr uint8_t digits[10][5] = {
    {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1},
    {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7},
};

struct Canvas {
  Bytes& px;
  int w, h;
  void Fill(int x0, int y0, int x1, int y1, uint8_t r, uint8_t g, uint8_t b) {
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
  static constexpr uint8_t bars[8][3] = {{235, 235, 235}, {235, 235, 16}, {16, 235, 235},
                                         {16, 235, 16},   {235, 16, 235}, {235, 16, 16},
                                         {16, 16, 235},   {16, 16, 16}};
  const int barsBottom = height * 2 / 3;
  for (int i = 0; i < 8; ++i) {
    c.Fill(width * i / 8, 0, width * (i + 1) / 8, barsBottom, bars[i][0], bars[i][1], bars[i][2]);
  }
  for (int x = 0; x < width; ++x) {
    auto v = static_cast<uint8_t>(x * 255 / std::max(width - 1, 1));
    c.Fill(x, barsBottom, x + 1, height, v, v, v);
  }
  // The moving block crosses once per cycle, so a frozen or repeated frame is visible.
  const int bw = std::max(width / 16, 2), bh = std::max(height / 6, 2);
  const int bx = cycle > 1 ? index * (width - bw) / (cycle - 1) : 0;
  const int by = barsBottom / 2 - bh / 2;
  c.Fill(bx - 2, by - 2, bx + bw + 2, by + bh + 2, 0, 0, 0);
  c.Fill(bx, by, bx + bw, by + bh, 255, 255, 255);

  const int s = std::max(height / 48, 1);  // font pixel size
  std::string text = std::to_string(index);
  const int tx = s * 2, ty = height - s * 8;
  c.Fill(tx - s, ty - s, tx + static_cast<int>(text.size()) * 4 * s, ty + 6 * s, 0, 0, 0);
  for (size_t i = 0; i < text.size(); ++i) {
    const uint8_t* d = digits[text[i] - '0'];
    for (int row = 0; row < 5; ++row) {
      for (int col = 0; col < 3; ++col) {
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

base::Result<JpegEncoder> JpegEncoder::New() {
  tjhandle h = tjInitCompress();
  if (h == nullptr) return base::Error(std::string("turbojpeg: ") + tjGetErrorStr());
  return JpegEncoder(h);
}

JpegEncoder::JpegEncoder(JpegEncoder&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}

JpegEncoder::~JpegEncoder() {
  if (h_ != nullptr) tjDestroy(h_);
}

base::Result<Bytes> JpegEncoder::Encode(const Bytes& rgb, int width, int height, int quality,
                                        int subsamp) {
  int ss = subsamp == 444 ? TJSAMP_444 : subsamp == 422 ? TJSAMP_422 : TJSAMP_420;
  unsigned char* out = nullptr;
  unsigned long size = 0;
  if (tjCompress2(h_, rgb.data(), width, 0, height, TJPF_RGB, &out, &size, ss, quality,
                  TJFLAG_FASTDCT) != 0) {
    tjFree(out);
    return base::Error(std::string("turbojpeg: ") + tjGetErrorStr2(h_));
  }
  Bytes jpeg(out, out + size);
  tjFree(out);
  return jpeg;
}

int Tone::SampleBytes(int32_t format) {
  switch (format) {
    case protocol::AudioFormatU8:
      return 1;
    case protocol::AudioFormatS16:
      return 2;
    default:
      return 4;
  }
}

Bytes Tone::Next(int frames) {
  const int sb = SampleBytes(format_);
  Bytes out(static_cast<size_t>(frames) * channels_ * sb);
  uint8_t* p = out.data();
  for (int f = 0; f < frames; ++f, ++pos_) {
    const double v = level_ * std::sin(2 * std::numbers::pi * hz_ * static_cast<double>(pos_) /
                                       static_cast<double>(rate_));
    uint32_t word = 0;
    switch (format_) {
      case protocol::AudioFormatU8:
        word = static_cast<uint8_t>(std::lround(128 + v * 127));
        break;
      case protocol::AudioFormatS16:
        word = static_cast<uint16_t>(static_cast<int16_t>(std::lround(v * 32767)));
        break;
      case protocol::AudioFormatS32:
        word = static_cast<uint32_t>(static_cast<int32_t>(std::llround(v * 2147483647.0)));
        break;
      default:
        word = std::bit_cast<uint32_t>(static_cast<float>(v));
    }
    for (int ch = 0; ch < channels_; ++ch) {
      for (int k = 0; k < sb; ++k) *p++ = static_cast<uint8_t>(word >> (8 * k));
    }
  }
  return out;
}

}  // namespace corvane::tools
