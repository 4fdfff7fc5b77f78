// The stream's figures: one Statistics record for the program's life, owned by the entry point
// and lent to every stage, which adds to its own block of counters (counters.h) where the event
// happens. One sampler (StatsSampler, below) turns the running totals into per-second figures
// over the last second and publishes them; the overlay and the --stats writer read the
// published StatsSnapshot.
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
#include "media/counters.h"

namespace corvane::media {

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
