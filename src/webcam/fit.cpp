#include "webcam/fit.h"

#include <libyuv/cpu_id.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>

#include "webcam/yuyv.h"

namespace corvane::webcam {

namespace {

constexpr uint8_t kOpaqueBlack[4] = {0, 0, 0, 0xFF};
constexpr int64_t kBandBytes = 256 * 1024;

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

bool Fitter::Prepare(std::span<const uint8_t> bgra, int64_t width, int64_t height) {
  constexpr int64_t kMaxInt = std::numeric_limits<int>::max();
  if (width <= 0 || height <= 0 || width > kMaxInt / 4 || height > kMaxInt) return false;
  if (uint64_t(bgra.size()) / 4 / uint64_t(width) < uint64_t(height)) return false;
  if (width == out_width_ && height == out_height_) return true;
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
  return true;
}

void Fitter::ScaleRows(std::span<const uint8_t> bgra, int64_t width, int64_t height, int64_t y0,
                       int64_t y1) const {
  const Placement& p = last_;
  y0 = std::max(y0, p.y);
  y1 = std::min(y1, p.y + p.height);
  if (y0 >= y1) return;
  // The clip gives exactly the rows a whole-picture scale would, so bands can run apart. The
  // sizes fit in int: Prepare checked the picture, and the output is at most what a webcam
  // format takes.
  uint8_t* dst = const_cast<uint8_t*>(canvas_.data()) + (p.y * out_width_ + p.x) * 4;
  libyuv::ARGBScaleClip(bgra.data(), int(width * 4), int(width), int(height), dst,
                        int(out_width_ * 4), int(p.width), int(p.height), 0, int(y0 - p.y),
                        int(p.width), int(y1 - y0), libyuv::kFilterBilinear);
}

std::span<const uint8_t> Fitter::Fit(std::span<const uint8_t> bgra, int64_t width, int64_t height) {
  if (!Prepare(bgra, width, height)) return {};
  if (width == out_width_ && height == out_height_) {
    return bgra.first(size_t(width * height * 4));
  }
  ScaleRows(bgra, width, height, 0, out_height_);
  return canvas_;
}

bool Fitter::FitToYuyv(std::span<const uint8_t> bgra, int64_t width, int64_t height,
                       std::span<uint8_t> out) {
  const size_t row = YuyvSize(out_width_, 1);
  if (out.size() < row * size_t(out_height_) || !Prepare(bgra, width, height)) return false;
  const bool same = width == out_width_ && height == out_height_;
  const uint8_t* picture = same ? bgra.data() : canvas_.data();
  auto band = [&](int64_t y0, int64_t y1) {
    if (!same) ScaleRows(bgra, width, height, y0, y1);
    BgraToYuyv(picture + y0 * out_width_ * 4, out.data() + size_t(y0) * row, out_width_, y1 - y0);
  };
  // In bands of rows small enough that the scaled rows are still in the cache when the
  // conversion reads them.
  const int64_t band_rows = std::max<int64_t>(1, kBandBytes / (out_width_ * 4));
  for (int64_t y0 = 0; y0 < out_height_; y0 += band_rows)
    band(y0, std::min(out_height_, y0 + band_rows));
  return true;
}

}  // namespace corvane::webcam
