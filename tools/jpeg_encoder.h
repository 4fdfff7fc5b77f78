// A JPEG encoder for the test sender's pictures. Owns its library handle; one thread at a time.
#pragma once

#include <memory>

#include "base/result.h"
#include "tools/pattern.h"

namespace corvane::tools {

class JpegEncoder {
 public:
  static base::Result<JpegEncoder> Create();

  // rgb holds width * height packed RGB pixels; subsamp is 420, 422 or 444.
  base::Result<Bytes> Encode(const Bytes& rgb, int width, int height, int quality, int subsamp);

 private:
  struct HandleDeleter {
    void operator()(void* handle) const;
  };
  using Handle = std::unique_ptr<void, HandleDeleter>;
  explicit JpegEncoder(Handle handle) : handle_(std::move(handle)) {}

  Handle handle_;
};

}  // namespace corvane::tools
