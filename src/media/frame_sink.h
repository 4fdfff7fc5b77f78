// FrameSink: where the pipeline hands decoded pictures. The window and the webcam output each
// implement it; the pipeline knows them only through this contract. All three calls come from
// the running stream's consumer task. Open is called once, with the size of the first frame,
// before any Push; after a failed Open the sink is not used again for that stream. Push must
// keep what it needs of the frame before returning (its pixels belong to the decoder): it
// copies them, or, when it is the frame's last sink and the frame lends its storage, swaps
// that buffer for one of its own. Close ends the sink's part in the stream; Push is not called
// after it.
#pragma once

#include <cstdint>

#include "base/result.h"
#include "media/frame.h"

namespace corvane::media {

class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual base::Status Open(int64_t width, int64_t height) = 0;
  virtual base::Status Push(const Frame& frame) = 0;
  virtual base::Status Close() = 0;
  // The byte order this sink takes without converting. Any thread.
  virtual PixelOrder PreferredOrder() const { return PixelOrder::kBgra; }
};

}  // namespace corvane::media
