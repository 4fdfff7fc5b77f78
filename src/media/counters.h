// The counters each stage adds to where an event happens (a frame read, a full queue, a decode,
// a frame replaced in the window's mailbox, a present, a webcam write), apart from the sampler
// that turns them into figures (statistics.h). Counting is a relaxed atomic add on a cache line
// that only that stage writes, so a frame costs a few nanoseconds and no stage waits for
// another. Counters only grow and are never reset, so a stream switch needs no hand-over;
// gauges (levels such as a device size) hold their latest value.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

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

}  // namespace corvane::media
