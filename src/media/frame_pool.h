// FramePool: the reference-counted pixel buffers decoded pictures live in. A producer (the
// decoder) takes a buffer with Acquire, writes the picture into it and hands it on inside a
// media::Frame; every sink that keeps the frame keeps a reference, and the buffer goes back to
// the pool when the last reference is let go. So a picture is never copied to be shared, no sink
// has to be the last one, and a buffer a sink still holds is never written again meanwhile.
//
// Sizing, so that after the first frames nothing is allocated and one huge frame does not pin
// its memory: a buffer is as large as the largest frame seen, so frames of similar sizes share
// buffers. After a run of kShrinkAfter frames in a row that each need at most a quarter of that,
// the size shrinks back to the largest of them, and larger buffers are freed as they come back;
// during such a run each frame gets a buffer of its own size, so that the large one does not
// travel on with small frames. At most kMaxFree buffers wait in the pool.
//
// Any thread may Acquire, and let go of a buffer. Buffers stay valid after the pool is destroyed,
// and are freed then as they are let go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace corvane::media {

class PixelBuffer {
 public:
  uint8_t* data() { return bytes_.get(); }
  const uint8_t* data() const { return bytes_.get(); }
  size_t size() const { return size_; }

 private:
  friend class FramePool;
  explicit PixelBuffer(size_t size);
  std::unique_ptr<uint8_t[]> bytes_;  // not zeroed: the producer writes every byte it hands on
  size_t size_;
};

class FramePool {
 public:
  static constexpr int kShrinkAfter = 64;
  static constexpr size_t kShrinkRatio = 4;
  static constexpr size_t kMaxFree = 8;

  FramePool();
  ~FramePool();
  FramePool(const FramePool&) = delete;
  FramePool& operator=(const FramePool&) = delete;

  // A buffer of at least `bytes` (its contents undefined), the caller's alone until it shares
  // it. Null for 0 bytes.
  std::shared_ptr<PixelBuffer> Acquire(size_t bytes);

  // Takes back the growth that one Acquire caused, for a frame that then turned out not to be a
  // picture: the pool's size goes back to `size` (what BufferSize said before), and buffers
  // larger than that are freed as they come back.
  void Revert(size_t size);

  // The size of the buffers full-size frames get now: the largest frame since the last shrink.
  size_t BufferSize() const;
  // Buffers allocated since the pool was made, for tests and benchmarks.
  uint64_t Allocations() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace corvane::media
