#include "webcam/fit.h"

#include <libyuv/cpu_id.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>

namespace corvane::webcam {

namespace {

constexpr uint8_t kOpaqueBlack[4] = {0, 0, 0, 0xFF};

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

std::span<const uint8_t> Fitter::Fit(std::span<const uint8_t> bgra, int64_t width,
                                     int64_t height) {
  constexpr int64_t kMaxInt = std::numeric_limits<int>::max();
  if (width <= 0 || height <= 0 || width > kMaxInt / 4 || height > kMaxInt) return {};
  if (uint64_t(bgra.size()) / 4 / uint64_t(width) < uint64_t(height)) return {};
  if (width == out_width_ && height == out_height_) {
    return bgra.first(size_t(width * height * 4));
  }
  // The products below cannot overflow: the sizes are bounded by int and by what a caller
  // could hold in memory.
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
  uint8_t* dst = canvas_.data() + (p.y * out_width_ + p.x) * 4;
  libyuv::ARGBScale(bgra.data(), int(width * 4), int(width), int(height), dst,
                    int(out_width_ * 4), int(p.width), int(p.height), libyuv::kFilterBilinear);
  return canvas_;
}

}  // namespace corvane::webcam
