// Writer: a V4L2 video output device (normally a v4l2loopback node) fed with YUYV frames.
// Opened by a stream's consumer task at its first decoded frame, then used and closed by that
// task only, so it has no lock. It owns the device descriptor and the YUYV buffer that every
// WriteFrame reuses; each frame reaches the device as one write of the whole buffer.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/result.h"
#include "webcam/yuyv.h"

namespace corvane::webcam {

class Writer {
 public:
  // Opens device, checks it is a read/write video output and sets YUYV at width x height.
  // On any error nothing stays open.
  static base::Result<std::unique_ptr<Writer>> Open(const std::string& device, int64_t width,
                                                    int64_t height);

  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer() = default;

  // Converts one BGRA frame (rows packed at width * 4 bytes) and writes it. The size must be the
  // one given to Open; a frame of another size writes nothing.
  base::Status WriteFrame(std::span<const uint8_t> pix, int64_t width, int64_t height);

  // Closes the device once; later calls return ok.
  base::Status Close();

  const std::string& Path() const { return path_; }

 private:
  Writer(base::UniqueFd fd, int64_t w, int64_t h, std::string path);

  // One ioctl system call on the device; returns the errno, 0 on success.
  int ioctl(unsigned long req, void* arg);

  base::UniqueFd fd_;  // invalid after Close
  int64_t w_;          // frame size fixed at Open
  int64_t h_;
  std::vector<uint8_t> conv_;  // yuyvSize(w_, h_) bytes, reused for every frame
  std::string path_;
};

}  // namespace corvane::webcam
