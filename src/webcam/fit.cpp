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

}  // namespace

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
  constexpr size_t kPad = media::PlaneScaler::kPad;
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

bool Fitter::FitYuvToYuyv(const media::Frame& frame, std::span<uint8_t> out) {
  if (out.size() < YuyvSize(out_width_, out_height_) || !media::WellFormedYuv(frame)) return false;
  const int64_t width = frame.width, height = frame.height;
  if (width == out_width_ && height == out_height_) return YuvToYuyv(frame, out);
  const media::YuvPlanes& src = *frame.yuv;
  const Placement p = PlaceInside(out_width_, out_height_, width, height);
  PreparePlanes(p);
  luma_.Configure(width, height, p.width, p.height);
  luma_.Scale(src.y.data(), src.y_stride, planes_.Y(p.y) + p.x, planes_.stride);
  // As in FitToYuyv: a pair takes the chroma of its left pixel.
  const int64_t c0 = (p.x + 1) / 2, c1 = (p.x + p.width + 1) / 2;
  const int64_t chroma_rows = src.chroma_half_height ? (height + 1) / 2 : height;
  if (c1 > c0) {
    chroma_.Configure((width + 1) / 2, chroma_rows, c1 - c0, p.height);
    chroma_.Scale(src.u.data(), src.uv_stride, planes_.U(p.y) + c0, planes_.stride / 2);
    chroma_.Scale(src.v.data(), src.uv_stride, planes_.V(p.y) + c0, planes_.stride / 2);
  }
  if (out_width_ % 2 != 0) {
    for (int64_t y = p.y; y < p.y + p.height; y++)
      planes_.Y(y)[out_width_] = planes_.Y(y)[out_width_ - 1];
  }
  libyuv::I422ToYUY2(planes_.Y(0), int(planes_.stride), planes_.U(0), int(planes_.stride / 2),
                     planes_.V(0), int(planes_.stride / 2), out.data(), int(planes_.stride * 2),
                     int(planes_.stride), int(out_height_));
  return true;
}

}  // namespace corvane::webcam
