// Fitter: puts pictures of any size into one fixed output size, as a loopback camera needs
// (its readers fail or go blank when the format changes under them). A picture is scaled to
// fit with its aspect ratio kept (bilinear, through libyuv), centred, and the rest is black.
// One Fitter belongs to one thread at a time; it owns the output canvas, allocated once.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "media/frame.h"
#include "media/scale.h"

namespace corvane::webcam {

// Where a picture goes inside the output: whole pixels, at least 1 x 1.
struct Placement {
  int64_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Placement&) const = default;
};

// The largest size at which a width x height picture fits out_width x out_height with its
// aspect ratio kept (rounded to whole pixels), centred (an odd leftover puts the extra pixel
// right or below).
Placement PlaceInside(int64_t out_width, int64_t out_height, int64_t width, int64_t height);


class Fitter {
 public:
  // out_width and out_height must be positive.
  Fitter(int64_t out_width, int64_t out_height);

  // The picture (BGRA, rows packed at width * 4 bytes, at least width * height * 4 bytes) as an
  // out_width x out_height BGRA picture. A picture that already has the output size comes back
  // as it is, without a copy; any other comes back in the Fitter's canvas, valid until the next
  // Fit. Empty when the picture cannot be a frame (a size <= 0, too few bytes, a row wider than
  // the scaler takes).
  std::span<const uint8_t> Fit(std::span<const uint8_t> bgra, int64_t width, int64_t height);

  // The picture fitted and converted to YUYV into out (YuyvSize of the output size bytes).
  // A picture of the output size gets exactly BgraToYuyv's bytes. A picture that grows is
  // converted with the same formulas at its own size and scaled as 4:2:2 planes, half the
  // bytes of scaling BGRA; one that shrinks is scaled as BGRA and converted after, so the
  // fewer pixels are converted. Either way the result matches Fit followed by BgraToYuyv to
  // within the filters' rounding. False, with nothing written, when the picture cannot be a
  // frame.
  bool FitToYuyv(std::span<const uint8_t> bgra, int64_t width, int64_t height,
                 std::span<uint8_t> out);

  // A picture in YUV planes (media::Frame::yuv, 4:2:0 or 4:2:2) fitted and packed to YUYV into
  // out with no RGB on the way: packed as it is at the output size, else its planes scaled (as
  // 4:2:2) into place. Its buffer must hold media::PlaneScaler::kPad readable bytes past the
  // last plane, as the decoder's do. False, with nothing written, when it is no such picture.
  bool FitYuvToYuyv(const media::Frame& frame, std::span<uint8_t> out);

  int64_t width() const { return out_width_; }
  int64_t height() const { return out_height_; }

 private:
  // Planar 4:2:2 rows: luma `stride` bytes, each chroma plane stride / 2 bytes, per row.
  struct Planes {
    int64_t stride = 0;
    std::vector<uint8_t> y, u, v;
    void Resize(int64_t width, int64_t height);  // stride = width rounded up to even
    uint8_t* Y(int64_t row) { return y.data() + row * stride; }
    uint8_t* U(int64_t row) { return u.data() + row * (stride / 2); }
    uint8_t* V(int64_t row) { return v.data() + row * (stride / 2); }
  };

  const int64_t out_width_;
  const int64_t out_height_;
  std::vector<uint8_t> canvas_;  // out_width_ x out_height_ BGRA; its bars are black
  Placement last_{};             // where the previous picture went; the rest of canvas_ is black

  Planes source_;              // the picture converted at its own size
  std::vector<uint8_t> band_;  // a few source rows of YUYV on their way into source_
  Planes planes_;              // the output in 4:2:2; its bars are black
  Placement planes_last_{};    // as last_, for planes_
  media::PlaneScaler luma_, chroma_;
  media::PixelScaler shrink_;  // BGRA, for pictures that shrink

  // Checks the picture; false when it cannot be a frame.
  static bool Valid(std::span<const uint8_t> bgra, int64_t width, int64_t height);
  // Makes canvas_ ready for the picture (Valid and not of the output size).
  void Prepare(int64_t width, int64_t height);
  // Scales the rows [y0, y1) of the output from the picture into canvas_.
  void ScaleRows(std::span<const uint8_t> bgra, int64_t width, int64_t height, int64_t y0,
                 int64_t y1);
  // Converts the picture into source_ with BgraToYuyv's formulas.
  void ConvertSource(const uint8_t* bgra, int64_t width, int64_t height);
  // Makes planes_ ready for a picture at p: black wherever the previous picture was.
  void PreparePlanes(const Placement& p);
};

}  // namespace corvane::webcam
