// Output: the virtual webcam for the program's life, above the streams. It holds one device
// open at one format from the moment it knows the size (at once for a fixed size, else the
// first frame's) until Close, so a stream switch, a reconnect or a sender that goes away never
// closes the camera under the apps reading it. While no frame comes for `idle_after` it writes
// the placeholder picture ("Waiting for NAME") every `placeholder_period`; frames resume the
// stream's picture at once.
//
// Threads: the webcam thread, owned by the Output, opens the device, fits each frame into the
// format, converts it to YUYV and does every write. Push runs on the pushing thread (a stream's
// consumer) and only hands the frame over, its pooled pixels shared and not copied, through a
// media::LatestSlot: a frame that replaces one the webcam thread has not taken yet is counted as
// skipped, so decoding never waits for the device or the conversion. Any thread may call any
// method. Close cancels a write that a stalled device holds.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "media/frame.h"
#include "media/frame_pool.h"
#include "media/latest_slot.h"
#include "media/statistics.h"
#include "webcam/fit.h"
#include "webcam/placeholder.h"
#include "webcam/writer.h"

namespace corvane::webcam {

// The largest side a webcam format may have; beyond it no loopback device takes the frames.
inline constexpr int64_t kMaxSide = 16384;

struct OutputOptions {
  std::string device;
  // The device's fixed size; 0 x 0 takes the first frame's size. Sides up to kMaxSide.
  int64_t width = 0;
  int64_t height = 0;
  std::chrono::milliseconds idle_after{1000};
  std::chrono::milliseconds placeholder_period{200};
  // A write error that repeats is logged once, then at most once per this period.
  std::chrono::milliseconds error_log_period{5000};
  media::WebcamCounters* counters = nullptr;  // may be null; must outlive the Output
};

class Output {
 public:
  explicit Output(OutputOptions opts);
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // One BGRA frame, or one in YUV planes (media::Frame::yuv), which is fitted and packed to YUYV
  // without RGB. The Output keeps a reference to its buffer until the frame is
  // written or replaced; a BGRA frame that has no buffer is copied. Does nothing once the device failed to open
  // or after Close, and drops a frame that is no picture (a size <= 0 or too few bytes) or not
  // in BGRA.
  void Push(const media::Frame& frame);
  // The same for pixels only lent for the call, rows packed at width * 4 bytes: copied.
  void Push(std::span<const uint8_t> bgra, int64_t width, int64_t height);

  // The sender the placeholder names; empty for "Waiting for a sender".
  void SetWaitingFor(std::string sender_name);

  // Stops the webcam thread and closes the device. Returns promptly even while a device holds a
  // write, for a driver that waits interruptibly. Idempotent.
  void Close();

  // True while the device is not open after a failure to open it or after it went away; the
  // Output opens it again as soon as it (re)appears, and drops frames until then.
  bool Failed() const;
  const std::string& Device() const { return opts_.device; }
  // The device's format once it is fixed (a fixed size, or the first frame's); 0 x 0 before.
  std::pair<int64_t, int64_t> Size() const EXCLUDES(mu_);

 private:
  // sized_by_frame: the format waits for the first frame's size (no fixed size was given).
  // Opens the camera, and again whenever it went away and may be back.
  void Run(std::stop_token stop, bool sized_by_frame);
  base::Result<std::unique_ptr<FrameWriter>> OpenWriter(int64_t w, int64_t h);
  // Feeds an open camera until stop (0) or until it goes away (the errno that said so).
  int Stream(std::stop_token stop, FrameWriter& writer, int64_t w, int64_t h,
             bool show_first_frame);
  // Writes one frame, logging a failure the way repeated failures are logged; a camera that
  // went away is not logged but set in *gone. True once the frame reached the camera.
  bool WriteLogged(FrameWriter& writer, Picture& picture, int* gone);
  void SetState(media::WebcamState state);
  bool IsPipeWire() const;

  const OutputOptions opts_;

  mutable base::Mutex mu_;
  base::CondVar cv_;
  int64_t width_ GUARDED_BY(mu_) = 0;  // the format, fixed once known; 0 until then
  int64_t height_ GUARDED_BY(mu_) = 0;
  bool failed_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  std::string waiting_for_ GUARDED_BY(mu_);

  // The frame handed over to the webcam thread; latest wins.
  media::LatestSlot<media::Frame> slot_;
  // Where lent pixels are copied to (Push of a span, or of a frame with no buffer).
  media::FramePool copies_;
  // Whether the open camera has a reader that takes frames (always, for a V4L2 device); set
  // by the writer, read by Push.
  std::atomic<bool> wanted_{true};

  // The webcam thread's own.
  std::unique_ptr<Fitter> fitter_;
  std::vector<uint8_t> yuv_bgra_;  // a YUV frame as BGRA, for a camera that takes BGRA
  std::string error_text_;    // the last write error logged, and how many since were not
  int64_t errors_unlogged_ = 0;
  std::chrono::steady_clock::time_point error_logged_at_{};

  std::unique_ptr<FrameWriter> writer_;  // set by the webcam thread; closed by Close after the join
  std::jthread thread_;
};

}  // namespace corvane::webcam
