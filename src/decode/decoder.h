// Decoder: turns the JPEG bytes of one received video frame into a BGRA Frame with libturbojpeg.
// One Decoder is made at start-up and shared by the streams of the run; only the consumer task of
// the running stream calls Decode, so it has no lock. It owns the decompressor handle and the
// pixel buffer that every Decode reuses: a Frame's Pix borrows that buffer until the next Decode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/result.h"
#include "decode/frame.h"

namespace corvane::decode {

class Decoder {
 public:
  // Takes ownership of a handle made by tjInitDecompress.
  explicit Decoder(void* ctx) : ctx_(ctx) {}
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  ~Decoder();

  // Decodes one JPEG image; jpeg is read during the call only. After a failure the Decoder stays
  // usable and the next call starts afresh.
  base::Result<Frame> Decode(std::span<const uint8_t> jpeg, uint64_t timestamp);

  // Destroys the handle; later calls do nothing. The pixel buffer is kept until destruction.
  void Close();

  // Length of the reused pixel buffer: the largest frame (in bytes) seen so far.
  size_t bufferSize() const { return buf_.size(); }

 private:
  void* ctx_;                 // tjhandle; null once closed
  std::vector<uint8_t> buf_;  // grows to the largest frame, never shrinks
};

// Makes a Decoder with its own decompressor handle.
base::Result<std::unique_ptr<Decoder>> NewDecoder();

}  // namespace corvane::decode
