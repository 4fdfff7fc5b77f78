#include "media/frame_pool.h"

#include <algorithm>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace corvane::media {

PixelBuffer::PixelBuffer(size_t size)
    : bytes_(std::make_unique_for_overwrite<uint8_t[]>(size)), size_(size) {}

struct FramePool::Shared {
  base::Mutex mu;
  std::vector<std::unique_ptr<PixelBuffer>> free GUARDED_BY(mu);
  size_t size GUARDED_BY(mu) = 0;  // of full-size buffers
  int small_run GUARDED_BY(mu) = 0;
  size_t small_max GUARDED_BY(mu) = 0;
  uint64_t allocations GUARDED_BY(mu) = 0;

  // Moves the waiting buffers that no frame gets any more (larger than `size`) to *dropped.
  void DropLarger(std::vector<std::unique_ptr<PixelBuffer>>* dropped) REQUIRES(mu) {
    for (auto it = free.begin(); it != free.end();) {
      if ((*it)->size() > size) {
        dropped->push_back(std::move(*it));
        it = free.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Takes a buffer back, or frees it when the pool has no use for it: larger than the frames
  // are now, or one more than the pool keeps.
  void GiveBack(PixelBuffer* buffer) EXCLUDES(mu) {
    std::unique_ptr<PixelBuffer> owned(buffer);
    base::MutexLock lock(&mu);
    if (owned->size() > size || free.size() >= kMaxFree) return;  // freed as the lock goes
    free.push_back(std::move(owned));
  }
};

FramePool::FramePool() : shared_(std::make_shared<Shared>()) {}

FramePool::~FramePool() = default;

std::shared_ptr<PixelBuffer> FramePool::Acquire(size_t bytes) {
  if (bytes == 0) return nullptr;
  Shared& s = *shared_;
  std::unique_ptr<PixelBuffer> buffer;
  std::vector<std::unique_ptr<PixelBuffer>> dropped;  // freed after the lock goes
  size_t give = 0;
  {
    base::MutexLock lock(&s.mu);
    if (bytes > s.size) {
      s.size = bytes;
      s.small_run = 0;
      s.small_max = 0;
    } else if (bytes * kShrinkRatio > s.size) {
      s.small_run = 0;
      s.small_max = 0;
    } else {
      s.small_max = std::max(s.small_max, bytes);
      if (++s.small_run >= kShrinkAfter) {
        s.size = s.small_max;
        s.small_run = 0;
        s.small_max = 0;
      }
    }
    // Full size, unless the frame is far smaller than the buffers are now: then its own size.
    give = bytes * kShrinkRatio > s.size ? s.size : bytes;
    auto fits = std::find_if(s.free.begin(), s.free.end(),
                             [give](const auto& b) { return b->size() == give; });
    if (fits != s.free.end()) {
      buffer = std::move(*fits);
      s.free.erase(fits);
    }
    s.DropLarger(&dropped);  // what no frame gets any more goes now, not when the pool is full
    if (!buffer) {
      // A pool that is full makes room by letting its oldest buffer go.
      if (s.free.size() >= kMaxFree) {
        dropped.push_back(std::move(s.free.front()));
        s.free.erase(s.free.begin());
      }
      ++s.allocations;
    }
  }
  dropped.clear();  // before a new buffer is made, so that both are never held at once
  if (!buffer) buffer.reset(new PixelBuffer(give));
  std::shared_ptr<Shared> home = shared_;
  return std::shared_ptr<PixelBuffer>(buffer.release(),
                                      [home](PixelBuffer* b) { home->GiveBack(b); });
}

void FramePool::Revert(size_t size) {
  std::vector<std::unique_ptr<PixelBuffer>> dropped;  // freed after the lock goes
  Shared& s = *shared_;
  base::MutexLock lock(&s.mu);
  if (size >= s.size) return;
  s.size = size;
  s.small_run = 0;
  s.small_max = 0;
  s.DropLarger(&dropped);
}

size_t FramePool::BufferSize() const {
  base::MutexLock lock(&shared_->mu);
  return shared_->size;
}

uint64_t FramePool::Allocations() const {
  base::MutexLock lock(&shared_->mu);
  return shared_->allocations;
}

}  // namespace corvane::media
