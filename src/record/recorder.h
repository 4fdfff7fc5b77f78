// Recorder: writes what the streams receive into Matroska files, with no decoding and no
// encoding: each video frame is the sender's JPEG, each audio block PCM brought to 48 kHz stereo.
// It outlives the streams: a sender switch or a reconnect goes on in the same file, with a gap in
// time. Timestamps come from when each frame and block arrived.
//
// A recording starts with Start (or Toggle) from any thread; the file is opened at once and its
// first frame is the next video frame pushed. Pushes come from the stream's consumer task and
// never wait for the disk: they go to a queue bounded in bytes that the recorder's own thread
// empties, and a push that finds it full is dropped and counted (the disk fell behind). While
// nothing is being recorded a push costs one atomic load.
//
// The writer ends a cluster and hands it to the kernel at least every half second, so a killed
// process loses at most the last second. A write that fails (a full disk, a removed folder) stops
// the recording with one line, "corvane: recording stopped: PATH: REASON", and keeps what was
// written; the streams go on. A normal stop logs "corvane: recording stopped: PATH (N frames,
// D)". With a split duration, a new file begins at the first frame past each split.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "base/bytes.h"
#include "base/duration.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "media/received.h"
#include "media/statistics.h"

namespace corvane::record {

using Clock = std::chrono::steady_clock;

struct RecorderOptions {
  // Where Start without a path puts its files: corvane-YYYYmmdd-HHMMSS.mkv, local time.
  std::string folder;
  // A new file every `split` of recording; zero for one file per recording.
  base::Duration split{0};
  // The queue's bound: frames and blocks waiting for the disk, in payload bytes.
  size_t queue_bytes = size_t{64} << 20;
  // Borrowed, may be null; outlives the recorder.
  media::RecordCounters* counters = nullptr;
};

class Recorder {
 public:
  explicit Recorder(RecorderOptions opts);
  ~Recorder();  // Close()
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Starts a recording into path (replaced if it exists), or with an empty path into a new
  // file in the folder. Does nothing while recording. Any thread.
  void Start(std::string path = {}) EXCLUDES(mu_);
  // Ends the recording, if any: the writer writes what is queued, then the index. Any thread.
  void Stop() EXCLUDES(mu_);
  // Stop when recording, else Start into the folder: the key and the menu row.
  void Toggle() EXCLUDES(mu_);
  // Whether a recording has been started and has neither been stopped nor failed.
  bool recording() const { return recording_.load(std::memory_order_acquire); }

  // A received frame: its JPEG (shared, not copied), its size (0 x 0: read from the JPEG's frame
  // header; a frame without one is not kept) and when it arrived.
  void PushVideo(std::shared_ptr<const base::Bytes> jpeg, int64_t width, int64_t height,
                 Clock::time_point arrival) EXCLUDES(mu_);
  // A received audio block; its samples are copied.
  void PushAudio(const media::AudioFrame& block, Clock::time_point arrival) EXCLUDES(mu_);

  // Stops, lets the writer write what is queued and finish the file, and ends its thread.
  // Idempotent; Start does nothing afterwards.
  void Close() EXCLUDES(mu_);

  // Blocks until the writer has handled everything queued before the call. For tests.
  void Drain() EXCLUDES(mu_);

 private:
  struct Item;
  class Writer;

  bool Offer(Item item) EXCLUDES(mu_);
  // The writer's word that the recording `generation` failed and has ended.
  void Ended(uint64_t generation) EXCLUDES(mu_);
  void Run(const std::stop_token& stop);

  const RecorderOptions opts_;
  std::atomic<bool> recording_{false};

  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<Item> items_ GUARDED_BY(mu_);
  size_t queued_bytes_ GUARDED_BY(mu_) = 0;
  uint64_t offered_ GUARDED_BY(mu_) = 0;  // items queued so far, for Drain
  uint64_t handled_ GUARDED_BY(mu_) = 0;  // items the writer has finished with
  // Which recording the latest Start began; a failure of an earlier one must not end it.
  uint64_t generation_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;

  std::jthread thread_;  // last: joined before the fields it uses go away
};

}  // namespace corvane::record
