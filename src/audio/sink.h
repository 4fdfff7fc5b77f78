// The speakers' audio sink of one stream: converts each received audio block to the output's
// format (48000 Hz stereo signed 16-bit, resampled and mixed down as needed, see Converter) and
// hands it to the playout buffer, from which the speakers' playback plays it (JitterBuffer,
// Speakers). WriteFrame never waits for the sound server: the buffer takes the block at once.
//
// One Sink per session of StreamAudio; the stream's consumer task calls SetEnabled, WriteFrame,
// Latency and Close, and the controller's task calls SetEnabled. One lock serialises them. The playback is made by
// the first block written while playback is on; while the sound server is missing, blocks are
// dropped and the playback comes back by itself once a server answers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "audio/converter.h"
#include "audio/jitter_buffer.h"
#include "audio/speakers.h"
#include "base/mutex.h"
#include "base/repeat_log.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "media/received.h"
#include "media/statistics.h"

namespace corvane::audio {

// A new Sink is empty, with playback off.
class Sink {
 public:
  // counters, when given, get the buffer's and the playback's figures and the blocks played;
  // borrowed, they must outlive the sink.
  explicit Sink(media::AudioCounters* counters = nullptr);
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  ~Sink();

  // Turns playback on or off; a playback that exists is resumed or paused, never rebuilt.
  void SetEnabled(bool on);
  bool Enabled() const;

  // Plays one block. Returns no error when the block was taken or dropped (playback off, a
  // sample rate or channel count that is not positive, no sound server at the moment); returns
  // the converter's error for a block it cannot read ("unexpected EOF" for an unknown sample
  // format). Never waits for the sound server.
  base::Status WriteFrame(const media::AudioFrame& frame);

  // Closes the playback and forgets the output. Always succeeds; later calls do nothing, and
  // blocks written afterwards are dropped.
  base::Status Close();

  // The buffer's fill as a block arrives plus the server's latency, while playing.
  std::chrono::microseconds Latency() const;

  BufferFigures Figures() const { return buffer_.Figures(); }
  media::SpeakersState State() const;

 private:
  void Report() REQUIRES(mu_);

  media::AudioCounters* const counters_;
  mutable base::Mutex mu_;
  Converter converter_ GUARDED_BY(mu_);
  JitterBuffer buffer_;  // outlives speakers_, whose loop pulls from it
  std::unique_ptr<Speakers> speakers_ GUARDED_BY(mu_);
  std::atomic<bool> enabled_{false};  // written under mu_; read without it by Enabled
  bool closed_ GUARDED_BY(mu_) = false;
  uint64_t underruns_seen_ GUARDED_BY(mu_) = 0;
  std::atomic<int64_t> latency_us_{0};
  base::RepeatLog log_;
};

}  // namespace corvane::audio
