// The platform edge of the webcam: open, ioctl, write and close on the V4L2 device.
#include "webcam/writer.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <limits>
#include <mutex>

namespace corvane::webcam {

// The layouts and request numbers of the 64-bit kernel interface this code speaks.
static_assert(sizeof(v4l2_capability) == 104);
static_assert(sizeof(v4l2_format) == 208);
static_assert(VIDIOC_QUERYCAP == 0x80685600);
static_assert(VIDIOC_S_FMT == 0xc0d05605);

namespace {

// The signal that Cancel sends to a thread blocked in write(). Its handler does nothing: what
// matters is that it is installed without SA_RESTART, so the write returns EINTR.
int WakeSignal() { return SIGRTMIN + 3; }

void InstallWakeHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sigaction(WakeSignal(), &sa, nullptr);
  });
}

}  // namespace

Writer::Writer(base::UniqueFd fd, std::string path)
    : fd_(std::move(fd)), path_(std::move(path)) {}

int Writer::Ioctl(unsigned long req, void* arg) {
  // A signal meant for another purpose (a child ending, say) must not fail the set-up.
  int r;
  do {
    r = ::ioctl(fd_.get(), req, arg);
  } while (r < 0 && errno == EINTR);
  return r < 0 ? errno : 0;
}

base::Result<std::unique_ptr<Writer>> Writer::Open(const std::string& device, int64_t width,
                                                   int64_t height) {
  InstallWakeHandler();
  // A driver may sleep interruptibly in open; a stray signal then is no reason to give up.
  int raw;
  do {
    raw = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  base::UniqueFd fd(raw);
  if (!fd.valid()) return base::Error::Sys(errno, "open " + device);
  // From here on, returning early closes the device through the Writer's descriptor.
  std::unique_ptr<Writer> wr(new Writer(std::move(fd), device));

  v4l2_capability cap{};
  if (int err = wr->Ioctl(VIDIOC_QUERYCAP, &cap)) return base::Error::Sys(err);
  // A loopback device loaded with exclusive caps reports output alone until a producer
  // streams (and capture alone after), so output is all that can be asked of it here.
  const uint32_t caps =
      (cap.capabilities & V4L2_CAP_DEVICE_CAPS) != 0 ? cap.device_caps : cap.capabilities;
  if ((caps & V4L2_CAP_VIDEO_OUTPUT) == 0) {
    return base::Error("webcam: device is not a read/write video output (is v4l2loopback loaded?)");
  }

  // The format carries the sizes and the image size in 32-bit fields; a size they cannot hold
  // (or a non-positive one) is one no device accepts.
  constexpr int64_t kMax32 = std::numeric_limits<uint32_t>::max();
  if (width <= 0 || height <= 0 || width > kMax32 || height > kMax32 ||
      (width + 1) / 2 * 2 * 2 > kMax32 / height) {
    return base::Error("webcam: device did not accept resolution");
  }
  const size_t size = YuyvSize(width, height);

  v4l2_format fmt{};
  fmt.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
  fmt.fmt.pix.width = uint32_t(width);
  fmt.fmt.pix.height = uint32_t(height);
  fmt.fmt.pix.pixelformat = V4L2_PIX_FMT_YUYV;
  fmt.fmt.pix.field = V4L2_FIELD_ANY;
  fmt.fmt.pix.bytesperline = 0;  // left to the driver
  fmt.fmt.pix.sizeimage = uint32_t(size);
  fmt.fmt.pix.colorspace = V4L2_COLORSPACE_SMPTE170M;
  if (int err = wr->Ioctl(VIDIOC_S_FMT, &fmt)) return base::Error::Sys(err);
  if (fmt.fmt.pix.width != uint32_t(width) || fmt.fmt.pix.height != uint32_t(height)) {
    return base::Error("webcam: device did not accept resolution");
  }

  wr->frame_bytes_ = size;
  return wr;
}

base::Result<bool> Writer::Put(Picture& picture) {
  put_.resize(frame_bytes_);
  const bool drawn = picture.ToYuyv(put_);
  picture.Done();  // before the device is waited for
  if (!drawn) return base::Error(base::ErrorCode::kInvalidData, "webcam: not a picture");
  if (base::Status st = Write(put_); !st.ok()) return st.error();
  return true;
}

base::Status Writer::Write(std::span<const uint8_t> yuyv) {
  if (yuyv.size() != frame_bytes_) return base::Error("webcam: frame buffer too small");
  if (!fd_.valid()) return base::Error::Sys(EBADF, "write " + path_);
  // Cancel signals this thread only while it is in here; a thread started with every signal
  // blocked must still hear it.
  thread_local bool unblocked = [] {
    sigset_t wake;
    sigemptyset(&wake);
    sigaddset(&wake, WakeSignal());
    return pthread_sigmask(SIG_UNBLOCK, &wake, nullptr) == 0;
  }();
  (void)unblocked;
  writing_thread_.store(pthread_self());
  struct Leave {
    std::atomic<pthread_t>& t;
    ~Leave() { t.store(pthread_t{}); }
  } leave{writing_thread_};
  // One write of the frame; the loop only carries on after an interruption or a partial take.
  size_t done = 0;
  while (done < yuyv.size()) {
    if (cancelled_.load()) return base::Error::Sys(ECANCELED, "write " + path_);
    const ssize_t n = ::write(fd_.get(), yuyv.data() + done, yuyv.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::Sys(cancelled_.load() ? ECANCELED : errno, "write " + path_);
    }
    if (n == 0) break;
    done += size_t(n);
  }
  if (done < yuyv.size()) return base::Error("webcam: short write");
  return base::Ok();
}

void Writer::Cancel() {
  cancelled_.store(true);
  // A write that starts from now on meets a descriptor that refuses it at once; one already in
  // the driver is woken by the signal. Together there is no moment at which a write could start
  // and be missed by both.
  base::UniqueFd refuse(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (refuse.valid() && fd_.valid()) ::dup3(refuse.get(), fd_.get(), O_CLOEXEC);
  if (pthread_t t = writing_thread_.load(); t != pthread_t{}) pthread_kill(t, WakeSignal());
}

bool IsGone(int sys_errno) {
  switch (sys_errno) {
    case ENODEV:    // the driver let the device go
    case ENXIO:     // no device behind the node any more
    case ENOTCONN:  // the file system that served it went away
    case ESHUTDOWN:
    case EPIPE:     // the server of a node ended
      return true;
    default:
      return false;
  }
}

base::Status Writer::Close() {
  if (!fd_.valid()) return base::Ok();
  if (fd_.Reset() != 0) return base::Error::Sys(errno, "close " + path_);
  return base::Ok();
}

}  // namespace corvane::webcam
