#include "webcam/output.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/log.h"
#include "webcam/yuyv.h"

namespace corvane::webcam {

using Clock = std::chrono::steady_clock;

Output::Output(OutputOptions opts) : opts_(std::move(opts)) {
  const bool fixed =
      opts_.width > 0 && opts_.height > 0 && opts_.width <= kMaxSide && opts_.height <= kMaxSide;
  if (fixed) {
    width_ = opts_.width;
    height_ = opts_.height;
  }
  thread_ = std::jthread([this, fixed](std::stop_token stop) { Run(std::move(stop), !fixed); });
}

Output::~Output() { Close(); }

bool Output::Failed() const {
  base::MutexLock lock(&mu_);
  return failed_;
}

void Output::SetWaitingFor(std::string sender_name) {
  base::MutexLock lock(&mu_);
  waiting_for_ = std::move(sender_name);
}

void Output::Push(std::span<const uint8_t> bgra, int64_t width, int64_t height) {
  int64_t out_w = 0, out_h = 0;
  {
    base::MutexLock lock(&mu_);
    if (failed_ || closed_) return;
    if (width_ == 0) {
      // The first frame fixes the format for the Output's life.
      if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) return;
      width_ = width;
      height_ = height;
      cv_.notify_all();
    }
    out_w = width_;
    out_h = height_;
  }
  if (!fitter_) fitter_ = std::make_unique<Fitter>(out_w, out_h);
  // Three buffers take turns (this one, the slot and the one being written), so after the
  // first three frames nothing is allocated.
  const size_t bytes = YuyvSize(out_w, out_h);
  if (spare_.size() != bytes) spare_.resize(bytes);
  if (!fitter_->FitToYuyv(bgra, width, height, spare_)) return;
  {
    base::MutexLock lock(&mu_);
    if (failed_ || closed_) return;
    if (slot_full_ && opts_.counters != nullptr) opts_.counters->skipped.Add();
    std::swap(slot_, spare_);
    slot_full_ = true;
  }
  cv_.notify_all();
}

void Output::Close() {
  {
    base::MutexLock lock(&mu_);
    closed_ = true;
  }
  // The webcam thread's stop callback cancels a write in progress, so the join is prompt.
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  if (writer_) {
    (void)writer_->Close();
    writer_.reset();
    if (opts_.counters != nullptr) {
      opts_.counters->state.Set(int64_t(media::WebcamState::kOff));
    }
  }
}

void Output::Run(std::stop_token stop, bool sized_by_frame) {
  // A device may hold this thread in an open or a write that no signal ends. SIGINT and SIGTERM
  // are the program's to handle; handed to this thread, they would wait there with it.
  sigset_t quit;
  sigemptyset(&quit);
  sigaddset(&quit, SIGINT);
  sigaddset(&quit, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &quit, nullptr);
  int64_t w = 0, h = 0;
  {
    base::MutexLock lock(&mu_);
    if (!cv_.wait(mu_, stop, [&]() REQUIRES(mu_) { return width_ > 0; })) return;
    w = width_;
    h = height_;
  }
  auto opened = Writer::Open(opts_.device, w, h);
  if (!opened.ok()) {
    {
      // Marked failed before the line is written, so whoever reads the line sees the state.
      base::MutexLock lock(&mu_);
      failed_ = true;
      slot_full_ = false;
      if (opts_.counters != nullptr) {
        opts_.counters->state.Set(int64_t(media::WebcamState::kFailed));
      }
    }
    base::Log("corvane: webcam open: " + opened.error().text() + " (disabling webcam output)");
    return;
  }
  writer_ = std::move(*opened);
  Writer& writer = *writer_;
  base::Logf("corvane: webcam %s opened at %lldx%lld", opts_.device.c_str(),
             static_cast<long long>(w), static_cast<long long>(h));
  if (opts_.counters != nullptr) {
    opts_.counters->width.Set(w);
    opts_.counters->height.Set(h);
    opts_.counters->state.Set(int64_t(media::WebcamState::kOpen));
  }
  std::stop_callback cancel(stop, [&writer] { writer.Cancel(); });

  Placeholder placeholder;
  std::vector<uint8_t> placeholder_bgra;
  std::vector<uint8_t> placeholder_yuyv;
  std::string placeholder_text;
  // A camera of a fixed size shows the placeholder at once: an app that opened it before any
  // stream should see a picture, not wait. A camera sized by the first frame has that frame on
  // its way, and shows it first rather than one placeholder before it.
  Clock::time_point last_frame =
      Clock::now() - (sized_by_frame ? Clock::duration{} : opts_.idle_after);
  Clock::time_point next_placeholder = Clock::now();

  while (!stop.stop_requested()) {
    bool frame = false;
    std::string text;
    {
      base::MutexLock lock(&mu_);
      const Clock::time_point due = std::max(last_frame + opts_.idle_after, next_placeholder);
      frame = cv_.wait_until(mu_, stop, due, [&]() REQUIRES(mu_) { return slot_full_; });
      if (stop.stop_requested()) break;
      if (frame) {
        std::swap(slot_, out_);
        slot_full_ = false;
      } else {
        text = WaitingText(waiting_for_);
      }
    }
    if (frame) {
      last_frame = Clock::now();
      if (WriteLogged(writer, out_) && opts_.counters != nullptr) {
        opts_.counters->written.Add();
      }
      continue;
    }
    if (placeholder_yuyv.empty() || text != placeholder_text) {
      placeholder_bgra.resize(size_t(w * h * 4));
      placeholder.Render(text, w, h, placeholder_bgra);
      placeholder_yuyv.resize(YuyvSize(w, h));
      BgraToYuyv(placeholder_bgra.data(), placeholder_yuyv.data(), w, h);
      placeholder_text = std::move(text);
    }
    WriteLogged(writer, placeholder_yuyv);
    next_placeholder = Clock::now() + opts_.placeholder_period;
  }
}

bool Output::WriteLogged(Writer& writer, std::span<const uint8_t> yuyv) {
  const base::Status st = writer.Write(yuyv);
  if (st.ok()) return true;
  if (st.error().sys_errno() == ECANCELED) return false;  // Close is under way
  // A device that fails once usually fails every frame: one line, then a summary at most once
  // per period, and at once when the failure changes.
  const Clock::time_point now = Clock::now();
  const std::string& text = st.error().text();
  if (text != error_text_) {
    base::Log("corvane: webcam write: " + text);
    error_text_ = text;
    errors_unlogged_ = 0;
    error_logged_at_ = now;
  } else if (now - error_logged_at_ >= opts_.error_log_period) {
    base::Logf("corvane: webcam write: %s (%lld suppressed)", text.c_str(),
               static_cast<long long>(errors_unlogged_));
    errors_unlogged_ = 0;
    error_logged_at_ = now;
  } else {
    errors_unlogged_++;
  }
  return false;
}

}  // namespace corvane::webcam
