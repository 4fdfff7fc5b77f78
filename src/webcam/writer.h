// Writer: a V4L2 video output device (normally a v4l2loopback node) fed with YUYV frames.
// Opened, used and closed by one thread, so it has no lock; only Cancel may come from another
// thread. It owns the device descriptor; each YUYV frame reaches the device as one write of the
// whole frame.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/result.h"
#include "webcam/frame_writer.h"
#include "webcam/yuyv.h"

namespace corvane::webcam {

class Writer : public FrameWriter {
 public:
  // Opens device, checks it is a video output and sets YUYV at width x height. On any error
  // nothing stays open.
  static base::Result<std::unique_ptr<Writer>> Open(const std::string& device, int64_t width,
                                                    int64_t height);

  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer() override = default;

  // Writes one frame already in YUYV: exactly FrameBytes() bytes.
  base::Status Write(std::span<const uint8_t> yuyv) override;
  // Converts the picture into the writer's buffer, then writes it.
  base::Result<bool> Put(Picture& picture) override;
  size_t FrameBytes() const { return frame_bytes_; }

  // Any thread, while the thread that writes is alive: makes a Write blocked in the device
  // return (for a driver that waits interruptibly) and every later one fail at once, so a
  // stalled device cannot hold its thread. The device file is released when a blocked write
  // returns; Close is still due.
  void Cancel() override;

  // Closes the device once; later calls return ok.
  base::Status Close() override;

  const std::string& Path() const { return path_; }

 private:
  Writer(base::UniqueFd fd, std::string path);

  // One ioctl system call on the device; returns the errno, 0 on success.
  int Ioctl(unsigned long req, void* arg);

  base::UniqueFd fd_;  // invalid after Close; after Cancel it refers to a descriptor that
                       // refuses writes
  std::atomic<bool> cancelled_{false};
  std::atomic<pthread_t> writing_thread_{};  // the thread of the latest Write
  size_t frame_bytes_ = 0;                   // YuyvSize of the size fixed at Open
  std::vector<uint8_t> put_;                 // Put's frame, frame_bytes_ once used
  std::string path_;
};

}  // namespace corvane::webcam
