// The multicast listening socket behind discovery: one IPv4 UDP socket on the wildcard address,
// joined to the group on every usable interface, handing each datagram to a callback. The
// discoverer's discovery task calls Listen, which blocks and runs the callback on that same
// task; Stop may be called from any thread. The listener owns its socket and wake-up eventfd
// for the duration of Listen.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"

struct sockaddr;

namespace corvane::receive {

struct ListenOptions {
  std::string group = "239.255.255.250";
  uint16_t port = 9999;
  // false: datagrams whose source is one of this host's own addresses are dropped.
  bool allow_self = false;
};

// src_host is the datagram's source IPv4 address as text, without the port. The payload view is
// valid only during the call.
// An IPv4 or IPv6 socket address's host part as text ("192.168.1.5", "fe80::1"); empty for any
// other family.
std::string AddressText(const sockaddr* sa);

// from_this_host: the source is one of this host's own addresses (loopback included).
using DatagramFn = std::function<void(const std::string& src_host, std::string_view payload,
                                      bool from_this_host)>;

class MulticastListener {
 public:
  MulticastListener() = default;
  MulticastListener(const MulticastListener&) = delete;
  MulticastListener& operator=(const MulticastListener&) = delete;

  // Opens the socket (SO_REUSEADDR and SO_REUSEPORT, so other programs can share the port),
  // joins the group on every interface that is up, has an IPv4 address and is loopback or
  // multicast-capable (a join that fails is skipped), then delivers datagrams one at a time
  // until Stop. Returns an error when it cannot start ("no multicast interface found", or the
  // system's socket error), and no error once stopped. Call at most once.
  base::Status Listen(const ListenOptions& opts, const DatagramFn& on_datagram);

  // Makes Listen close its socket and return at once; a Listen that has not begun yet returns
  // as soon as it starts. Idempotent.
  void Stop() EXCLUDES(mu_);

 private:
  base::Mutex mu_;
  bool stopped_ GUARDED_BY(mu_) = false;
  int wake_fd_ GUARDED_BY(mu_) = -1;  // the eventfd Listen polls, valid while it runs
};

}  // namespace corvane::receive
