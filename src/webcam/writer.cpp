// The platform edge of the webcam: open, ioctl, write and close on the V4L2 device.
#include "webcam/writer.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace corvane::webcam {

// The layouts and request numbers of the 64-bit kernel interface this code speaks.
static_assert(sizeof(v4l2_capability) == 104);
static_assert(sizeof(v4l2_format) == 208);
static_assert(VIDIOC_QUERYCAP == 0x80685600);
static_assert(VIDIOC_S_FMT == 0xc0d05605);

Writer::Writer(base::UniqueFd fd, int64_t w, int64_t h, std::string path)
    : fd_(std::move(fd)), w_(w), h_(h), path_(std::move(path)) {}

int Writer::ioctl(unsigned long req, void* arg) {
  return ::ioctl(fd_.get(), req, arg) < 0 ? errno : 0;
}

base::Result<std::unique_ptr<Writer>> Writer::Open(const std::string& device, int64_t width,
                                                   int64_t height) {
  base::UniqueFd fd(::open(device.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd.valid()) return base::Error::Sys(errno, "open " + device);
  // From here on, returning early closes the device through the Writer's descriptor.
  std::unique_ptr<Writer> wr(new Writer(std::move(fd), width, height, device));

  v4l2_capability cap{};
  if (int err = wr->ioctl(VIDIOC_QUERYCAP, &cap)) return base::Error::Sys(err);
  const uint32_t need = V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_VIDEO_CAPTURE;
  if ((cap.device_caps & need) != need) {
    return base::Error("webcam: device is not a read/write video output (is v4l2loopback loaded?)");
  }

  // The format carries the sizes and the image size in 32-bit fields; a size they cannot hold
  // (or a non-positive one) is one no device accepts.
  constexpr int64_t kMax32 = std::numeric_limits<uint32_t>::max();
  if (width <= 0 || height <= 0 || width > kMax32 || height > kMax32 ||
      (width + 1) / 2 * 2 * 2 > kMax32 / height) {
    return base::Error("webcam: device did not accept resolution");
  }
  const size_t size = yuyvSize(width, height);

  v4l2_format fmt{};
  fmt.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
  fmt.fmt.pix.width = uint32_t(width);
  fmt.fmt.pix.height = uint32_t(height);
  fmt.fmt.pix.pixelformat = V4L2_PIX_FMT_YUYV;
  fmt.fmt.pix.field = V4L2_FIELD_ANY;
  fmt.fmt.pix.bytesperline = 0;  // left to the driver
  fmt.fmt.pix.sizeimage = uint32_t(size);
  fmt.fmt.pix.colorspace = V4L2_COLORSPACE_SMPTE170M;
  if (int err = wr->ioctl(VIDIOC_S_FMT, &fmt)) return base::Error::Sys(err);
  if (fmt.fmt.pix.width != uint32_t(width) || fmt.fmt.pix.height != uint32_t(height)) {
    return base::Error("webcam: device did not accept resolution");
  }

  wr->conv_.resize(size);
  return wr;
}

base::Status Writer::WriteFrame(std::span<const uint8_t> pix, int64_t width, int64_t height) {
  if (width != w_ || height != h_)
    return base::Error("webcam: frame size changed; reopen the device");
  // Open bounded w_ and h_, so this cannot overflow.
  if (pix.size() < uint64_t(width) * uint64_t(height) * 4) {
    return base::Error("webcam: frame buffer too small");
  }
  if (!fd_.valid()) return base::Error::Sys(EBADF, "write " + path_);

  bgraToYUYV(pix.data(), conv_.data(), width, height);

  // One write of the frame; the loop only carries on after an interruption or a partial take.
  size_t done = 0;
  while (done < conv_.size()) {
    const ssize_t n = ::write(fd_.get(), conv_.data() + done, conv_.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::Sys(errno, "write " + path_);
    }
    if (n == 0) break;
    done += size_t(n);
  }
  if (done < conv_.size()) return base::Error("webcam: short write");
  return base::Ok();
}

base::Status Writer::Close() {
  if (!fd_.valid()) return base::Ok();
  if (fd_.Reset() != 0) return base::Error::Sys(errno, "close " + path_);
  return base::Ok();
}

}  // namespace corvane::webcam
