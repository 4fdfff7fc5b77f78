#include "webcam/yuyv.h"

#include <libyuv/convert_argb.h>
#include <libyuv/convert_from.h>
#include <libyuv/planar_functions.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "media/cpu.h"

namespace corvane::webcam {

size_t YuyvSize(int64_t w, int64_t h) { return size_t((w + 1) / 2 * 2) * size_t(h) * 2; }

namespace {

inline void PairToYuyv(const uint8_t* left, const uint8_t* right, uint8_t* out) {
  out[0] = RgbToY(left[2], left[1], left[0]);
  out[1] = RgbToCb(left[2], left[1], left[0]);
  out[2] = RgbToY(right[2], right[1], right[0]);
  out[3] = RgbToCr(left[2], left[1], left[0]);
}

// Converts n pixels (n even) laid out without row breaks.
inline void RunScalar(const uint8_t* in, uint8_t* out, int64_t n) {
  for (int64_t i = 0; i < n; i += 2, in += 8, out += 4) PairToYuyv(in, in + 4, out);
}

// With an even width no pair straddles a row, so the frame is one run; an odd width ends each
// row with its last pixel paired with itself, which the kernels leave to the scalar code.
template <void (*Run)(const uint8_t*, uint8_t*, int64_t)>
inline void ConvertFrame(const uint8_t* bgra, uint8_t* out, int64_t w, int64_t h) {
  if (w <= 0 || h <= 0) return;
  if (w % 2 == 0) {
    Run(bgra, out, w * h);
    return;
  }
  for (int64_t y = 0; y < h; y++) {
    Run(bgra, out, w - 1);
    const uint8_t* last = bgra + (w - 1) * 4;
    PairToYuyv(last, last, out + (w - 1) * 2);
    bgra += w * 4;
    out += (w + 1) * 2;
  }
}

#if defined(__x86_64__)

// The vector kernels compute the same integer sums as RgbToY/RgbToCb/RgbToCr with pmaddwd on
// 16-bit channel pairs. Each 32-bit pixel B G R A is split into the pairs (B, R) and (G, A).
// Coefficients that do not fit a signed 16-bit lane are rebuilt exactly:
//   Y:  38470 G = 2 * (19235 G)
//   Cb: 8388608 - (-32768 B + 11059 R + 21709 G)
//   Cr: 8388608 - (5329 B - 32768 R + 27439 G)
// Every sum lies in 0 .. 255 * 65536 + 65535, so the results need no clamping, and the
// chroma is taken from the even pixel duplicated into both lanes of its pair.
constexpr int32_t Pair16(int32_t lo, int32_t hi) {
  return int32_t((uint32_t(uint16_t(hi)) << 16) | uint16_t(lo));
}
constexpr int32_t kYBR = Pair16(7471, 19595);
constexpr int32_t kYGA = Pair16(19235, 0);
constexpr int32_t kCbBR = Pair16(-32768, 11059);
constexpr int32_t kCbGA = Pair16(21709, 0);
constexpr int32_t kCrBR = Pair16(5329, -32768);
constexpr int32_t kCrGA = Pair16(27439, 0);
constexpr int32_t kBias = 8388608;

// Y of four pixels and Cb Cr of their two pairs, each in a 32-bit lane.
inline void Sse2Quad(__m128i p, __m128i& y, __m128i& c) {
  const __m128i low_bytes = _mm_set1_epi32(0x00FF00FF);
  const __m128i br = _mm_and_si128(p, low_bytes);
  const __m128i ga = _mm_srli_epi16(p, 8);
  const __m128i y_sum = _mm_add_epi32(_mm_madd_epi16(br, _mm_set1_epi32(kYBR)),
                                      _mm_slli_epi32(_mm_madd_epi16(ga, _mm_set1_epi32(kYGA)), 1));
  y = _mm_srli_epi32(y_sum, 16);

  const __m128i q = _mm_shuffle_epi32(p, _MM_SHUFFLE(2, 2, 0, 0));
  const __m128i brq = _mm_and_si128(q, low_bytes);
  const __m128i gaq = _mm_srli_epi16(q, 8);
  const __m128i c_br = _mm_setr_epi32(kCbBR, kCrBR, kCbBR, kCrBR);
  const __m128i c_ga = _mm_setr_epi32(kCbGA, kCrGA, kCbGA, kCrGA);
  const __m128i neg = _mm_add_epi32(_mm_madd_epi16(brq, c_br), _mm_madd_epi16(gaq, c_ga));
  c = _mm_srli_epi32(_mm_sub_epi32(_mm_set1_epi32(kBias), neg), 16);
}

// 8 pixels in, 16 bytes out.
inline void Sse2Block(const uint8_t* in, uint8_t* out) {
  __m128i ya, ca, yb, cb;
  Sse2Quad(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), ya, ca);
  Sse2Quad(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16)), yb, cb);
  const __m128i y16 = _mm_packs_epi32(ya, yb);
  const __m128i c16 = _mm_packs_epi32(ca, cb);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_or_si128(y16, _mm_slli_epi16(c16, 8)));
}

inline void RunSse2(const uint8_t* in, uint8_t* out, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) Sse2Block(in + i * 4, out + i * 2);
  RunScalar(in + i * 4, out + i * 2, n - i);
}

__attribute__((target("avx2"))) inline void Avx2Oct(__m256i p, __m256i& y, __m256i& c) {
  const __m256i low_bytes = _mm256_set1_epi32(0x00FF00FF);
  const __m256i br = _mm256_and_si256(p, low_bytes);
  const __m256i ga = _mm256_srli_epi16(p, 8);
  const __m256i y_sum =
      _mm256_add_epi32(_mm256_madd_epi16(br, _mm256_set1_epi32(kYBR)),
                       _mm256_slli_epi32(_mm256_madd_epi16(ga, _mm256_set1_epi32(kYGA)), 1));
  y = _mm256_srli_epi32(y_sum, 16);

  const __m256i q = _mm256_shuffle_epi32(p, _MM_SHUFFLE(2, 2, 0, 0));
  const __m256i brq = _mm256_and_si256(q, low_bytes);
  const __m256i gaq = _mm256_srli_epi16(q, 8);
  const __m256i c_br = _mm256_setr_epi32(kCbBR, kCrBR, kCbBR, kCrBR, kCbBR, kCrBR, kCbBR, kCrBR);
  const __m256i c_ga = _mm256_setr_epi32(kCbGA, kCrGA, kCbGA, kCrGA, kCbGA, kCrGA, kCbGA, kCrGA);
  const __m256i neg = _mm256_add_epi32(_mm256_madd_epi16(brq, c_br), _mm256_madd_epi16(gaq, c_ga));
  c = _mm256_srli_epi32(_mm256_sub_epi32(_mm256_set1_epi32(kBias), neg), 16);
}

// 16 pixels in, 32 bytes out. The packs work within 128-bit lanes and leave the four groups of
// four pixels in the order 0 2 1 3; the 64-bit permute restores it.
__attribute__((target("avx2"))) inline void Avx2Block(const uint8_t* in, uint8_t* out) {
  __m256i ya, ca, yb, cb;
  Avx2Oct(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in)), ya, ca);
  Avx2Oct(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 32)), yb, cb);
  const __m256i y16 = _mm256_packs_epi32(ya, yb);
  const __m256i c16 = _mm256_packs_epi32(ca, cb);
  const __m256i mixed = _mm256_or_si256(y16, _mm256_slli_epi16(c16, 8));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                      _mm256_permute4x64_epi64(mixed, _MM_SHUFFLE(3, 1, 2, 0)));
}

__attribute__((target("avx2"))) void RunAvx2(const uint8_t* in, uint8_t* out, int64_t n) {
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) Avx2Block(in + i * 4, out + i * 2);
  // The compiler leaves the upper halves dirty on its tail call into legacy-SSE code, which then
  // runs several times slower, here and in whatever SSE code the thread runs next.
  _mm256_zeroupper();
  RunSse2(in + i * 4, out + i * 2, n - i);
}

#endif  // __x86_64__

using Kernel = void (*)(const uint8_t*, uint8_t*, int64_t, int64_t);

Kernel PickKernel() {
  if (detail::Avx2Supported()) return detail::BgraToYuyvAvx2;
  if (detail::Sse2Supported()) return detail::BgraToYuyvSse2;
  return BgraToYuyvScalar;
}

}  // namespace

void BgraToYuyvScalar(const uint8_t* bgra, uint8_t* out, int64_t w, int64_t h) {
  for (int64_t y = 0; y < h; y++) {
    const uint8_t* row = bgra + y * w * 4;
    for (int64_t x = 0; x < w; x += 2) {
      const uint8_t* left = row + x * 4;
      const uint8_t* right = x + 1 < w ? left + 4 : left;
      PairToYuyv(left, right, out);
      out += 4;
    }
  }
}

void BgraToYuyv(const uint8_t* bgra, uint8_t* out, int64_t w, int64_t h) {
  static const Kernel kErnel = PickKernel();
  kErnel(bgra, out, w, h);
}

namespace detail {

#if defined(__x86_64__)
bool Avx2Supported() { return media::cpu::HasAvx2(); }
bool Sse2Supported() { return true; }  // part of the x86-64 baseline
void BgraToYuyvAvx2(const uint8_t* bgra, uint8_t* out, int64_t w, int64_t h) {
  ConvertFrame<RunAvx2>(bgra, out, w, h);
}
void BgraToYuyvSse2(const uint8_t* bgra, uint8_t* out, int64_t w, int64_t h) {
  ConvertFrame<RunSse2>(bgra, out, w, h);
}
#else
bool Avx2Supported() { return false; }
bool Sse2Supported() { return false; }
void BgraToYuyvAvx2(const uint8_t* bgra, uint8_t* out, int64_t w, int64_t h) {
  BgraToYuyvScalar(bgra, out, w, h);
}
void BgraToYuyvSse2(const uint8_t* bgra, uint8_t* out, int64_t w, int64_t h) {
  BgraToYuyvScalar(bgra, out, w, h);
}
#endif

}  // namespace detail

bool YuvToYuyv(const media::Frame& frame, std::span<uint8_t> out) {
  if (!media::WellFormedYuv(frame) || out.size() < YuyvSize(frame.width, frame.height)) {
    return false;
  }
  const media::YuvPlanes& p = *frame.yuv;
  const int w = static_cast<int>(frame.width), h = static_cast<int>(frame.height);
  const int out_stride = ((w + 1) / 2) * 4;
  const int ys = static_cast<int>(p.y_stride), cs = static_cast<int>(p.uv_stride);
  if (p.chroma_half_height) {
    libyuv::I420ToYUY2(p.y.data(), ys, p.u.data(), cs, p.v.data(), cs, out.data(), out_stride, w,
                       h);
  } else {
    libyuv::I422ToYUY2(p.y.data(), ys, p.u.data(), cs, p.v.data(), cs, out.data(), out_stride, w,
                       h);
  }
  if (w % 2 == 1) {
    // The library leaves the second luma of an odd row's last pair at 0.
    for (int row = 0; row < h; ++row) {
      uint8_t* last = out.data() + int64_t{row} * out_stride + out_stride - 4;
      last[2] = last[0];
    }
  }
  return true;
}

bool YuvToBgra(const media::Frame& frame, std::span<uint8_t> out) {
  if (!media::WellFormedYuv(frame) ||
      out.size() < static_cast<size_t>(frame.width * frame.height * 4)) {
    return false;
  }
  const media::YuvPlanes& p = *frame.yuv;
  const int w = static_cast<int>(frame.width), h = static_cast<int>(frame.height);
  const int ys = static_cast<int>(p.y_stride), cs = static_cast<int>(p.uv_stride);
  // libyuv's ARGB is B, G, R, A in memory; J420 and J422 are the full-range JPEG matrices.
  if (p.chroma_half_height) {
    libyuv::J420ToARGB(p.y.data(), ys, p.u.data(), cs, p.v.data(), cs, out.data(), w * 4, w, h);
  } else {
    libyuv::J422ToARGB(p.y.data(), ys, p.u.data(), cs, p.v.data(), cs, out.data(), w * 4, w, h);
  }
  return true;
}

}  // namespace corvane::webcam
