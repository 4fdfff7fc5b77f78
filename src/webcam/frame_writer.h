// FrameWriter: where the webcam Output's frames go, one implementation per kind of camera (a
// V4L2 loopback device, a PipeWire video source node). Opened at one size for its life, used
// by one thread; only Cancel may come from another. Every frame is YUYV at the opened size.
#pragma once

#include <cstdint>
#include <span>

#include "base/result.h"

namespace corvane::webcam {

// One picture for the camera, already at its size, drawn only in the form a writer asks for,
// straight into the writer's memory where it has some.
class Picture {
 public:
  virtual ~Picture() = default;
  // The picture as YUYV (YuyvSize bytes) into out; false, with nothing written, if it cannot be.
  virtual bool ToYuyv(std::span<uint8_t> out) = 0;
  // The picture as packed BGRA at the camera's size, valid until the next call; empty if it
  // cannot be.
  virtual std::span<const uint8_t> ToBgra() = 0;
  // The received JPEG the picture came from, at whatever size it was sent; empty for none.
  virtual std::span<const uint8_t> Jpeg() const { return {}; }
  // The writer is done with the source (its pixels can go back to their pool).
  virtual void Done() {}
};

class FrameWriter {
 public:
  virtual ~FrameWriter() = default;

  // Writes one picture in the camera's format: true once it reached the camera, false when the
  // camera takes none now (no reader linked, every buffer still read); errors as for Write.
  virtual base::Result<bool> Put(Picture& picture) = 0;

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
