#include "audio/sink.h"

#include <chrono>
#include <cmath>

#include "base/log.h"

namespace corvane::audio {

Sink::~Sink() { (void)Close(); }

void Sink::SetEnabled(bool on) {
  base::MutexLock lock(&mu_);
  enabled_ = on;
  if (player_) {
    if (on) {
      player_->Play();
    } else {
      player_->Pause();
    }
  }
}

bool Sink::Enabled() const { return enabled_; }

base::Status Sink::WriteFrame(const media::AudioFrame& frame) {
  base::MutexLock lock(&mu_);
  if (!enabled_ || frame.sample_rate <= 0 || frame.speakers <= 0 || closed_) return base::Ok();
  if (base::Status st = Init(); !st.ok()) return st;
  if (!player_) {
    // A server that failed to open a device is not asked again with every block.
    if (open_failed_ && std::chrono::steady_clock::now() - failed_at_ < kReopenAfter) {
      return base::Ok();
    }
    if (base::Status st = OpenLocked(); !st.ok()) return st;
  }
  base::Result<Pcm> pcm = converter_.Convert(frame);
  if (!pcm.ok()) return pcm.error();
  if (pcm->cut_ms > 0) log_.Log("audio: block longer than 500 ms cut short");

  std::shared_ptr<Pipe> pipe;
  {
    base::MutexLock pl(&pipe_mu_);
    pipe = pipe_;
  }
  if (!pipe) return base::Ok();
  // A device that has stopped taking data (a suspended or vanished sound server) must not hold
  // the consumer and this lock for ever: allow the block's own playing time and a little more,
  // and once that has run out, no waiting at all until the player takes a whole block again.
  std::span<const uint8_t> bytes = pcm->bytes();
  auto playing = std::chrono::microseconds(static_cast<int64_t>(bytes.size()) * 1'000'000 /
                                           kOutputBytesPerSecond);
  auto now = std::chrono::steady_clock::now();
  auto deadline = stalled_ ? now : now + playing + kStallSlack;
  base::Status st = pipe->Write(bytes, deadline);
  stalled_ = !st.ok() && st.error().code() == base::ErrorCode::kTimedOut;
  if (!st.ok()) log_.Log("audio: write to player: " + st.error().text());
  if (st.ok() && counters_ != nullptr) counters_->played_blocks.Add();
  return base::Ok();
}

base::Status Sink::Init() {
  if (!once_) {
    once_ = true;
    base::Result<Context*> ctx = Context::Get();
    if (ctx.ok()) {
      ctx_ = *ctx;
    } else {
      init_err_ = ctx.error();
    }
  }
  if (init_err_) return *init_err_;
  return base::Ok();
}

base::Status Sink::OpenLocked() {
  auto pipe = std::make_shared<Pipe>(kPlayerBufferBytes, counters_, kOutputBytesPerSecond);
  base::Result<std::unique_ptr<Player>> player = ctx_->OpenPlayer(pipe);
  if (!player.ok()) {
    open_failed_ = true;
    failed_at_ = std::chrono::steady_clock::now();
    return player.error();
  }
  open_failed_ = false;
  player_ = std::move(*player);
  {
    base::MutexLock pl(&pipe_mu_);
    pipe_ = std::move(pipe);
  }
  if (enabled_) player_->Play();
  return base::Ok();
}

base::Status Sink::Close() {
  // First the pipe, without mu_: a WriteFrame that waits for the player holds mu_, and closing
  // the read end makes its wait fail at once.
  {
    base::MutexLock pl(&pipe_mu_);
    if (pipe_) {
      pipe_->CloseRead();
      pipe_->CloseWrite();
    }
  }
  base::MutexLock lock(&mu_);
  closed_ = true;
  player_.reset();
  {
    base::MutexLock pl(&pipe_mu_);
    pipe_.reset();
  }
  ctx_ = nullptr;
  return base::Ok();
}

}  // namespace corvane::audio
