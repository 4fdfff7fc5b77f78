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
  started_.store(true);
  task_ = std::jthread([this] {
    Run();
    done_.Close();
  });
}

void Receiver::Close() {
  std::call_once(close_once_, [this] {
    close_.Close();
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(cancel_fd_.get(), &one, sizeof one);
    // shutdown, not close: close would not wake a recv blocked in the task, and the descriptor
    // stays the task's to close, so its number cannot be reused under us.
    std::lock_guard lock(conn_mu_);
    if (conn_ >= 0) shutdown(conn_, SHUT_RDWR);
  });
  if (started_.load()) done_.Wait();
}

void Receiver::Run() {
  while (!IsClosed()) {
    base::Error err = ConnectAndRead();
    if (IsClosed()) return;
    if (on_disconnect_) on_disconnect_(err);
    base::Logf("receive: disconnected from %s: %s (reconnecting)", sender_.String().c_str(),
               err.text().c_str());
    if (close_.WaitFor(opts_.retry_delay)) return;
  }
}

base::Error Receiver::ConnectAndRead() {
  base::Result<base::UniqueFd> dialed =
      DialTcp(sender_.address, sender_.port, opts_.dial_limit, cancel_fd_.get());
  if (!dialed.ok()) return dialed.error();
  base::UniqueFd fd = std::move(dialed.value());
  SetKeepAlive(fd.get(), opts_.keep_alive);
  base::Logf("receive: connected to %s", sender_.String().c_str());
  {
    // Tested under the lock: Close gives the signal before it takes the lock, so either it
    // sees this connection or this sees the signal.
    std::lock_guard lock(conn_mu_);
    if (IsClosed()) return base::Error(base::ErrorCode::kClosed, "receive: closed");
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
    std::lock_guard lock(conn_mu_);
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
