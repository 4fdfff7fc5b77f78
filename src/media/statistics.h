// The stream's figures: one Statistics record for the program's life, owned by the entry point
// and lent to every stage, which adds to its own block of counters where the event happens (a
// frame read, a full queue, a decode, a frame replaced in the window's mailbox, a present, a
// webcam write). Counting is a relaxed atomic add on a cache line that only that stage writes,
// so a frame costs a few nanoseconds and no stage waits for another. One sampler (StatsSampler,
// below) turns the running totals into per-second figures over the last second and publishes
// them; the overlay and the --stats writer read the published StatsSnapshot.
//
// Counters only grow and are never reset, so a stream switch needs no hand-over: the sampler's
// differences stay right. Gauges (levels such as a device size) hold their latest value.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace corvane::media {

// The monotonic clock both ends of a frame's time inside corvane are read from: the end of its
// packet's read, and the present that shows it.
using StatsClock = std::chrono::steady_clock;

// A running total. Relaxed: a reader needs it to be exact, not ordered against other memory.
class Counter {
 public:
  void Add(uint64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Load() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

// The latest value of a level.
class Gauge {
 public:
  void Set(int64_t v) { v_.store(v, std::memory_order_relaxed); }
  int64_t Load() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> v_{0};
};

// The largest value noted since the sampler last took it. Note costs one load when the value is
// not a new peak, which is the common case.
class PeakGauge {
 public:
  void Note(int64_t v) {
    int64_t cur = v_.load(std::memory_order_relaxed);
    while (v > cur && !v_.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
    }
  }
  int64_t Take() { return v_.exchange(0, std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> v_{0};
};

// Each block is written by one stage's thread; alignas keeps two writers off one cache line.

// Written by the receiver's task.
struct alignas(64) ReceiveCounters {
  Counter video_frames;        // every video packet read, kept or dropped
  Counter video_bytes;         // their JPEG bytes
  Counter audio_blocks;        // every audio packet read
  Counter audio_bytes;         // their PCM bytes
  Counter dropped_queue_full;  // video frames the full Video queue refused
};

// Written by the stream's consumer task.
struct alignas(64) DecodeCounters {
  Counter decoded;
  Counter decode_ns;  // time spent in Decode, successful or not
  PeakGauge decode_ns_peak;
  Counter dropped_undecodable;
  Counter dropped_stale;  // queued frames passed over for a newer one
  Gauge width;            // of the last decoded frame
  Gauge height;
};

// Written by the window (the frame hand-over and the game loop).
struct alignas(64) DisplayCounters {
  Counter dropped_replaced;  // decoded frames replaced in the mailbox before they were drawn
  Counter shown;             // frames presented on screen
  Counter latency_ns;        // end of the packet's read to the present, summed over shown
  PeakGauge latency_ns_peak;
};

// Where the speakers' playback is: not asked for yet (playback off), connecting to the sound
// server, playing, or gone (no server answers; tried again until one does).
enum class SpeakersState : int64_t { kOff = 0, kStarting = 1, kPlaying = 2, kGone = 3 };
const char* SpeakersStateText(SpeakersState s);  // "off", "starting", "playing", "gone"

// Written by the audio sink and its player; the video delay by the stream's consumer.
struct alignas(64) AudioCounters {
  Gauge on;  // 1 while playback is switched on
  Counter played_blocks;
  Counter underruns;  // times the player found nothing to play while it was playing
  Gauge buffered_ms;  // audio waiting ahead of a block as it arrives (smoothed)
  Gauge speakers;     // a SpeakersState
  Gauge latency_us;   // a block's arrival to its sound: the buffer and the server's latency
  Gauge target_us;    // the buffer's target fill
  Gauge drift_ppm;    // the drift correction: + plays the sender's audio faster
  Gauge video_delay_us;  // how long each frame is held back for the sound to meet it
  Gauge av_offset_ms;    // the user's shift of that delay
};

// kFailed: could not be opened (yet); kGone: went away while open. Both are tried again.
enum class WebcamState : int64_t { kOff = 0, kOpen = 1, kFailed = 2, kGone = 3 };
const char* WebcamStateText(WebcamState s);  // "off", "open", "failed", "gone"

// Written by the webcam output.
struct alignas(64) WebcamCounters {
  Gauge state;  // a WebcamState
  Counter written;
  Counter skipped;  // frames passed over because the device was slower than the stream
  Gauge width;      // the device's frame size
  Gauge height;
};

// Written by the recorder's thread (the recorder's queue counts its drops from the stream's
// consumer task).
struct alignas(64) RecordCounters {
  Gauge on;          // 1 while a file is being written
  Gauge started_ns;  // when its first frame arrived, StatsClock nanoseconds since the epoch
  Gauge bytes;       // the file's size so far
  Counter frames;    // video frames written, over all recordings
  Counter dropped;   // frames and blocks the full queue refused: the disk fell behind
};

enum class MicrophoneState : int64_t { kOff = 0, kOn = 1, kGone = 2 };
// "off", "on", or "gone" (the sound server went away; it is made again when the server is back)
const char* MicrophoneStateText(MicrophoneState s);

// Written by the virtual microphone.
struct alignas(64) MicrophoneCounters {
  Gauge state;  // a MicrophoneState
  Counter written_blocks;  // blocks played into the source
};

// What is running, as text: set when a stream starts.
struct StreamInfo {
  std::string sender;  // the sender's String() form; empty when no stream runs
  std::string mode;    // "display", "webcam" or "both"
};

// Per-second figures over the last second, for people: plain values, copied freely.
struct StatsSnapshot {
  uint64_t sequence = 0;  // 0 before the first sample; grows by one with each
  double span_s = 0;      // the time the per-second figures cover; 0 in the first sample
  StreamInfo stream;
  int64_t width = 0, height = 0;  // frame size

  uint64_t received = 0, shown = 0, dropped = 0;  // totals since start
  uint64_t dropped_queue_full = 0, dropped_undecodable = 0, dropped_stale = 0, dropped_replaced = 0;
  double received_per_s = 0, shown_per_s = 0, dropped_per_s = 0;
  double bitrate_mbit_s = 0;   // video and audio payload
  double jpeg_bytes_mean = 0;  // of the frames received in the span
  double decode_ms_mean = 0, decode_ms_max = 0;
  double latency_ms_mean = 0, latency_ms_max = 0;  // packet read end to present

  bool audio_on = false;
  double audio_blocks_per_s = 0;  // received
  double audio_played_per_s = 0;  // handed to the player
  int64_t audio_buffered_ms = 0;
  uint64_t audio_underruns = 0;
  SpeakersState speakers = SpeakersState::kOff;
  double audio_latency_ms = 0, audio_target_ms = 0;
  int64_t audio_drift_ppm = 0;
  double video_delay_ms = 0;
  int64_t av_offset_ms = 0;

  WebcamState webcam = WebcamState::kOff;
  uint64_t webcam_written = 0, webcam_skipped = 0;
  double webcam_written_per_s = 0;
  int64_t webcam_width = 0, webcam_height = 0;

  MicrophoneState microphone = MicrophoneState::kOff;
  double microphone_blocks_per_s = 0;  // played into the source

  bool recording = false;
  double record_elapsed_s = 0;  // since the file's first frame
  int64_t record_bytes = 0;
  uint64_t record_frames = 0, record_dropped = 0;  // totals since start
};

struct Statistics {
  ReceiveCounters receive;
  DecodeCounters decode;
  DisplayCounters display;
  AudioCounters audio;
  WebcamCounters webcam;
  MicrophoneCounters microphone;
  RecordCounters record;

  // Any thread; a stream calls SetStream as it starts and ClearStream once it has ended.
  void SetStream(StreamInfo info);
  void ClearStream() { SetStream({}); }
  StreamInfo Stream() const;

  // The sampler publishes; the overlay and the --stats writer read. Any thread.
  void Publish(const StatsSnapshot& s);
  StatsSnapshot Latest() const;
  // The sequence number of the latest snapshot, without copying it.
  uint64_t LatestSequence() const { return latest_sequence_.load(std::memory_order_acquire); }

 private:
  mutable base::Mutex mu_;
  StreamInfo stream_ GUARDED_BY(mu_);
  StatsSnapshot latest_ GUARDED_BY(mu_);
  std::atomic<uint64_t> latest_sequence_{0};
};

// Turns the running totals into figures over the last `window`. Called by one task only, the
// one that owns the sampler (it takes the peaks, which no second sampler may share); every call
// covers from the latest earlier sample at least 0.9 `window` old up to now, so calls every
// window / 2, a little early or late, give a snapshot over about one window each time.
class StatsSampler {
 public:
  explicit StatsSampler(Statistics* stats, StatsClock::duration window = std::chrono::seconds(1));

  StatsSnapshot Sample(StatsClock::time_point now);

 private:
  // The totals of every counter that a rate is taken of, in a fixed order.
  enum Total {
    kVideoFrames,
    kVideoBytes,
    kAudioBlocks,
    kAudioBytes,
    kQueueFull,
    kDecoded,
    kDecodeNs,
    kUndecodable,
    kStale,
    kReplaced,
    kShown,
    kLatencyNs,
    kPlayedBlocks,
    kUnderruns,
    kWebcamWritten,
    kWebcamSkipped,
    kMicrophoneBlocks,
    kTotalCount
  };
  struct Point {
    StatsClock::time_point at;
    std::array<uint64_t, kTotalCount> totals{};
    int64_t decode_ns_peak = 0;   // over the interval that ends at `at`
    int64_t latency_ns_peak = 0;  // likewise
  };

  Statistics* stats_;
  StatsClock::duration window_;
  std::deque<Point> points_;  // oldest first; the front is the base of the next span
  uint64_t sequence_ = 0;
};

}  // namespace corvane::media
