// Test helpers shared by the receiver tests: what the disconnect callback reports, and quick
// retries.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "receive/receiver.h"

namespace corvane::receive {

// Collects what the disconnect callback reports.
struct Disconnects {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> errors;

  void Attach(Receiver& r) {
    r.SetOnDisconnect([this](const base::Error& e) {
      std::lock_guard lock(mu);
      errors.push_back(e.text());
      cv.notify_all();
    });
  }
  bool WaitFor(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [&] { return errors.size() >= n; });
  }
  std::vector<std::string> Errors() {
    std::lock_guard lock(mu);
    return errors;
  }
  std::optional<std::string> First(std::chrono::seconds t = std::chrono::seconds(20)) {
    if (!WaitFor(1, t)) return std::nullopt;
    std::lock_guard lock(mu);
    return errors[0];
  }
};

// The product's timings, but a 100 ms wait between attempts, also after a far end that is not a
// sender.
inline ReceiverOptions Fast() {
  ReceiverOptions o;
  o.retry_delay = std::chrono::milliseconds(100);
  o.not_a_sender_backoff = std::chrono::milliseconds(100);
  o.not_a_sender_backoff_max = std::chrono::milliseconds(100);
  return o;
}

}  // namespace corvane::receive
