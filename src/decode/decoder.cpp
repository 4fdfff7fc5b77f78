#include "decode/decoder.h"

#include <turbojpeg.h>

#include <algorithm>

namespace corvane::decode {

namespace {

// Refused before any allocation: a header can declare up to 65535 x 65535 pixels (16 GiB of
// BGRA) in a few hundred bytes, so one hostile frame could otherwise exhaust memory. 2^30 bytes
// still admits 16384 x 16384.
constexpr uint64_t kMaxFrameBytes = uint64_t{1} << 30;

// LIMITSCANS: a progressive frame may repeat scans so that the library walks every block of a
// huge picture again for each one (a 122 KB frame of 1000 scans took 18 s); it is refused past
// the library's limit on scans. STOPONWARNING: a frame that raises a warning (a repeated scan
// out of progression order, data cut short) fails anyway, so it now fails at the warning rather
// than after all the work.
constexpr int kDecompressFlags = TJFLAG_LIMITSCANS | TJFLAG_STOPONWARNING;

// The pixel buffer shrinks back after this many frames in a row that each need at most a
// quarter of it, to the largest of them: one huge frame does not pin its memory for the rest of
// the run, and a stream that switches between sizes does not reallocate on every switch. A
// buffer that large is not lent to a sink meanwhile, so it cannot leave the decoder before.
constexpr int kShrinkAfterFrames = 64;
constexpr uint64_t kShrinkRatio = 4;

}  // namespace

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

bool Decoder::SizeBuffer(uint64_t need) {
  if (buf_.size() < need) {
    // A fresh buffer of exactly the frame's size; the old pixels are not worth copying.
    buf_ = std::vector<uint8_t>(need);
    small_run_ = 0;
    small_max_ = 0;
    return true;
  }
  if (need * kShrinkRatio > buf_.size()) {
    small_run_ = 0;
    small_max_ = 0;
    return true;
  }
  small_max_ = std::max(small_max_, need);
  if (++small_run_ < kShrinkAfterFrames) return false;
  buf_ = std::vector<uint8_t>();  // before the new one, so both are never held at once
  buf_ = std::vector<uint8_t>(small_max_);
  small_run_ = 0;
  small_max_ = 0;
  return need * kShrinkRatio > buf_.size();
}

base::Result<media::Frame> Decoder::Decode(std::span<const uint8_t> jpeg, uint64_t timestamp,
                                           media::PixelOrder order) {
  if (jpeg.size() < 2) return base::Error("turbojpeg: empty jpeg");
  // A closed Decoder has no handle to read the header with.
  if (!handle_) return base::Error("turbojpeg: decompress header failed");

  int width = 0, height = 0, subsamp = 0;
  const auto len = static_cast<unsigned long>(jpeg.size());
  if (tjDecompressHeader2(handle_.get(), const_cast<uint8_t*>(jpeg.data()), len, &width, &height,
                          &subsamp) != 0) {
    RenewHandle();
    return base::Error("turbojpeg: decompress header failed");
  }
  if (width <= 0 || height <= 0) {
    RenewHandle();
    return base::Error("turbojpeg: invalid dimensions");
  }
  const uint64_t need = uint64_t(width) * uint64_t(height) * 4;
  if (need > kMaxFrameBytes) {
    RenewHandle();
    return base::Error("turbojpeg: invalid dimensions");
  }

  const bool lend = SizeBuffer(need);
  const int format = order == media::PixelOrder::kRgba ? TJPF_RGBA : TJPF_BGRA;
  if (tjDecompress2(handle_.get(), jpeg.data(), len, buf_.data(), width, 0, height, format,
                    kDecompressFlags) != 0) {
    RenewHandle();
    return base::Error("turbojpeg: decompress failed");
  }
  return media::Frame{
      .pix = std::span<const uint8_t>(buf_.data(), need),
      .width = width,
      .height = height,
      .stride = int64_t{width} * 4,
      .timestamp = timestamp,
      .order = order,
      .storage = lend ? &buf_ : nullptr,
      .jpeg = nullptr,
  };
}

}  // namespace corvane::decode
