#include "webcam/camera.h"

#include <utility>

namespace corvane::webcam {

Camera::Camera(OutputOptions options) : options_(std::move(options)) {}

Camera::~Camera() { Stop(); }

void Camera::Use(bool webcam_mode, const std::string& device, const std::string& sender_name) {
  base::MutexLock lock(&mu_);
  if (!webcam_mode) {
    output_.reset();
    return;
  }
  if (!output_ || output_->Device() != device || output_->Failed()) {
    // The old device is let go before the new one is opened: with the same device (after a
    // failure) the two would otherwise meet.
    output_.reset();
    OutputOptions o = options_;
    o.device = device;
    output_ = std::make_unique<Output>(std::move(o));
  }
  output_->SetWaitingFor(sender_name);
}

void Camera::Push(std::span<const uint8_t> bgra, int64_t width, int64_t height) {
  base::MutexLock lock(&mu_);
  if (output_) output_->Push(bgra, width, height);
}

void Camera::Push(const media::Frame& frame) {
  base::MutexLock lock(&mu_);
  if (output_) output_->Push(frame);
}

std::pair<int64_t, int64_t> Camera::Size() {
  base::MutexLock lock(&mu_);
  return output_ ? output_->Size() : std::pair<int64_t, int64_t>{0, 0};
}

void Camera::Stop() {
  base::MutexLock lock(&mu_);
  output_.reset();
}

}  // namespace corvane::webcam
