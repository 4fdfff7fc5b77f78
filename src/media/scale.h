// PixelScaler: bilinear scaling of pictures of 4-byte pixels: the window's frames for the software
// renderer, which draws at the window's size by copying rows only once the picture has that
// size, and the webcam's pictures that shrink into its format. The channel order does not matter: each byte is filtered with the same byte of the neighbours.
// Pixel centres are aligned, edges clamped, weights in 1/64ths, so a flat area stays exactly
// flat (libyuv's ARGB scaler darkens it by up to two levels). One scaler per thread; it keeps
// the geometry's tables and one row between calls.
#pragma once

#include <cstdint>
#include <vector>

namespace corvane::media {

// The two steps that every bilinear scaler here shares, with weights in 1/64ths.
namespace scale {
// Where output sample i of n falls among the m source samples (centres aligned), in 1/64ths,
// clamped to the first and last source sample.
int64_t SourceAt(int64_t i, int64_t n, int64_t m);
// out[i] = (a[i] * (64 - g) + b[i] * g + 32) / 64 for n bytes, g in [0, 64].
void BlendRows(const uint8_t* a, const uint8_t* b, int g, uint8_t* out, int64_t n);
}  // namespace scale

class PixelScaler {
 public:
  // Scales the sw x sh picture at src (rows src_stride bytes apart) to dw x dh at dst. All
  // sizes positive; the strides hold at least 4 * width bytes.
  void Scale(const uint8_t* src, int64_t sw, int64_t sh, int64_t src_stride, uint8_t* dst,
             int64_t dw, int64_t dh, int64_t dst_stride) {
    ScaleRows(src, sw, sh, src_stride, dst, dw, dh, dst_stride, 0, dh);
  }
  // Only the output rows [y0, y1) (dst still points at row 0), exactly as Scale makes them, so
  // a picture can be scaled in bands.
  void ScaleRows(const uint8_t* src, int64_t sw, int64_t sh, int64_t src_stride, uint8_t* dst,
                 int64_t dw, int64_t dh, int64_t dst_stride, int64_t y0, int64_t y1);

  // Without the vector code, for comparing the two.
  void set_vector(bool on) { vector_ = on; }

 private:
  void Configure(int64_t sw, int64_t sh, int64_t dw, int64_t dh);
  // One row of the source's width filtered across to the output's.
  void FilterAcross(const uint8_t* in, uint8_t* out) const;

  bool vector_ = true;
  int64_t sw_ = 0, sh_ = 0, dw_ = 0, dh_ = 0;
  // Per output column: the byte offset of its left neighbour in a source row, and the bytes
  // (64 - f, f) four times, f being the right neighbour's weight. The left neighbour is never
  // the last pixel of a row wider than one (that column takes weight 64 on the right instead),
  // so reading a pair stays inside the row.
  std::vector<int32_t> left_;
  std::vector<uint8_t> weights_;
  std::vector<uint8_t> row_;  // two source rows blended, at the source's width
};


// Eight output columns of a PlaneScaler row: their neighbours relative to base, interleaved
// left and right, and the neighbours' weights.
struct ScaleBlock {
  int64_t base = 0;
  uint8_t mask[16] = {};
  int8_t weight[16] = {};
};

// PlaneScaler: a separable bilinear scaler for one 8-bit plane (the webcam's Y, U and V): each output row blends two source rows
// that were first filtered across, weights in 1/64ths. libyuv's plane scaler gathers its
// columns one pair at a time, which costs more per byte than its ARGB scaler; here each block
// of eight output columns is one load, one byte shuffle and one multiply-add, with the
// shuffles and weights worked out once per geometry. A flat plane stays exactly flat.
class PlaneScaler {
 public:
  // Source and output sizes, all positive and at most what Valid lets through.
  void Configure(int64_t sw, int64_t sh, int64_t dw, int64_t dh);
  // src must be readable kPad bytes past its last row (the block loads run over).
  void Scale(const uint8_t* src, int64_t src_stride, uint8_t* dst, int64_t dst_stride);

  static constexpr int64_t kPad = 32;

 private:
  int64_t sw_ = 0, sh_ = 0, dw_ = 0, dh_ = 0;
  bool blocks_fit_ = false;  // every block's neighbours lie within 16 bytes of its base
  std::vector<int64_t> x0_;  // per output column: its left neighbour and its weight
  std::vector<uint8_t> fx_;
  std::vector<ScaleBlock> blocks_;  // an even number, so the vector loop takes two at a time
  std::vector<uint8_t> rows_[2];
  int64_t row_of_[2] = {-1, -1};

  const uint8_t* Row(const uint8_t* src, int64_t src_stride, int64_t r, int64_t keep);
};

}  // namespace corvane::media
