// TCP dialling for the receiver: resolves a host (IPv4 or IPv6, whichever it resolves to) and
// connects, under one time limit for both steps, and gives up at once when a cancel descriptor
// becomes readable. Runs on the caller's thread (the receiver task); the caller owns the socket
// returned, which is blocking again.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/fd.h"
#include "base/result.h"

namespace corvane::receive {

// TCP keepalive and user timeout, so that a connection to a sender that vanished without a FIN
// (power loss, cable pulled, a NAT that forgot us) fails within seconds instead of hours. The
// receiver never writes, so without these a silent peer would block the read forever.
struct KeepAlive {
  std::chrono::seconds idle{5};
  std::chrono::seconds interval{1};
  int count = 3;
  std::chrono::milliseconds userTimeout{10000};
};

// Connects to host:port. Errors read "dial tcp HOST:PORT: <reason>", the reason being the
// system's text ("Connection refused"), "lookup HOST: <resolver text>", "i/o timeout" when
// `limit` passed, or "canceled" when cancelFd became readable (cancelFd < 0: no cancel).
base::Result<base::UniqueFd> DialTCP(const std::string& host, int64_t port,
                                     std::chrono::milliseconds limit, int cancelFd);

// Applies k to a connected TCP socket. Best effort: a socket that refuses an option keeps
// working without it.
void SetKeepAlive(int fd, const KeepAlive& k);

}  // namespace corvane::receive
