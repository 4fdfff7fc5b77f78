// Camera: the owner of the webcam Output above the streams, as the entry point holds it. Each
// stream, as it starts, says whether it uses the webcam, on which device and for which sender
// (Use); its frames come through Push. The Output lives from the first stream (or start-up,
// with a fixed size) that uses the webcam until one that does not, a change of device, or
// Stop: a stream switch or a reconnect never closes the camera under its readers.
//
// Any thread may call any method; a lock orders them.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <utility>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "webcam/output.h"

namespace corvane::webcam {

class Camera {
 public:
  // Every Output this Camera makes gets these options, with the device given to Use.
  explicit Camera(OutputOptions options);
  ~Camera();  // Stop()
  Camera(const Camera&) = delete;
  Camera& operator=(const Camera&) = delete;

  // In a webcam mode: keeps the Output for device, making it when there is none for that
  // device or the last one could not open the device, and names sender_name (empty for none)
  // in its placeholder. Otherwise closes the Output.
  void Use(bool webcam_mode, const std::string& device, const std::string& sender_name);
  // The running stream's frame, as Output::Push takes it; dropped when no Output is in use.
  void Push(const media::Frame& frame);
  void Push(std::span<const uint8_t> bgra, int64_t width, int64_t height);
  // Closes the Output, if any.
  void Stop();
  // The Output's format (Output::Size); 0 x 0 while there is none or it is not fixed yet.
  std::pair<int64_t, int64_t> Size() EXCLUDES(mu_);

 private:
  const OutputOptions options_;
  base::Mutex mu_;
  std::unique_ptr<Output> output_ GUARDED_BY(mu_);
};

}  // namespace corvane::webcam
