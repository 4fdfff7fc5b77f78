#include "receive/receiver.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/log.h"
#include "protocol/packet.h"

namespace corvane::receive {
namespace {

media::ColorInfo ColorOf(const protocol::ImageHeader& img) {
  return {img.color_matrix, img.color_range_min, img.color_range_max};
}

}  // namespace

Receiver::Receiver(media::Sender sender, ReceiverOptions opts)
    : queued_(opts.max_queued_bytes),
      cancel_fd_(eventfd(0, EFD_CLOEXEC)),
      sender_(std::move(sender)),
      opts_(opts) {}

Receiver::~Receiver() { Close(); }

void Receiver::Start() {
  base::MutexLock lock(&join_mu_);
  // A Close before Start has no task to stop yet: the receiver stays closed, never dialling.
  if (closed_) return;
  task_ = std::jthread([this](std::stop_token stop) { Run(std::move(stop)); });
}

void Receiver::Close() {
  base::MutexLock lock(&join_mu_);
  closed_ = true;
  task_.request_stop();
  if (task_.joinable()) task_.join();
}

void Receiver::Wake() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(cancel_fd_.get(), &one, sizeof one);
  // shutdown, not close: close would not wake a recv blocked in the task, and the descriptor
  // stays the task's to close, so its number cannot be reused under us.
  base::MutexLock lock(&conn_mu_);
  if (conn_ >= 0) shutdown(conn_, SHUT_RDWR);
}

void Receiver::Run(std::stop_token stop) {
  std::stop_callback wake(stop, [this] { Wake(); });
  while (!stop.stop_requested()) {
    base::Error err = ConnectAndRead(stop);
    if (stop.stop_requested()) return;
    if (on_disconnect_) on_disconnect_(err);
    base::Logf("receive: disconnected from %s: %s (reconnecting)", sender_.String().c_str(),
               err.text().c_str());
    // Returns early only when a stop is requested.
    base::MutexLock lock(&retry_mu_);
    retry_cv_.wait_for(retry_mu_, stop, opts_.retry_delay, [] { return false; });
  }
}

base::Error Receiver::ConnectAndRead(const std::stop_token& stop) {
  base::Result<base::UniqueFd> dialed =
      DialTcp(sender_.address, sender_.port, opts_.dial_limit, cancel_fd_.get());
  if (!dialed.ok()) return dialed.error();
  base::UniqueFd fd = std::move(dialed.value());
  SetKeepAlive(fd.get(), opts_.keep_alive);
  base::Logf("receive: connected to %s", sender_.String().c_str());
  {
    // Tested under the lock: a stop is requested before its callback takes the lock, so either
    // the callback sees this connection or this sees the stop.
    base::MutexLock lock(&conn_mu_);
    if (stop.stop_requested()) return base::Error(base::ErrorCode::kClosed, "receive: closed");
    conn_ = fd.get();
  }
  base::Error err("");
  for (;;) {
    base::Result<protocol::Packet> p = protocol::ReadPacket(fd.get());
    if (!p.ok()) {
      err = p.error();
      break;
    }
    if (p->image) {
      EmitVideo(*p);
    } else if (p->wave) {
      EmitAudio(*p);
    }
  }
  {
    base::MutexLock lock(&conn_mu_);
    if (conn_ == fd.get()) conn_ = -1;
  }
  return err;  // fd closes here, outside the lock
}

void Receiver::EmitVideo(protocol::Packet& p) {
  const auto read_end = std::chrono::steady_clock::now();
  media::Statistics* st = opts_.stats;
  // Counted before the offer: once offered, later stages may count the frame too.
  if (st != nullptr) {
    st->receive.video_frames.Add();
    st->receive.video_bytes.Add(p.payload.size());
  }
  const bool kept = video_.Offer(
      media::VideoFrame{std::move(p.payload), p.header.timestamp, ColorOf(*p.image), read_end});
  if (!kept && st != nullptr) st->receive.dropped_queue_full.Add();
}

void Receiver::EmitAudio(protocol::Packet& p) {
  const protocol::WaveHeader& w = *p.wave;
  if (media::Statistics* st = opts_.stats) {
    st->receive.audio_blocks.Add();
    st->receive.audio_bytes.Add(p.payload.size());
  }
  audio_.Offer(media::AudioFrame{std::move(p.payload), w.format, w.sample_rate, w.speakers,
                                 w.frames, p.header.timestamp});
}

}  // namespace corvane::receive
