#include "receive/receiver.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "base/duration.h"
#include "base/log.h"
#include "base/quote.h"
#include "protocol/packet.h"

namespace corvane::receive {
namespace {

media::ColorInfo ColorOf(const protocol::ImageHeader& img) {
  return {img.color_matrix, img.color_range_min, img.color_range_max};
}

// How much of a far end's first bytes is kept to tell what it is and to show in the line.
constexpr size_t kFirstBytesShown = 32;

// True when b could be the start of a packet: a known tag, as far as it has come.
bool CouldBePacket(std::string_view b) {
  for (const protocol::Tag& t : {protocol::kVideoType, protocol::kAudioType}) {
    const size_t n = std::min(b.size(), t.size());
    if (std::string_view(t.data(), n) == b.substr(0, n)) return true;
  }
  return false;
}

// The error that ends a connection to a far end that is not a sender; `why` is the read's own
// error when it took a packet header to tell.
base::Error NotASender(const std::string& why = "") {
  return {base::ErrorCode::kInvalidData,
          "receive: not a sender" + (why.empty() ? "" : " (" + why + ")")};
}

}  // namespace

std::chrono::milliseconds NotASenderBackoff(int strikes, const ReceiverOptions& opts) {
  auto wait = opts.not_a_sender_backoff;
  for (int i = 1; i < strikes && wait < opts.not_a_sender_backoff_max; ++i) wait *= 2;
  return std::min(wait, opts.not_a_sender_backoff_max);
}

std::string LooksLike(std::string_view b) {
  if (b.starts_with("SSH-")) return "an SSH server";
  if (b.starts_with("HTTP/")) return "a web server";
  if (b.starts_with("220 ") || b.starts_with("220-")) return "a mail or file server";
  if (b.size() >= 3 && b[0] == '\x16' && b[1] == '\x03') return "a TLS server";
  return "";
}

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
    std::chrono::milliseconds wait = opts_.retry_delay;
    if (next_wait_.count() > 0) {
      wait = std::exchange(next_wait_, std::chrono::milliseconds(0));  // logged already
    } else {
      disconnect_log_.Log("receive: disconnected from " + sender_.String() + ": " + err.text() +
                          " (reconnecting)");
    }
    // Returns early only when a stop is requested.
    base::MutexLock lock(&retry_mu_);
    retry_cv_.wait_for(retry_mu_, stop, wait, [] { return false; });
  }
}

base::Error Receiver::ConnectAndRead(const std::stop_token& stop) {
  base::Result<base::UniqueFd> dialed =
      DialTcp(sender_.address, sender_.port, opts_.dial_limit, cancel_fd_.get(),
              /*not_this_host=*/sender_.from_other_host);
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
  // A sender's stream begins with a packet header at once; anything else is some other
  // service, told apart before a read waits for bytes it will never send.
  std::string first;
  if (base::Result<std::string> b = FirstBytes(fd.get()); !b.ok()) {
    err = b.error();
  } else if (first = std::move(*b); !CouldBePacket(first)) {
    next_wait_ = DroppedNotASender(first);
    err = NotASender();
  }
  protocol::ReadLimits limits;
  limits.first_byte = opts_.first_packet_limit;
  limits.whole = opts_.packet_limit;
  for (bool begun = false; err.text().empty();) {
    base::Result<protocol::Packet> p = protocol::ReadPacket(fd.get(), limits);
    if (!p.ok()) {
      err = p.error();
      if (!begun && err.code() == base::ErrorCode::kInvalidData) {
        next_wait_ = DroppedNotASender(first);
        err = NotASender(err.text());
      }
      break;
    }
    if (!begun) {
      // Quiet periods are a sender's right once it has shown it is one.
      begun = true;
      limits.first_byte.reset();
      not_a_sender_strikes_ = 0;
      last_look_.clear();
      Remember();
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

void Receiver::Remember() {
  const bool named =
      sender_.last_seen != std::chrono::steady_clock::time_point{} || sender_.remembered_only;
  if (opts_.memory == nullptr || !named) return;
  opts_.memory->Remember(sender_, static_cast<int64_t>(std::time(nullptr)));
}

base::Result<std::string> Receiver::FirstBytes(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + opts_.first_packet_limit;
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return base::Error(
          base::ErrorCode::kTimedOut,
          "protocol: no packet within " + base::FormatDuration(opts_.first_packet_limit));
    }
    pollfd p{fd, POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX)));
    if (n < 0 && errno != EINTR) return base::Error::Sys(errno);
    if (n > 0) break;
  }
  char buf[kFirstBytesShown];
  ssize_t n = recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    return base::Error::Sys(errno);
  }
  // An end or a reset is left for the read to report in its own words.
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

std::chrono::milliseconds Receiver::DroppedNotASender(const std::string& first) {
  const auto wait = NotASenderBackoff(++not_a_sender_strikes_, opts_);
  const std::string next = "; next dial in " + base::FormatDuration(wait);
  if (first == last_look_) {
    base::Logf("receive: disconnected from %s: not a sender%s", sender_.String().c_str(),
               next.c_str());
    return wait;
  }
  last_look_ = first;
  std::string look = LooksLike(first);
  base::Logf("receive: disconnected from %s: not a sender, its first bytes were %s%s%s",
             sender_.String().c_str(), base::Quote(first).c_str(),
             look.empty() ? "" : (" (" + look + ")").c_str(), next.c_str());
  return wait;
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
  const auto read_end = std::chrono::steady_clock::now();
  const protocol::WaveHeader& w = *p.wave;
  if (media::Statistics* st = opts_.stats) {
    st->receive.audio_blocks.Add();
    st->receive.audio_bytes.Add(p.payload.size());
  }
  audio_.Offer(media::AudioFrame{std::move(p.payload), w.format, w.sample_rate, w.speakers,
                                 w.frames, p.header.timestamp, read_end});
}

}  // namespace corvane::receive
