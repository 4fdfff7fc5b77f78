// Decoder: turns the JPEG bytes of one received video frame into a BGRA or RGBA Frame with
// libturbojpeg. One Decoder is made at start-up and shared by the streams of the run; only the
// consumer task of the running stream calls Decode, so it has no lock. It owns the decompressor
// handle and the pixel buffer that every Decode reuses: a Frame's pix borrows that buffer until
// the next Decode, and the frame lends the buffer itself (storage) to a sink that would rather
// swap it than copy it; Decode then carries on with the buffer it got back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/result.h"
#include "media/frame.h"

namespace corvane::decode {

class Decoder {
 public:
  // A Decoder with its own decompressor handle.
  static base::Result<std::unique_ptr<Decoder>> Create();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Decodes one JPEG image; jpeg is read during the call only. After a failure the Decoder stays
  // usable and the next call starts afresh.
  base::Result<media::Frame> Decode(std::span<const uint8_t> jpeg, uint64_t timestamp,
                                    media::PixelOrder order = media::PixelOrder::kBgra);

  // Destroys the handle; later calls do nothing. The pixel buffer is kept until destruction.
  void Close();

  // Length of the pixel buffer now: the largest frame (in bytes) since it last shrank, unless a
  // sink swapped it for another.
  size_t buffer_size() const { return buf_.size(); }

 private:
  // tjhandle is a void*; the deleter calls tjDestroy.
  struct HandleDeleter {
    void operator()(void* handle) const;
  };
  using Handle = std::unique_ptr<void, HandleDeleter>;

  explicit Decoder(Handle handle) : handle_(std::move(handle)) {}

  void RenewHandle();
  // Makes the buffer hold at least `need` bytes: grows it to exactly that, or shrinks it back
  // once frames have stayed much smaller for a while. False while the buffer is far larger than
  // the frame: it is then not lent to a sink, so that it stays here until it shrinks.
  bool SizeBuffer(uint64_t need);

  Handle handle_;  // null once closed
  // Grows to the largest frame, shrinks back to the largest of a long run of frames that each
  // need at most a quarter of it; a sink may swap it for another.
  std::vector<uint8_t> buf_;
  int small_run_ = 0;       // frames in a row that needed at most a quarter of the buffer
  uint64_t small_max_ = 0;  // the largest of them
};

}  // namespace corvane::decode
