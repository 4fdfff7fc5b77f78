#include "webcam/fit.h"

#include <libyuv/cpu_id.h>
#include <libyuv/planar_functions.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>

#include "webcam/yuyv.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace corvane::webcam {

namespace {

constexpr uint8_t kOpaqueBlack[4] = {0, 0, 0, 0xFF};
constexpr int64_t kBandBytes = 256 * 1024;
// Black in full-range YCbCr, as BgraToYuyv gives it.
constexpr uint8_t kBlackY = 0;
constexpr uint8_t kBlackC = 128;

// libyuv finds the CPU's features on first use without a lock; doing it once up front keeps
// the webcam thread and a benchmark's threads from racing on it.
void InitScaler() {
  static std::once_flag once;
  std::call_once(once, [] { libyuv::InitCpuFlags(); });
}

void FillBlack(std::span<uint8_t> bgra) {
  for (size_t i = 0; i + 4 <= bgra.size(); i += 4) std::memcpy(&bgra[i], kOpaqueBlack, 4);
}

bool VectorScaler() {
#if defined(__x86_64__)
  static const bool kSupported = __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("avx2");
  return kSupported;
#else
  return false;
#endif
}

}  // namespace

void detail::PlaneScaler::Configure(int64_t sw, int64_t sh, int64_t dw, int64_t dh) {
  if (sw == sw_ && sh == sh_ && dw == dw_ && dh == dh_) return;
  sw_ = sw, sh_ = sh, dw_ = dw, dh_ = dh;
  row_of_[0] = row_of_[1] = -1;
  x0_.resize(size_t(dw));
  fx_.resize(size_t(dw));
  for (int64_t x = 0; x < dw; x++) {
    const int64_t at = media::scale::SourceAt(x, dw, sw);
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

using detail::ScaleBlock;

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

const uint8_t* detail::PlaneScaler::Row(const uint8_t* src, int64_t src_stride, int64_t r,
                                        int64_t keep) {
  for (int s = 0; s < 2; s++) {
    if (row_of_[s] == r) return rows_[s].data();
  }
  const int s = row_of_[0] == keep ? 1 : 0;
  const uint8_t* in = src + r * src_stride;
  uint8_t* out = rows_[s].data();
#if defined(__x86_64__)
  if (blocks_fit_ && VectorScaler()) {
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

void detail::PlaneScaler::Scale(const uint8_t* src, int64_t src_stride, uint8_t* dst,
                                int64_t dst_stride) {
  // The rows cache what the previous frame's source held.
  row_of_[0] = row_of_[1] = -1;
  for (int64_t y = 0; y < dh_; y++) {
    const int64_t at = media::scale::SourceAt(y, dh_, sh_);
    const int64_t r0 = at >> 6, r1 = std::min(r0 + 1, sh_ - 1);
    const int g = int(at & 63);
    const uint8_t* a = Row(src, src_stride, r0, r1);
    const uint8_t* b = Row(src, src_stride, r1, r0);
    uint8_t* out = dst + y * dst_stride;
    media::scale::BlendRows(a, b, g, out, dw_);
  }
}

Placement PlaceInside(int64_t out_width, int64_t out_height, int64_t width, int64_t height) {
  Placement p;
  // Compare out_width / width with out_height / height without division: the smaller ratio
  // decides which side fills the output. Rounded to the nearest pixel, halves up.
  if (out_width * height <= out_height * width) {
    p.width = out_width;
    p.height = (height * out_width * 2 + width) / (width * 2);
  } else {
    p.height = out_height;
    p.width = (width * out_height * 2 + height) / (height * 2);
  }
  p.width = std::clamp<int64_t>(p.width, 1, out_width);
  p.height = std::clamp<int64_t>(p.height, 1, out_height);
  p.x = (out_width - p.width) / 2;
  p.y = (out_height - p.height) / 2;
  return p;
}

Fitter::Fitter(int64_t out_width, int64_t out_height)
    : out_width_(out_width), out_height_(out_height) {
  InitScaler();
}

bool Fitter::Valid(std::span<const uint8_t> bgra, int64_t width, int64_t height) {
  constexpr int64_t kMaxInt = std::numeric_limits<int>::max();
  if (width <= 0 || height <= 0 || width > kMaxInt / 4 || height > kMaxInt) return false;
  return uint64_t(bgra.size()) / 4 / uint64_t(width) >= uint64_t(height);
}

void Fitter::Prepare(int64_t width, int64_t height) {
  if (canvas_.empty()) {
    canvas_.resize(size_t(out_width_ * out_height_ * 4));
    FillBlack(canvas_);
  }
  const Placement p = PlaceInside(out_width_, out_height_, width, height);
  if (p != last_) {
    // Only where the previous picture was can there be anything but black.
    for (int64_t y = last_.y; y < last_.y + last_.height; y++) {
      FillBlack(std::span(canvas_).subspan(size_t((y * out_width_ + last_.x) * 4),
                                           size_t(last_.width * 4)));
    }
    last_ = p;
  }
}

void Fitter::Planes::Resize(int64_t width, int64_t height) {
  stride = (width + 1) / 2 * 2;
  // resize keeps the capacity, so a size seen before allocates nothing.
  // The scaler's block loads may run past the last row.
  constexpr size_t kPad = detail::PlaneScaler::kPad;
  y.resize(size_t(stride * height) + kPad);
  u.resize(size_t(stride / 2 * height) + kPad);
  v.resize(size_t(stride / 2 * height) + kPad);
}

void Fitter::ConvertSource(const uint8_t* bgra, int64_t width, int64_t height) {
  source_.Resize(width, height);
  const int64_t row = source_.stride * 2;
  // A band of YUYV rows small enough to stay in the cache between its two passes.
  const int64_t band_rows = std::clamp<int64_t>(kBandBytes / 4 / row, 1, height);
  band_.resize(size_t(row * band_rows));
  for (int64_t y0 = 0; y0 < height; y0 += band_rows) {
    const int64_t rows = std::min(band_rows, height - y0);
    BgraToYuyv(bgra + y0 * width * 4, band_.data(), width, rows);
    libyuv::YUY2ToI422(band_.data(), int(row), source_.Y(y0), int(source_.stride), source_.U(y0),
                       int(source_.stride / 2), source_.V(y0), int(source_.stride / 2),
                       int(source_.stride), int(rows));
  }
}

void Fitter::PreparePlanes(const Placement& p) {
  if (planes_.y.empty()) {
    planes_.Resize(out_width_, out_height_);
    std::fill(planes_.y.begin(), planes_.y.end(), kBlackY);
    std::fill(planes_.u.begin(), planes_.u.end(), kBlackC);
    std::fill(planes_.v.begin(), planes_.v.end(), kBlackC);
  }
  if (p == planes_last_) return;
  const Placement& was = planes_last_;
  // The previous picture covered luma columns [x, x + width), the padding column of an odd
  // output width, and the chroma of the pairs whose left pixel it covered.
  const int64_t x1 = std::min(was.x + was.width + 1, planes_.stride);
  const int64_t c0 = was.x / 2, c1 = (was.x + was.width + 1) / 2;
  for (int64_t y = was.y; y < was.y + was.height; y++) {
    std::fill(planes_.Y(y) + was.x, planes_.Y(y) + x1, kBlackY);
    std::fill(planes_.U(y) + c0, planes_.U(y) + c1, kBlackC);
    std::fill(planes_.V(y) + c0, planes_.V(y) + c1, kBlackC);
  }
  planes_last_ = p;
}

void Fitter::ScaleRows(std::span<const uint8_t> bgra, int64_t width, int64_t height, int64_t y0,
                       int64_t y1) {
  const Placement& p = last_;
  y0 = std::max(y0, p.y);
  y1 = std::min(y1, p.y + p.height);
  if (y0 >= y1) return;
  // A band gets exactly the rows a whole-picture scale would, so bands can run apart.
  uint8_t* dst = canvas_.data() + (p.y * out_width_ + p.x) * 4;
  shrink_.ScaleRows(bgra.data(), width, height, width * 4, dst, p.width, p.height, out_width_ * 4,
                    y0 - p.y, y1 - p.y);
}

std::span<const uint8_t> Fitter::Fit(std::span<const uint8_t> bgra, int64_t width, int64_t height) {
  if (!Valid(bgra, width, height)) return {};
  if (width == out_width_ && height == out_height_) {
    return bgra.first(size_t(width * height * 4));
  }
  Prepare(width, height);
  ScaleRows(bgra, width, height, 0, out_height_);
  return canvas_;
}

bool Fitter::FitToYuyv(std::span<const uint8_t> bgra, int64_t width, int64_t height,
                       std::span<uint8_t> out) {
  if (out.size() < YuyvSize(out_width_, out_height_) || !Valid(bgra, width, height)) return false;
  if (width == out_width_ && height == out_height_) {
    BgraToYuyv(bgra.data(), out.data(), width, height);
    return true;
  }
  const Placement p = PlaceInside(out_width_, out_height_, width, height);
  if (width * height > p.width * p.height) {
    // Shrinking: converting the larger source would cost more than scaling BGRA, so scale
    // first, in bands of rows small enough that the scaled rows are still in the cache when
    // the conversion reads them.
    Prepare(width, height);
    const size_t row = YuyvSize(out_width_, 1);
    const int64_t band_rows = std::max<int64_t>(1, kBandBytes / (out_width_ * 4));
    for (int64_t y0 = 0; y0 < out_height_; y0 += band_rows) {
      const int64_t y1 = std::min(out_height_, y0 + band_rows);
      ScaleRows(bgra, width, height, y0, y1);
      BgraToYuyv(canvas_.data() + y0 * out_width_ * 4, out.data() + size_t(y0) * row, out_width_,
                 y1 - y0);
    }
    return true;
  }
  // Growing: converting first and scaling the planes moves 2 bytes a pixel through the
  // filters instead of 4, and converts the fewer pixels.
  ConvertSource(bgra.data(), width, height);
  PreparePlanes(p);
  luma_.Configure(width, height, p.width, p.height);
  luma_.Scale(source_.Y(0), source_.stride, planes_.Y(p.y) + p.x, planes_.stride);
  // A pair takes the chroma of its left pixel, so a picture starting at an odd column leaves
  // its first pair's chroma to the black bar, as the conversion of the fitted BGRA would.
  const int64_t c0 = (p.x + 1) / 2, c1 = (p.x + p.width + 1) / 2;
  if (c1 > c0) {
    chroma_.Configure((width + 1) / 2, height, c1 - c0, p.height);
    chroma_.Scale(source_.U(0), source_.stride / 2, planes_.U(p.y) + c0, planes_.stride / 2);
    chroma_.Scale(source_.V(0), source_.stride / 2, planes_.V(p.y) + c0, planes_.stride / 2);
  }
  if (out_width_ % 2 != 0) {
    // An odd row ends with its last pixel paired with itself.
    for (int64_t y = p.y; y < p.y + p.height; y++)
      planes_.Y(y)[out_width_] = planes_.Y(y)[out_width_ - 1];
  }
  libyuv::I422ToYUY2(planes_.Y(0), int(planes_.stride), planes_.U(0), int(planes_.stride / 2),
                     planes_.V(0), int(planes_.stride / 2), out.data(), int(planes_.stride * 2),
                     int(planes_.stride), int(out_height_));
  return true;
}

}  // namespace corvane::webcam
