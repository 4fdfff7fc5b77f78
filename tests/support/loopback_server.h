// Test helper: a TCP server on loopback (127.0.0.1 or ::1) with a port of its own. Accepted
// connections are handed, one at a time, to a handler on the server's own thread; a connection
// closes when the handler returns (it owns the descriptor). Destruction stops the accept loop and
// the handler's stop token, then joins.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/fd.h"

namespace corvane::testing {

class LoopbackServer {
 public:
  using Handler = std::function<void(base::UniqueFd, std::stop_token)>;

  // Binds and listens; ok() tells whether that worked (no ::1 on some machines).
  explicit LoopbackServer(int family = AF_INET, int backlog = 16) {
    fd_.Reset(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    }
    ok_ = fd_.valid() && stop_.valid() &&
          ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&ss), len) == 0 &&
          ::listen(fd_.get(), backlog) == 0 &&
          ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len) == 0;
    port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }

  // An IPv4 server that serves at once.
  template <typename F>
  requires std::is_invocable_v<F, base::UniqueFd, std::stop_token> ||
      std::is_invocable_v<F, base::UniqueFd>
  explicit LoopbackServer(F handler) : LoopbackServer() { Serve(std::move(handler)); }

  ~LoopbackServer() {
    thread_.request_stop();  // wakes handlers that hold the connection open (Hold)
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stop_.get(), &one, sizeof one);
  }

  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  bool ok() const { return ok_; }
  int port() const { return port_; }
  int fd() const { return fd_.get(); }
  int accepted() const { return accepted_.load(); }

  // Starts the accept loop. The handler takes the connection, and optionally the stop token.
  template <typename F>
  void Serve(F handler) {
    if constexpr (std::is_invocable_v<F, base::UniqueFd, std::stop_token>) {
      Start(Handler(std::move(handler)));
    } else {
      Start(
          [h = std::move(handler)](base::UniqueFd c, std::stop_token) mutable { h(std::move(c)); });
    }
  }

 private:
  void Start(Handler handler) {
    thread_ = std::jthread([this, handler = std::move(handler)](std::stop_token st) {
      for (;;) {
        pollfd p[2] = {{fd_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 || p[1].revents != 0) return;
        base::UniqueFd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!c.valid()) continue;
        ++accepted_;
        handler(std::move(c), st);
      }
    });
  }

  base::UniqueFd fd_;
  base::UniqueFd stop_{::eventfd(0, EFD_CLOEXEC)};
  bool ok_ = false;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::jthread thread_;  // last: stopped and joined first
};

// Waits until `st` is stopped, for handlers that keep the connection open.
inline void Hold(std::stop_token st) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait(lock, st, [] { return false; });
}

}  // namespace corvane::testing
