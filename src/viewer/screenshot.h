// Screenshots: the JPEG bytes of the frame on screen, written to a file exactly as the sender
// sent them (no decoding, no re-encoding). The viewer holds a reference to the received payload
// of the frame it shows, so keeping it costs nothing per frame; a screenshot writes it once.
// SaveScreenshot runs on any thread; the window hands each S to a ScreenshotWriter, which writes
// on a thread of its own, so that a slow or full disk never holds up the window.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "base/bytes.h"
#include "base/queue.h"
#include "base/result.h"

namespace corvane::viewer {

// "corvane-YYYYmmdd-HHMMSS.mmm.jpg" in local time.
std::string ScreenshotName(std::chrono::system_clock::time_point t);

// Writes jpeg to dir/ScreenshotName(t), creating dir (and its parents) when missing. Never
// replaces an existing file; a file that could not be written whole is removed. Returns the
// path written.
base::Result<std::string> SaveScreenshot(const std::string& dir, std::span<const uint8_t> jpeg,
                                         std::chrono::system_clock::time_point t);

// Writes screenshots, one after another, on its own thread, and logs each result ("corvane:
// screenshot saved to PATH" or "corvane: screenshot: ERROR"). Save returns at once; at most
// kPending shots wait, a key pressed while that many wait is dropped with a line in the log. The
// destructor writes what was queued before it and then joins the thread.
class ScreenshotWriter {
 public:
  // Writes one shot where screenshots go (the pictures folder unless a test says otherwise).
  using WriteFn = std::function<base::Result<std::string>(std::span<const uint8_t> jpeg,
                                                          std::chrono::system_clock::time_point)>;
  static constexpr size_t kPending = 4;

  // write defaults to SaveScreenshot into config::PicturesDir(), resolved per shot.
  explicit ScreenshotWriter(WriteFn write = {});
  ScreenshotWriter(const ScreenshotWriter&) = delete;
  ScreenshotWriter& operator=(const ScreenshotWriter&) = delete;

  // Queues jpeg (shared, not copied) taken at t; false when it was dropped.
  bool Save(std::shared_ptr<const base::Bytes> jpeg, std::chrono::system_clock::time_point t);

 private:
  struct Shot {
    std::shared_ptr<const base::Bytes> jpeg;
    std::chrono::system_clock::time_point t;
  };
  void Run(const std::stop_token& stop);

  const WriteFn write_;
  base::Queue<Shot> shots_{kPending};
  std::jthread thread_;  // last: stopped and joined before the queue goes
};

}  // namespace corvane::viewer
