// TCP dialling for the receiver: resolves a host (IPv4 or IPv6, whichever it resolves to) and
// connects, under one time limit for both steps, and gives up at once when a cancel descriptor
// becomes readable. A name with several addresses is dialled by racing them (Happy Eyeballs):
// the next attempt starts when the previous one has been pending for a short delay or has
// failed, and the first to connect wins, so one silently dropping address (a broken IPv6
// route) costs that delay rather than the whole limit. Runs on the caller's thread (the receiver
// task); the caller owns the socket returned, which is blocking again.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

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
  std::chrono::milliseconds user_timeout{10000};
};

// Connects to host:port. Errors read "dial tcp HOST:PORT: <reason>", the reason being the
// system's text ("Connection refused"), "lookup HOST: <resolver text>", "i/o timeout" when
// `limit` passed, or "canceled" when cancel_fd became readable (cancel_fd < 0: no cancel).
// With not_this_host, the addresses the host resolves to that reach only this host (loopback,
// unspecified) are left out before any connect, and a host that resolves to nothing else fails
// with "dial tcp HOST:PORT: resolves only to this host" (kInvalidArgument): for a host another
// machine announced, which must not point the viewer at services listening on its loopback.
base::Result<base::UniqueFd> DialTcp(const std::string& host, int64_t port,
                                     std::chrono::milliseconds limit, int cancel_fd,
                                     bool not_this_host = false);

// How long an attempt may stay pending before the next address is tried as well.
inline constexpr std::chrono::milliseconds kConnectionAttemptDelay{250};

// One resolved address to connect to.
struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// Reorders addresses so that the families alternate, starting with the family of the first
// (the resolver's preference): a dead family is then never tried twice in a row.
std::vector<Endpoint> InterleaveFamilies(std::vector<Endpoint> addrs);

// Connects to the first of `order` that accepts, starting the attempts in that order, each one
// `attempt_delay` after the previous (at once when the previous failed). The losers are closed.
// Errors as DialTcp's, `what` being their "dial tcp HOST:PORT" prefix; when every attempt
// failed, the last failure.
base::Result<base::UniqueFd> ConnectFirst(
    const std::vector<Endpoint>& order, std::chrono::steady_clock::time_point deadline,
    int cancel_fd, const std::string& what,
    std::chrono::milliseconds attempt_delay = kConnectionAttemptDelay);

// Applies k to a connected TCP socket. Best effort: a socket that refuses an option keeps
// working without it.
void SetKeepAlive(int fd, const KeepAlive& k);

}  // namespace corvane::receive
