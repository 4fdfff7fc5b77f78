// The webcam output as a frame sink: the pipeline's view of a Writer. Open opens the device at
// the size of the stream's first frame; Push converts and writes one frame; Close closes the
// device. Used by the stream's consumer task only, like the Writer it owns.
#pragma once

#include <memory>
#include <string>

#include "media/frame_sink.h"
#include "webcam/writer.h"

namespace corvane::webcam {

class Sink : public media::FrameSink {
 public:
  explicit Sink(std::string device) : device_(std::move(device)) {}

  // The Writer's errors, as Writer::Open gives them.
  base::Status Open(int64_t width, int64_t height) override;
  // Writes nothing and succeeds when the device is not open.
  base::Status Push(const media::Frame& frame) override;
  base::Status Close() override;

 private:
  const std::string device_;
  std::unique_ptr<Writer> writer_;
};

}  // namespace corvane::webcam
