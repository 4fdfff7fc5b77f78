// FakeV4l2: a stand-in V4L2 output device for machines without V4L2. It mounts a small FUSE file
// system in a directory and serves one regular file, video0, that answers VIDIOC_QUERYCAP and
// VIDIOC_S_FMT and records what is written. A server thread owned by the object answers the
// kernel; any thread may read the observations. The destructor stops the thread and unmounts.
// Needs root and /dev/fuse.
//
// It reports its capabilities the way a loopback driver does in one of two modes: all caps
// (output and capture always), or exclusive caps, where the device is an output only until a
// producer has written a frame and a capture device only from then until that producer closes
// it. It can also stall: past a number of frames a write is held unanswered until the writing
// thread is interrupted by a signal (then it fails with EINTR, as a driver that waits
// interruptibly does) or the fake goes away.
#pragma once

#include <linux/videodev2.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/result.h"

struct fuse_session;
struct fuse_req;

namespace corvane::testing {

enum class FakeCaps {
  kAll,        // output and capture whenever asked
  kExclusive,  // output before the first frame, capture once a producer streams
};

struct FakeV4l2Options {
  FakeCaps caps = FakeCaps::kAll;
  bool capture = true;         // kAll: V4L2_CAP_VIDEO_CAPTURE reported
  bool output = true;          // kAll: V4L2_CAP_VIDEO_OUTPUT reported
  // V4L2_CAP_DEVICE_CAPS set and device_caps filled; without it only capabilities carries the
  // caps, as older drivers answer.
  bool device_caps = true;
  int querycap_errno = 0;       // fail VIDIOC_QUERYCAP with this errno
  int sfmt_errno = 0;           // fail VIDIOC_S_FMT with this errno
  int64_t sfmt_width_delta = 0;  // VIDIOC_S_FMT answers with the requested width plus this
  int write_errno = 0;          // fail every write with this errno
  int64_t accept_bytes = -1;    // bytes each open file takes in all; past them writes take 0
  int64_t max_per_write = -1;    // bytes one write() call takes at most; the rest is refused
  int64_t stall_after_frames = -1;  // >= 0: writes past this many whole frames are held
  // Every open is held unanswered, whatever ordinary signal the opener gets, until its process
  // is being killed (then it fails with EINTR, so the process can end) or the fake goes away: a
  // driver that never answers. on_stall is called as each one starts being held.
  bool stall_open = false;
  // Called on the server thread with each write whose bytes add up to the image size that the
  // file's VIDIOC_S_FMT answered.
  std::function<void(std::span<const uint8_t> frame)> on_frame;
  // Called on the server thread each time a write starts being held.
  std::function<void()> on_stall;
};

class FakeV4l2 {
 public:
  // Mounts in mountDir, or in a new temporary directory (removed again) when it is empty.
  static base::Result<std::unique_ptr<FakeV4l2>> Start(FakeV4l2Options opts = {},
                                                       std::string mount_dir = "");
  FakeV4l2(const FakeV4l2&) = delete;
  FakeV4l2& operator=(const FakeV4l2&) = delete;
  ~FakeV4l2();

  // The device file: <mount dir>/video0.
  const std::string& Path() const { return path_; }

  // write() calls seen. The kernel hands the server a large write in pieces at increasing
  // offsets; a piece at offset 0 starts a new write.
  uint64_t Writes() const;
  // Writes whose bytes matched the image size of the format that was set.
  uint64_t Frames() const;
  // Waits until Frames() >= n; false on timeout.
  bool WaitFrames(uint64_t n, std::chrono::milliseconds timeout) const;
  // The bytes the most recent write() delivered (only what the device took).
  std::vector<uint8_t> LastWrite() const;
  // The VIDIOC_S_FMT request as the program sent it, before the device's answer.
  std::optional<v4l2_format> LastFormat() const;
  uint64_t Opens() const;
  // VIDIOC_S_FMT requests answered.
  uint64_t FormatsSet() const;
  // Writes being held by a stall now.
  uint64_t Stalled() const;
  // Waits until a write is being held; false on timeout.
  bool WaitStalled(std::chrono::milliseconds timeout) const;
  // Writes that a signal interrupted while held.
  uint64_t Interrupted() const;
  int LastOpenFlags() const;  // O_ACCMODE and friends of the latest open
  // Waits until every opened file has been released (release reaches the server after close()
  // returns); false on timeout.
  bool WaitAllClosed(std::chrono::milliseconds timeout) const;

 private:
  struct File {
    uint32_t sizeimage = 0;   // from the device's S_FMT answer; 0 until then
    int64_t accepted = 0;     // by all writes
    int64_t accepted_now = 0;  // by the current write() call
    bool producer = false;    // has written a whole frame
  };

  FakeV4l2(FakeV4l2Options opts, std::string dir, bool own_dir);
  void serve();
  // Answers the held writes that the kernel asked to interrupt. Server thread.
  void AnswerInterrupted();
  void AnswerKilledOpens();

  // The FUSE request handlers; they run on the server thread.
  friend struct FakeV4l2Ops;

  const FakeV4l2Options opts_;
  const std::string dir_;
  const std::string path_;
  const bool ownDir_;
  fuse_session* se_ = nullptr;
  bool mounted_ = false;
  base::UniqueFd stop_;  // eventfd that ends the server loop
  std::jthread server_;
  // A child process that aborts the FUSE connection if this process dies with a write held:
  // the server is a thread of the dying process, so nothing else would ever answer it, and the
  // writing thread (waiting uninterruptibly for the answer) would keep the process from ending.
  pid_t watchdog_ = -1;
  void StartWatchdog();

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<uint64_t, File> files_;         // guarded by mu_; by file handle
  uint64_t nextFh_ = 1;                    // guarded by mu_
  uint64_t opens_ = 0;                     // guarded by mu_
  uint64_t formatsSet_ = 0;                // guarded by mu_
  int lastOpenFlags_ = 0;                  // guarded by mu_
  uint64_t writes_ = 0;                    // guarded by mu_
  uint64_t frames_ = 0;                    // guarded by mu_
  std::vector<uint8_t> lastWrite_;         // guarded by mu_; changed only by the server thread
  std::optional<v4l2_format> lastFormat_;  // guarded by mu_
  bool streaming_ = false;                 // guarded by mu_; a producer has written a frame
  std::vector<fuse_req*> held_;            // guarded by mu_; stalled writes, unanswered
  std::vector<fuse_req*> held_opens_;      // guarded by mu_; stalled opens, unanswered
  std::vector<fuse_req*> interrupted_;     // server thread only; held writes to fail
  uint64_t interruptedCount_ = 0;          // guarded by mu_
};

}  // namespace corvane::testing
