// Test helper for discovery over real multicast: an announcer that multicasts a body from
// 127.0.0.1 until it goes away. Use it only inside a namespace of the test's own (netns.h).
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "base/fd.h"
#include "base/signal.h"

namespace corvane::testing {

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

}  // namespace corvane::testing
