// FrameWriter: where the webcam Output's frames go, one implementation per kind of camera (a
// V4L2 loopback device, a PipeWire video source node). Opened at one size for its life, used
// by one thread; only Cancel may come from another. Every frame is YUYV at the opened size.
#pragma once

#include <cstdint>
#include <span>

#include "base/result.h"

namespace corvane::webcam {

class FrameWriter {
 public:
  virtual ~FrameWriter() = default;

  // One frame of exactly the opened size. An error whose errno IsGone says the camera went
  // away (unplugged, unloaded, its server ended): the writer is then of no further use.
  virtual base::Status Write(std::span<const uint8_t> yuyv) = 0;
  // Any thread: makes a Write that waits on the camera return, and every later one fail.
  virtual void Cancel() = 0;
  // Idempotent.
  virtual base::Status Close() = 0;
};

// Whether a write failed because the camera is no longer there, rather than refusing a frame.
bool IsGone(int sys_errno);

}  // namespace corvane::webcam
