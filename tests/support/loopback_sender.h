// Test helper: a sender on 127.0.0.1 with a port of its own. Each accepted connection is
// handed to `serve` on the server's thread; the connection closes when serve returns.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "protocol/packet.h"

namespace corvane::testing {

// Serves connections one at a time: the accept thread runs the callback inline, so further clients
// wait in the listen backlog until it returns. A callback typically writes the packets built below
// with SendAll and may then park in Hold. The destructor requests a stop and joins the thread
// before closing the listening socket, so a callback has to return once its token is stopped, or
// destruction blocks.
class LoopbackSender {
 public:
  explicit LoopbackSender(std::function<void(int fd, std::stop_token)> serve)
      : serve_(std::move(serve)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    // The port was left at 0 for bind, so the kernel picked a free one; the bound address is read
    // back to learn it.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        // The 50 ms limit brings the loop back to the stop check; a plain blocking accept would
        // leave the join waiting for another client.
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        ++accepted_;
        serve_(c, st);
        ::close(c);
      }
    });
  }
  ~LoopbackSender() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }

  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  std::function<void(int, std::stop_token)> serve_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::jthread thread_;
};

inline bool SendAll(int fd, const std::vector<uint8_t>& b) {
  size_t off = 0;
  while (off < b.size()) {
    // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that would end
    // the test process.
    ssize_t n = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

inline std::vector<uint8_t> VideoPacket(const std::vector<uint8_t>& jpeg, uint64_t ts = 0) {
  std::vector<uint8_t> p;
  protocol::AppendVideoHeader(&p, ts, static_cast<int32_t>(jpeg.size()), {});
  p.insert(p.end(), jpeg.begin(), jpeg.end());
  return p;
}

inline std::vector<uint8_t> AudioPacket(const std::vector<uint8_t>& pcm, int32_t format,
                                        int32_t rate = 48000, int32_t channels = 2) {
  std::vector<uint8_t> p;
  // Bytes per sample, needed for the frame count: 3840 bytes of format 2 in stereo give 3840 / (2
  // * 2) = 960 frames.
  int32_t width = format == 1 ? 1 : format == 2 ? 2 : 4;
  protocol::AppendAudioHeader(
      &p, 0, static_cast<int32_t>(pcm.size()),
      {format, rate, channels, static_cast<int32_t>(pcm.size()) / (width * channels)});
  p.insert(p.end(), pcm.begin(), pcm.end());
  return p;
}

// Waits until `stop` is requested, for senders that keep the connection open.
inline void Hold(std::stop_token st) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait(lock, st, [] { return false; });
}

}  // namespace corvane::testing
