// Test fixtures for discovery over real multicast: a private network namespace for the whole
// test process, and an announcer that multicasts a body from 127.0.0.1 until it goes away.
// Everything sent stays inside the namespace, which disappears with the process.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "base/fd.h"
#include "base/result.h"
#include "base/signal.h"

namespace corvane::testing {

// Moves the calling thread (and every thread it starts later) into a new, empty network
// namespace. With loopbackUp, lo is brought up with multicast on; without, the namespace has
// no usable interface at all. Needs root. Call before any thread of the test exists.
inline base::Status EnterFreshNetns(bool loopback_up) {
  if (unshare(CLONE_NEWNET) != 0) return base::Error::Sys(errno, "unshare(CLONE_NEWNET)");
  if (!loopback_up) return base::Ok();
  base::UniqueFd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return base::Error::Sys(errno, "socket");
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (ioctl(s.get(), SIOCGIFFLAGS, &ifr) != 0) return base::Error::Sys(errno, "SIOCGIFFLAGS");
  ifr.ifr_flags |= IFF_UP | IFF_MULTICAST;
  if (ioctl(s.get(), SIOCSIFFLAGS, &ifr) != 0) return base::Error::Sys(errno, "SIOCSIFFLAGS");
  return base::Ok();
}

// Sends `body` to 239.255.255.250:9999 every `period` until destroyed. The socket is bound to
// 127.0.0.1 and sends through it; otherwise a loopback datagram carries the source 0.0.0.0.
class Announcer {
 public:
  explicit Announcer(std::string body,
                     std::chrono::milliseconds period = std::chrono::milliseconds(100),
                     std::string group = "239.255.255.250")
      : body_(std::move(body)) {
    sock_.Reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(sock_.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ADD_FAILURE() << "announcer bind: " << std::strerror(errno);
    }
    in_addr ifaddr{};
    ifaddr.s_addr = htonl(INADDR_LOOPBACK);
    if (setsockopt(sock_.get(), IPPROTO_IP, IP_MULTICAST_IF, &ifaddr, sizeof ifaddr) != 0) {
      ADD_FAILURE() << "announcer IP_MULTICAST_IF: " << std::strerror(errno);
    }
    dst_.sin_family = AF_INET;
    dst_.sin_port = htons(9999);
    inet_pton(AF_INET, group.c_str(), &dst_.sin_addr);
    thread_ = std::jthread([this, period] {
      do {
        sendto(sock_.get(), body_.data(), body_.size(), 0, reinterpret_cast<sockaddr*>(&dst_),
               sizeof dst_);
      } while (!stop_.WaitFor(period));
    });
  }
  ~Announcer() {
    stop_.Close();
    thread_.join();
  }
  Announcer(const Announcer&) = delete;
  Announcer& operator=(const Announcer&) = delete;

 private:
  std::string body_;
  base::UniqueFd sock_;
  sockaddr_in dst_{};
  base::Signal stop_;
  std::jthread thread_;
};

// Re-checks `cond` every 20 ms until it holds or `timeout` passes; returns its last value.
inline bool Eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace corvane::testing

// Skips the test when the namespace cannot be made (not root); fails on any other error.
#define ENTER_FRESH_NETNS(loopbackUp)                                                      \
  do {                                                                                     \
    auto st_ = ::corvane::testing::EnterFreshNetns(loopbackUp);                            \
    if (!st_.ok() && st_.error().sys_errno() == EPERM) GTEST_SKIP() << st_.error().text(); \
    ASSERT_TRUE(st_.ok()) << st_.error().text();                                           \
  } while (0)
