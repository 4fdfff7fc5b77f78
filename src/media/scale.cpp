#include "media/scale.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "media/cpu.h"

namespace corvane::media {

namespace {

using cpu::HasAvx2;

#if defined(__x86_64__)
inline long long Load64(const uint8_t* p) {
  long long v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Four output pixels per step: each one's two neighbours come in as one 8-byte load, are
// interleaved channel by channel and weighted in one multiply-add.
__attribute__((target("avx2"))) int64_t FilterAcrossAvx2(const uint8_t* in, const int32_t* left,
                                                         const uint8_t* weights, uint8_t* out,
                                                         int64_t n) {
  // Within each 16-byte lane, two pixel pairs L R: L.c R.c for every channel c.
  const __m256i interleave = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15,
                                              0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
  const __m256i round = _mm256_set1_epi16(32);
  int64_t x = 0;
  for (; x + 4 <= n; x += 4) {
    // Four plain loads: cheaper than a gather on the CPUs that have one.
    const __m256i pairs = _mm256_setr_epi64x(Load64(in + left[x]), Load64(in + left[x + 1]),
                                             Load64(in + left[x + 2]), Load64(in + left[x + 3]));
    const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(weights + 8 * x));
    const __m256i sum = _mm256_maddubs_epi16(_mm256_shuffle_epi8(pairs, interleave), w);
    const __m256i px = _mm256_srli_epi16(_mm256_add_epi16(sum, round), 6);
    // Packing works per lane: pixels 0-1 land in the low quadword, 2-3 in the third.
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(px, px), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * x), _mm256_castsi256_si128(packed));
  }
  _mm256_zeroupper();
  return x;
}

// Each output pixel the mean of two neighbours, rounded up, which is what the weights 32 and 32
// give: a picture halved across, 8 source pixels to 4 per step.
__attribute__((target("avx2"))) int64_t HalveAcrossAvx2(const uint8_t* in, uint8_t* out,
                                                        int64_t n) {
  int64_t x = 0;
  for (; x + 4 <= n; x += 4) {
    const __m256i px = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 8 * x));
    // Per lane: pixels 0 and 2 against 1 and 3.
    const __m256i mean =
        _mm256_avg_epu8(_mm256_shuffle_epi32(px, 0x88), _mm256_shuffle_epi32(px, 0xDD));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * x),
                     _mm256_castsi256_si128(_mm256_permute4x64_epi64(mean, 0x08)));
  }
  _mm256_zeroupper();
  return x;
}

__attribute__((target("avx2"))) int64_t BlendRowsAvx2(const uint8_t* a, const uint8_t* b, int g,
                                                      uint8_t* out, int64_t n) {
  int64_t i = 0;
  if (g == 32) {
    // Halfway: the rounded mean, one instruction for 32 bytes.
    for (; i + 32 <= n; i += 32) {
      const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
      const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_avg_epu8(va, vb));
    }
    _mm256_zeroupper();
    return i;
  }
  const __m256i w = _mm256_set1_epi16(int16_t((g << 8) | (64 - g)));
  const __m256i round = _mm256_set1_epi16(32);
  for (; i + 32 <= n; i += 32) {
    const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
    const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    const __m256i lo = _mm256_maddubs_epi16(_mm256_unpacklo_epi8(va, vb), w);
    const __m256i hi = _mm256_maddubs_epi16(_mm256_unpackhi_epi8(va, vb), w);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                        _mm256_packus_epi16(_mm256_srli_epi16(_mm256_add_epi16(lo, round), 6),
                                            _mm256_srli_epi16(_mm256_add_epi16(hi, round), 6)));
  }
  _mm256_zeroupper();
  return i;
}
#endif

}  // namespace

int64_t scale::SourceAt(int64_t i, int64_t n, int64_t m) {
  const int64_t num = (2 * i + 1) * m * 64 - 64 * n;
  return std::min(std::max<int64_t>(num, 0) / (2 * n), (m - 1) * 64);
}

void scale::BlendRows(const uint8_t* a, const uint8_t* b, int g, uint8_t* out, int64_t n) {
  int64_t i = 0;
#if defined(__x86_64__)
  if (HasAvx2()) i = BlendRowsAvx2(a, b, g, out, n);
#endif
  for (; i < n; i++) out[i] = uint8_t((a[i] * (64 - g) + b[i] * g + 32) >> 6);
}

void PixelScaler::Configure(int64_t sw, int64_t sh, int64_t dw, int64_t dh) {
  if (sw == sw_ && sh == sh_ && dw == dw_ && dh == dh_) return;
  sw_ = sw, sh_ = sh, dw_ = dw, dh_ = dh;
  left_.resize(size_t(dw));
  weights_.resize(size_t(dw) * 8);
  for (int64_t x = 0; x < dw; x++) {
    const int64_t at = scale::SourceAt(x, dw, sw);
    int64_t x0 = at >> 6;
    int f = int(at & 63);
    // The last pixel is reached as the right neighbour of the one before it.
    if (sw > 1 && x0 == sw - 1) {
      x0 = sw - 2;
      f = 64;
    }
    left_[size_t(x)] = int32_t(x0 * 4);
    for (int c = 0; c < 4; c++) {
      weights_[size_t(x) * 8 + 2 * size_t(c)] = uint8_t(64 - f);
      weights_[size_t(x) * 8 + 2 * size_t(c) + 1] = uint8_t(f);
    }
  }
  row_.resize(size_t(sw) * 4);
}

void PixelScaler::FilterAcross(const uint8_t* in, uint8_t* out) const {
  int64_t x = 0;
#if defined(__x86_64__)
  if (vector_ && sw_ > 1 && HasAvx2()) {
    // Exactly half as wide: every output pixel sits between two source pixels.
    x = sw_ == 2 * dw_ ? HalveAcrossAvx2(in, out, dw_)
                       : FilterAcrossAvx2(in, left_.data(), weights_.data(), out, dw_);
  }
#endif
  for (; x < dw_; x++) {
    const uint8_t* l = in + left_[size_t(x)];
    const uint8_t* w = &weights_[size_t(x) * 8];
    for (int c = 0; c < 4; c++) {
      // A one-pixel row has no right neighbour; its weight is then 0.
      const int right = w[1] == 0 ? 0 : l[4 + c] * w[1];
      out[4 * x + c] = uint8_t((l[c] * w[0] + right + 32) >> 6);
    }
  }
}

void PixelScaler::ScaleRows(const uint8_t* src, int64_t sw, int64_t sh, int64_t src_stride,
                            uint8_t* dst, int64_t dw, int64_t dh, int64_t dst_stride, int64_t y0,
                            int64_t y1) {
  y0 = std::max<int64_t>(y0, 0);
  y1 = std::min(y1, dh);
  if (sw == dw && sh == dh) {
    for (int64_t y = y0; y < y1; y++) {
      std::memcpy(dst + y * dst_stride, src + y * src_stride, size_t(sw) * 4);
    }
    return;
  }
  Configure(sw, sh, dw, dh);
  // Down first, at the source's width, then across: each output row costs one blend of two
  // source rows and one filtered row, whichever way the picture is scaled.
  const int64_t n = sw * 4;
  for (int64_t y = y0; y < y1; y++) {
    const int64_t at = scale::SourceAt(y, dh, sh);
    const int64_t r0 = at >> 6, r1 = std::min(r0 + 1, sh - 1);
    const int g = int(at & 63);
    const uint8_t* a = src + r0 * src_stride;
    const uint8_t* row = a;
    if (g != 0) {
      const uint8_t* b = src + r1 * src_stride;
      uint8_t* out = row_.data();
      if (vector_) {
        scale::BlendRows(a, b, g, out, n);
      } else {
        for (int64_t i = 0; i < n; i++) out[i] = uint8_t((a[i] * (64 - g) + b[i] * g + 32) >> 6);
      }
      row = out;
    }
    uint8_t* out = dst + y * dst_stride;
    if (sw == dw) {
      std::memcpy(out, row, size_t(n));
    } else {
      FilterAcross(row, out);
    }
  }
}

void PlaneScaler::Configure(int64_t sw, int64_t sh, int64_t dw, int64_t dh) {
  if (sw == sw_ && sh == sh_ && dw == dw_ && dh == dh_) return;
  sw_ = sw, sh_ = sh, dw_ = dw, dh_ = dh;
  row_of_[0] = row_of_[1] = -1;
  x0_.resize(size_t(dw));
  fx_.resize(size_t(dw));
  for (int64_t x = 0; x < dw; x++) {
    const int64_t at = scale::SourceAt(x, dw, sw);
    x0_[size_t(x)] = at >> 6;
    fx_[size_t(x)] = uint8_t(at & 63);
  }
  blocks_.assign(size_t((dw + 15) / 16 * 2), ScaleBlock{});
  blocks_fit_ = true;
  for (size_t k = 0; k < blocks_.size(); k++) {
    ScaleBlock& b = blocks_[k];
    b.base = x0_[std::min(k * 8, size_t(dw - 1))];
    for (size_t j = 0; j < 8; j++) {
      // Columns past the end repeat the last one, so they stay within the block's span.
      const size_t x = std::min(k * 8 + j, size_t(dw - 1));
      const int64_t left = x0_[x] - b.base;
      if (left + 1 > 15) blocks_fit_ = false;
      b.mask[2 * j] = uint8_t(std::min<int64_t>(left, 15));
      b.mask[2 * j + 1] = uint8_t(std::min<int64_t>(left + 1, 15));
      b.weight[2 * j] = int8_t(64 - fx_[x]);
      b.weight[2 * j + 1] = int8_t(fx_[x]);
    }
  }
  for (auto& r : rows_) r.resize(blocks_.size() * 8);
}

#if defined(__x86_64__)
namespace {

// Eight output columns as 16-bit values.
__attribute__((target("ssse3"))) inline __m128i FilterBlockSsse3(const uint8_t* src,
                                                                 const ScaleBlock& k) {
  const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + k.base));
  const __m128i mask = _mm_loadu_si128(reinterpret_cast<const __m128i*>(k.mask));
  const __m128i weight = _mm_loadu_si128(reinterpret_cast<const __m128i*>(k.weight));
  const __m128i sum = _mm_maddubs_epi16(_mm_shuffle_epi8(s, mask), weight);
  return _mm_srli_epi16(_mm_add_epi16(sum, _mm_set1_epi16(32)), 6);
}

__attribute__((target("ssse3"))) void FilterAcrossSsse3(const uint8_t* src, const ScaleBlock* b,
                                                        size_t n, uint8_t* out) {
  for (size_t k = 0; k + 1 < n; k += 2, out += 16) {
    _mm_storeu_si128(
        reinterpret_cast<__m128i*>(out),
        _mm_packus_epi16(FilterBlockSsse3(src, b[k]), FilterBlockSsse3(src, b[k + 1])));
  }
}

}  // namespace
#endif

const uint8_t* PlaneScaler::Row(const uint8_t* src, int64_t src_stride, int64_t r,
                                        int64_t keep) {
  for (int s = 0; s < 2; s++) {
    if (row_of_[s] == r) return rows_[s].data();
  }
  const int s = row_of_[0] == keep ? 1 : 0;
  const uint8_t* in = src + r * src_stride;
  uint8_t* out = rows_[s].data();
#if defined(__x86_64__)
  if (blocks_fit_ && cpu::HasSsse3()) {
    FilterAcrossSsse3(in, blocks_.data(), blocks_.size(), out);
    row_of_[s] = r;
    return out;
  }
#endif
  for (int64_t x = 0; x < dw_; x++) {
    const int64_t x0 = x0_[size_t(x)];
    const int f = fx_[size_t(x)];
    out[x] = uint8_t((in[x0] * (64 - f) + in[x0 + 1] * f + 32) >> 6);
  }
  row_of_[s] = r;
  return out;
}

void PlaneScaler::Scale(const uint8_t* src, int64_t src_stride, uint8_t* dst,
                                int64_t dst_stride) {
  // The rows cache what the previous frame's source held.
  row_of_[0] = row_of_[1] = -1;
  for (int64_t y = 0; y < dh_; y++) {
    const int64_t at = scale::SourceAt(y, dh_, sh_);
    const int64_t r0 = at >> 6, r1 = std::min(r0 + 1, sh_ - 1);
    const int g = int(at & 63);
    const uint8_t* a = Row(src, src_stride, r0, r1);
    const uint8_t* b = Row(src, src_stride, r1, r0);
    uint8_t* out = dst + y * dst_stride;
    scale::BlendRows(a, b, g, out, dw_);
  }
}

}  // namespace corvane::media
