// DecodePool: the decoders of the run. Up to a fixed number of workers, each with a Decoder (its
// own decompressor handle) on a thread of its own, decode successive frames of the running
// stream and hand them back in the order they were submitted. It exists for throughput where one
// core cannot keep up with the stream (4K at 60 fps on a loaded machine), never to decode more
// than can be shown:
//
//  - Drop rule: a frame submitted while no worker is free waits in a single pending slot, and a
//    newer frame replaces it (Submit counts the one replaced: it could only have been shown
//    before the newer one). So a worker never starts a frame that a newer one has overtaken.
//  - Order: results come out in submission order. A finished frame waits while an older one is
//    still being decoded; that one began earlier, so the wait is shorter than a decode.
//  - Threads: with a fixed count all start at once; by default (0) one starts at once and one
//    more each time a frame arrives while every worker is busy, up to DefaultMaxThreads: as many
//    as the frame rate seen needs. A frame goes to the free worker that finished last.
//  - Runs: Begin and End bracket one stream's use. End drops the pending frame and every result
//    not yet taken, and does not wait for a decode in progress (its result is dropped when it
//    ends), so a sender switch never waits for a frame.
//
// Each frame is checked before its pixels are allocated and trimmed after its EOI (CheckFrame,
// TrimToImage), and decoded at the smallest of 1/2, 1/4, 1/8 that covers the size asked for,
// to YUV planes when the job allows it and the frame fits (Job::yuv).
//
// Submit, TakeResult, Begin and End are called by one consumer at a time (a stream's
// consumer task); Ready from any thread (a Selector). The destructor stops the workers through
// their stop tokens and joins them, after the decode in progress, if any, ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "base/waker.h"
#include "decode/decoder.h"
#include "media/frame.h"
#include "media/received.h"

namespace corvane::decode {

class DecodePool : public base::Source {
 public:
  // At most this many decoders by default, and only one on a machine of two cores or fewer:
  // a prototype ran 1.86 x one core's rate with 2 (1080p) and 2.4 x with 3 (4K).
  static constexpr int kMaxDefaultThreads = 3;
  static constexpr int kMaxThreads = 16;
  static int DefaultMaxThreads(unsigned cores);

  struct Job {
    media::VideoFrame frame;
    media::PixelOrder order = media::PixelOrder::kBgra;
    // The largest size any sink shows the picture at; 0 x 0: the full size.
    int64_t need_width = 0;
    int64_t need_height = 0;
    // Every sink that wants pixels takes YUV planes: a 4:2:0 or 4:2:2 frame is decoded to its
    // planes (at the same scale), any other to `order`.
    bool yuv = false;
  };

  struct Decoded {
    // The picture, in a buffer of the worker's pool; read_end and jpeg (trimmed after its EOI)
    // filled in. An error for a frame that was refused or failed to decode.
    base::Result<media::Frame> frame = base::Error("not decoded");
    int64_t source_width = 0;  // the size the sender sent, before any scaling
    int64_t source_height = 0;
    std::chrono::nanoseconds decode_time{0};
    uint64_t sequence = 0;  // of its Submit, in this pool
    int worker = -1;
  };

  // threads: the number of decoders, 1 to kMaxThreads, or 0 for DefaultMaxThreads of this
  // machine, started as the frame rate needs them. Creating a decoder can fail only when
  // the library cannot make a handle: then Create fails.
  static base::Result<std::unique_ptr<DecodePool>> Create(int threads = 0);
  ~DecodePool() override;
  DecodePool(const DecodePool&) = delete;
  DecodePool& operator=(const DecodePool&) = delete;

  void Begin() EXCLUDES(mu_);
  void End() EXCLUDES(mu_);
  // Stops the workers and joins them (after a decode in progress); later frames are dropped.
  // Idempotent; the destructor calls it.
  void Close() EXCLUDES(mu_);

  // Hands a frame over; never waits. Returns how many frames it dropped (0 or 1): the one
  // waiting for a decoder that it replaced, or itself once the pool is closed.
  size_t Submit(Job job) EXCLUDES(mu_);

  // The next result in submission order once it is done, else nullopt. Its frame holds its
  // pooled pixels for as long as any copy of it lives; the worker is free again at once.
  std::optional<Decoded> TakeResult() EXCLUDES(mu_);

  // Ready when TakeResult has a result.
  bool Ready() const override EXCLUDES(mu_);

  // The number of decoders started so far.
  int threads_started() const EXCLUDES(mu_);
  int max_threads() const { return max_threads_; }

 private:
  enum class State { kIdle, kBusy, kDone };
  struct Worker {
    std::unique_ptr<Decoder> dec;
    State state = State::kIdle;
    std::optional<Job> job;
    uint64_t sequence = 0;
    uint64_t run = 0;  // the run its job belongs to
    Decoded done;
    // A count. Work goes to the free worker that finished last: its buffers and caches are warm,
    // and a decoder started for a burst stays idle, its pool empty, once the burst is over.
    uint64_t idle_since = 0;
    std::jthread thread;
  };

  DecodePool(int max_threads, bool fixed);
  base::Status StartWorkerLocked() REQUIRES(mu_);
  void AssignLocked(Worker* w, Job job) REQUIRES(mu_);
  bool ReadyLocked() const REQUIRES(mu_);
  // Makes w idle, or gives it the pending frame.
  void FreeLocked(Worker* w) REQUIRES(mu_);
  void Run(Worker* w, int index, const std::stop_token& stop) EXCLUDES(mu_);

  const int max_threads_;
  const bool fixed_;

  mutable base::Mutex mu_;
  base::CondVar cv_;  // a worker was given a job, or the pool is stopping
  // Stable addresses: a worker's thread keeps its own entry.
  std::vector<std::unique_ptr<Worker>> workers_ GUARDED_BY(mu_);
  std::optional<Job> pending_ GUARDED_BY(mu_);
  // The workers whose results are still to be taken, in submission order.
  std::vector<Worker*> in_order_ GUARDED_BY(mu_);
  uint64_t next_sequence_ GUARDED_BY(mu_) = 0;
  uint64_t run_ GUARDED_BY(mu_) = 0;
  uint64_t idle_clock_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace corvane::decode
