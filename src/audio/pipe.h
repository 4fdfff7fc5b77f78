// The hand-over between Sink::WriteFrame (the stream's consumer task) and one player's audio
// callback (a thread of the audio library). Write returns only once the player has taken every
// byte into its own small buffer, so the writer is paced by playback; the callback plays from
// that buffer and never waits for the writer. The Sink owns the pipe; its player shares it until
// the player's device is closed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "media/statistics.h"

namespace corvane::audio {

class Pipe {
 public:
  // buffer_bytes is the size of the player's buffer: how far the player takes bytes ahead of
  // playback. It must cover at least one audio callback, or every block would end its callback
  // period in silence.
  // counters, when given, get the bytes held (as milliseconds at bytes_per_second) after each
  // read, and one underrun each time a read that follows a full one comes up short; borrowed,
  // they must outlive the pipe.
  explicit Pipe(size_t buffer_bytes, media::AudioCounters* counters = nullptr,
                int64_t bytes_per_second = 1);
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  // Hands b to the player and returns once every byte has been taken. Fails with "timed out"
  // when that has not happened by `deadline`, or with "io: read/write on closed pipe" when an
  // end is closed first; the rest of b is then dropped. Never reads b after it has returned.
  base::Status Write(std::span<const uint8_t> b, std::chrono::steady_clock::time_point deadline);

  // The player's read: copies up to out.size() taken bytes into out and returns how many. Never
  // blocks for longer than the copy; returns 0 once the read end is closed.
  size_t Read(std::span<uint8_t> out);

  // Closing the read end makes pending and later writes fail.
  void CloseRead();
  // Closing the write end makes writes fail; the player still plays what it has taken.
  void CloseWrite();

 private:
  base::Mutex mu_;
  base::CondVar room_;
  std::vector<uint8_t> buf_ GUARDED_BY(mu_);  // a ring of taken, unplayed bytes
  size_t head_ GUARDED_BY(mu_) = 0;  // index of the oldest byte
  size_t size_ GUARDED_BY(mu_) = 0;  // bytes held
  bool read_closed_ GUARDED_BY(mu_) = false;
  bool write_closed_ GUARDED_BY(mu_) = false;
  bool starved_ GUARDED_BY(mu_) = true;  // the last read came up short (or none was made)
  media::AudioCounters* const counters_;
  const int64_t bytes_per_second_;
};

}  // namespace corvane::audio
