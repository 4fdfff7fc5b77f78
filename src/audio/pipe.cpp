/*
 * Passes bytes from a writer to a reader through a fixed-size ring guarded by one mutex. Write
 * copies in what fits and sleeps on the condition variable while bytes remain; Read drains what is
 * there without waiting for more and wakes the writer. Closing either end sets a flag under that
 * mutex and wakes it too.
 */
#include "audio/pipe.h"

#include <algorithm>
#include <cstring>

namespace corvane::audio {

namespace {
base::Error ClosedPipe() {
  return base::Error(base::ErrorCode::kClosed, "io: read/write on closed pipe");
}
}  // namespace

Pipe::Pipe(size_t buffer_bytes, media::AudioCounters* counters, int64_t bytes_per_second)
    : buf_(std::max<size_t>(buffer_bytes, 1)),
      counters_(counters),
      bytes_per_second_(std::max<int64_t>(bytes_per_second, 1)) {}

base::Status Pipe::Write(std::span<const uint8_t> b,
                         std::chrono::steady_clock::time_point deadline) {
  base::MutexLock lock(&mu_);
  for (;;) {
    if (read_closed_ || write_closed_) return ClosedPipe();
    while (!b.empty() && size_ < buf_.size()) {
      size_t tail = (head_ + size_) % buf_.size();
      // A copy stops at the end of the storage, so wrapping data takes two passes: with 8 bytes,
      // head_ 6 and size_ 1, one byte goes to index 7 and the next six to index 0.
      size_t n = std::min({b.size(), buf_.size() - size_, buf_.size() - tail});
      std::memcpy(buf_.data() + tail, b.data(), n);
      size_ += n;
      b = b.subspan(n);
    }
    if (b.empty()) return base::Ok();
    while (size_ >= buf_.size() && !read_closed_ && !write_closed_) {
      // The deadline is absolute, so spurious wake-ups don't extend it; the repeated test lets
      // room or a close that came just at the time-out win.
      if (room_.wait_until(mu_, deadline) == std::cv_status::timeout &&
          size_ >= buf_.size() && !read_closed_ && !write_closed_) {
        return base::Error(base::ErrorCode::kTimedOut, "timed out");
      }
    }
  }
}

size_t Pipe::Read(std::span<uint8_t> out) {
  size_t total = 0;
  {
    base::MutexLock lock(&mu_);
    if (read_closed_) return 0;
    while (total < out.size() && size_ > 0) {
      size_t n = std::min({out.size() - total, size_, buf_.size() - head_});
      std::memcpy(out.data() + total, buf_.data() + head_, n);
      head_ = (head_ + n) % buf_.size();
      size_ -= n;
      total += n;
    }
    if (counters_ != nullptr) {
      // One underrun per gap: a player kept waiting by a quiet sender is not counted again at
      // every callback.
      const bool short_read = total < out.size();
      // starved_ begins true, so short reads before the first full one count no underrun.
      if (short_read && !starved_) counters_->underruns.Add();
      starved_ = short_read;
      counters_->buffered_ms.Set(static_cast<int64_t>(size_) * 1000 / bytes_per_second_);
    }
  }
  if (total > 0) room_.notify_all();
  return total;
}

void Pipe::CloseRead() {
  {
    base::MutexLock lock(&mu_);
    read_closed_ = true;
  }
  room_.notify_all();
}

void Pipe::CloseWrite() {
  {
    base::MutexLock lock(&mu_);
    write_closed_ = true;
  }
  room_.notify_all();
}

}  // namespace corvane::audio
