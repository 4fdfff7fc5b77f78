// AudioSink: where the pipeline hands received audio blocks. One per stream, owned by it. The
// stream's consumer task calls Write and Close; SetEnabled may come from the controller's task
// at the same time, so implementations serialise it with Write.
#pragma once

#include "base/result.h"
#include "media/received.h"

namespace corvane::media {

class AudioSink {
 public:
  virtual ~AudioSink() = default;
  // Turns playback on or off; blocks written while off are dropped.
  virtual void SetEnabled(bool on) = 0;
  // Plays one block. An error is for the pipeline to log; the sink stays usable.
  virtual base::Status WriteFrame(const AudioFrame& frame) = 0;
  // Releases the output; later calls do nothing and later blocks are dropped.
  virtual base::Status Close() = 0;
};

}  // namespace corvane::media
