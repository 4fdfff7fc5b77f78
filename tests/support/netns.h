// Test helpers for private network namespaces (root): a whole test process moves into one with
// ENTER_FRESH_NETNS, or one test body runs on a thread of its own inside one with InFreshNetns.
// Everything sent stays inside the namespace, which disappears with the process or the thread.
// Commands run with std::system from that thread act on the namespace too.
#pragma once

#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "base/fd.h"
#include "base/result.h"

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

// Runs body on a new thread inside a fresh network namespace whose lo is up with multicast; the
// namespace goes when the thread ends. Fails the test when the namespace cannot be made.
inline void InFreshNetns(const std::function<void()>& body) {
  std::jthread t([&] {
    base::Status st = EnterFreshNetns(true);
    if (!st.ok()) {
      ADD_FAILURE() << st.error().text() << " (needs root)";
      return;
    }
    body();
  });
}

// Runs a shell command (ip addr, ip link ...) in the calling thread's namespace; its exit status.
inline int Sh(const std::string& cmd) { return std::system(cmd.c_str()); }

}  // namespace corvane::testing

// Skips the test when the namespace cannot be made (not root); fails on any other error.
#define ENTER_FRESH_NETNS(loopbackUp)                                                      \
  do {                                                                                     \
    auto st_ = ::corvane::testing::EnterFreshNetns(loopbackUp);                            \
    if (!st_.ok() && st_.error().sys_errno() == EPERM) GTEST_SKIP() << st_.error().text(); \
    ASSERT_TRUE(st_.ok()) << st_.error().text();                                           \
  } while (0)
