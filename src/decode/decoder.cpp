#include "decode/decoder.h"

#include <turbojpeg.h>

#include <algorithm>

#include "media/scale.h"

namespace corvane::decode {

namespace {

// Refused before any allocation: a header can declare up to 65535 x 65535 pixels (16 GiB of
// BGRA) in a few hundred bytes, so one hostile frame could otherwise exhaust memory. 2^30 bytes
// still admits 16384 x 16384.
constexpr uint64_t kMaxFrameBytes = uint64_t{1} << 30;

// A progressive frame costs a walk over all its blocks per scan, so a valid progression of 499
// scans (DC, then each AC coefficient bit by bit) made an 8192 x 8192 frame of 192 KB cost 8.4 s.
// Honest encoders write about 10 scans (libjpeg's progression: 10 for colour, 6 for grey), so
// every frame may have kHonestScans, and smaller frames more, up to the cost of kHonestScans
// over a 4K frame; the library's own limit (TJFLAG_LIMITSCANS, 500) stays behind it.
constexpr int kHonestScans = 16;
constexpr uint64_t kScanPixelBudget = uint64_t{3840} * 2160 * kHonestScans;

// LIMITSCANS: the library's own refusal past 500 scans, behind the budget above. STOPONWARNING:
// a frame that raises a warning (a repeated scan out of progression order, data cut short)
// fails anyway, so it now fails at the warning rather than after all the work.
constexpr int kDecompressFlags = TJFLAG_LIMITSCANS | TJFLAG_STOPONWARNING;

}  // namespace

Scale PickScale(int64_t width, int64_t height, int64_t need_w, int64_t need_h) {
  if (need_w <= 0 || need_h <= 0) return Scale::kFull;
  for (Scale s : {Scale::kEighth, Scale::kQuarter, Scale::kHalf}) {
    if (ScaledSize(width, s) >= need_w && ScaledSize(height, s) >= need_h) return s;
  }
  return Scale::kFull;
}

base::Result<JpegLayout> CheckFrame(std::span<const uint8_t> jpeg) {
  auto layout = InspectJpeg(jpeg);
  if (!layout.ok()) return layout;
  const uint64_t pixels = uint64_t(layout->width) * uint64_t(layout->height);
  if (pixels * 4 > kMaxFrameBytes) {
    return base::Error(base::ErrorCode::kInvalidData, "jpeg: too large");
  }
  // Every block of every component is coded in some scan with at least a one-bit Huffman code,
  // so a frame with less data cannot be whole: a 25-byte header that declares 16384 x 16384
  // does not get its gigabyte.
  if (layout->entropy_bytes * 8 < layout->blocks) {
    return base::Error(base::ErrorCode::kInvalidData, "jpeg: too little data for its size");
  }
  const uint64_t allowed = std::max<uint64_t>(kHonestScans, kScanPixelBudget / pixels);
  if (uint64_t(layout->scans) > allowed) {
    return base::Error(base::ErrorCode::kInvalidData, "jpeg: too many scans for its size");
  }
  return layout;
}

void TrimToImage(base::Bytes* jpeg, const JpegLayout& layout) {
  if (layout.end >= jpeg->size()) return;
  if (jpeg->capacity() - layout.end > layout.end + (size_t{64} << 10)) {
    base::Bytes(jpeg->begin(), jpeg->begin() + static_cast<std::ptrdiff_t>(layout.end))
        .swap(*jpeg);
  } else {
    jpeg->resize(layout.end);
  }
}

void Decoder::HandleDeleter::operator()(void* handle) const { tjDestroy(handle); }

base::Result<std::unique_ptr<Decoder>> Decoder::Create() {
  Handle handle(tjInitDecompress());
  if (!handle) return base::Error("turbojpeg: tjInitDecompress failed");
  return std::unique_ptr<Decoder>(new Decoder(std::move(handle)));
}

void Decoder::Close() { handle_.reset(); }

// libturbojpeg's handle can be left in a state where every later call fails (a frame cut off
// inside its SOF header did that for all the frames after it), so a failed call gets a fresh
// handle. Made first, so that a failure to make one keeps the old handle.
void Decoder::RenewHandle() {
  if (!handle_) return;
  Handle fresh(tjInitDecompress());
  if (fresh) handle_ = std::move(fresh);
}

base::Status Decoder::DecodeInto(std::span<const uint8_t> jpeg, const JpegLayout& layout,
                                 Scale scale, media::PixelOrder order, std::span<uint8_t> dst,
                                 int64_t stride) {
  if (!handle_) return base::Error(base::ErrorCode::kClosed, "turbojpeg: decoder closed");
  const int64_t w = ScaledSize(layout.width, scale), h = ScaledSize(layout.height, scale);
  if (stride < w * 4 || uint64_t(dst.size()) < uint64_t(stride) * uint64_t(h - 1) + w * 4) {
    return base::Error(base::ErrorCode::kInvalidArgument, "turbojpeg: output buffer too small");
  }
  const int format = order == media::PixelOrder::kRgba ? TJPF_RGBA : TJPF_BGRA;
  // Only up to the EOI: whatever a sender put after it is not the image's.
  if (tjDecompress2(handle_.get(), jpeg.data(), static_cast<unsigned long>(layout.end),
                    dst.data(), static_cast<int>(w), static_cast<int>(stride),
                    static_cast<int>(h), format, kDecompressFlags) != 0) {
    RenewHandle();
    return base::Error(base::ErrorCode::kInvalidData, "turbojpeg: decompress failed");
  }
  return {};
}

base::Result<media::Frame> Decoder::Decode(std::span<const uint8_t> jpeg, uint64_t timestamp,
                                           media::PixelOrder order, Scale scale) {
  auto layout = CheckFrame(jpeg);
  if (!layout.ok()) return layout.error();
  return Decode(jpeg, *layout, timestamp, order, scale);
}

base::Result<media::Frame> Decoder::Decode(std::span<const uint8_t> jpeg, const JpegLayout& layout,
                                           uint64_t timestamp, media::PixelOrder order,
                                           Scale scale) {
  const int64_t w = ScaledSize(layout.width, scale), h = ScaledSize(layout.height, scale);
  const uint64_t need = uint64_t(w) * uint64_t(h) * 4;
  const size_t size_before = pool_.BufferSize();
  std::shared_ptr<media::PixelBuffer> buf = pool_.Acquire(need);
  if (auto st = DecodeInto(jpeg, layout, scale, order, std::span(buf->data(), need), w * 4);
      !st.ok()) {
    // A buffer made for a frame that then failed is not kept: such frames would otherwise pin
    // their memory for the pool's next kShrinkAfter frames.
    if (need > size_before) pool_.Revert(size_before);
    return st.error();
  }
  const uint8_t* pix = buf->data();
  return media::Frame{
      .pix = std::span<const uint8_t>(pix, need),
      .width = w,
      .height = h,
      .stride = w * 4,
      .timestamp = timestamp,
      .order = order,
      .buffer = std::move(buf),
      .yuv = std::nullopt,
      .jpeg = nullptr,
  };
}

base::Result<media::Frame> Decoder::DecodeYuv(std::span<const uint8_t> jpeg, uint64_t timestamp,
                                              Scale scale) {
  auto layout = CheckFrame(jpeg);
  if (!layout.ok()) return layout.error();
  return DecodeYuv(jpeg, *layout, timestamp, scale);
}

base::Result<media::Frame> Decoder::DecodeYuv(std::span<const uint8_t> jpeg,
                                              const JpegLayout& layout, uint64_t timestamp,
                                              Scale scale) {
  if (!handle_) return base::Error(base::ErrorCode::kClosed, "turbojpeg: decoder closed");
  const auto len = static_cast<unsigned long>(layout.end);
  int width = 0, height = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(handle_.get(), jpeg.data(), len, &width, &height, &subsamp,
                          &colorspace) != 0) {
    RenewHandle();
    return base::Error(base::ErrorCode::kInvalidData, "turbojpeg: decompress header failed");
  }
  if ((subsamp != TJSAMP_420 && subsamp != TJSAMP_422) || colorspace != TJCS_YCbCr) {
    return base::Error(base::ErrorCode::kUnsupported, "turbojpeg: not 4:2:0 or 4:2:2 YCbCr");
  }
  const int w = static_cast<int>(ScaledSize(width, scale));
  const int h = static_cast<int>(ScaledSize(height, scale));
  const int y_stride = tjPlaneWidth(0, w, subsamp), uv_stride = tjPlaneWidth(1, w, subsamp);
  const int y_rows = tjPlaneHeight(0, h, subsamp), uv_rows = tjPlaneHeight(1, h, subsamp);
  const size_t y_size = size_t(y_stride) * y_rows, uv_size = size_t(uv_stride) * uv_rows;
  const size_t need = y_size + 2 * uv_size;
  const size_t size_before = pool_.BufferSize();
  // The padding: a sink's plane scaler loads whole blocks, past the end of the last row.
  std::shared_ptr<media::PixelBuffer> buf = pool_.Acquire(need + media::PlaneScaler::kPad);
  unsigned char* planes[3] = {buf->data(), buf->data() + y_size, buf->data() + y_size + uv_size};
  int strides[3] = {y_stride, uv_stride, uv_stride};
  if (tjDecompressToYUVPlanes(handle_.get(), jpeg.data(), len, planes, w, strides, h,
                              kDecompressFlags) != 0) {
    RenewHandle();
    if (need > size_before) pool_.Revert(size_before);
    return base::Error(base::ErrorCode::kInvalidData, "turbojpeg: decompress failed");
  }
  media::Frame frame;
  frame.width = w;
  frame.height = h;
  frame.timestamp = timestamp;
  frame.yuv = media::YuvPlanes{
      .y = std::span<const uint8_t>(planes[0], y_size),
      .u = std::span<const uint8_t>(planes[1], uv_size),
      .v = std::span<const uint8_t>(planes[2], uv_size),
      .y_stride = y_stride,
      .uv_stride = uv_stride,
      .chroma_half_height = subsamp == TJSAMP_420,
  };
  frame.buffer = std::move(buf);
  return frame;
}

}  // namespace corvane::decode
