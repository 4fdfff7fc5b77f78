/*
 * Receives multicast datagrams on a UDP socket and passes each to a callback on the calling thread
 * until a stop is requested. Listen publishes an eventfd in wake_fd_, scans the interfaces, binds
 * and joins the group, then polls the socket and the eventfd together. Stop sets stopped_ and
 * writes the eventfd under the same mutex that Listen publishes it under, so a stop during set-up
 * is not lost. The scan runs once per Listen and also gives the addresses that mark a datagram as
 * this host's own.
 */
#include "receive/multicast.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>
#include <vector>

#include "base/fd.h"
#include "base/quote.h"

namespace corvane::receive {
namespace {

// The largest IPv4 datagram is 65535 bytes including headers, so this takes any payload whole.
constexpr size_t kMaxDatagram = 65536;

struct HostInterfaces {
  std::vector<unsigned> joinable;  // interface indexes to join the group on
  std::set<std::string> own;       // this host's addresses as text
};

base::Result<HostInterfaces> ScanInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return base::Error::Sys(errno, "getifaddrs");
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, freeifaddrs);

  HostInterfaces h;
  h.own = {"127.0.0.1", "::1"};
  for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr) continue;
    int family = ifa->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    // Recorded before the filters below, so own also holds IPv6 addresses and those of interfaces
    // that are not joined.
    h.own.insert(AddressText(ifa->ifa_addr));
    if (family != AF_INET) continue;
    unsigned flags = ifa->ifa_flags;
    // Linux's loopback interface normally lacks IFF_MULTICAST, hence its own flag is accepted too.
    if (!(flags & IFF_UP) || !(flags & (IFF_LOOPBACK | IFF_MULTICAST))) continue;
    // Zero means the name no longer exists: the interface went away after the list was made.
    unsigned index = if_nametoindex(ifa->ifa_name);
    if (index == 0) continue;
    // An interface with several IPv4 addresses is listed once per address; join it once.
    if (std::find(h.joinable.begin(), h.joinable.end(), index) == h.joinable.end()) {
      h.joinable.push_back(index);
    }
  }
  return h;
}

}  // namespace

std::string AddressText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else if (sa->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

base::Status MulticastListener::Listen(const ListenOptions& opts, const DatagramFn& on_datagram) {
  // Non-blocking, so that the write in Stop cannot block while it holds mu_.
  base::UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return base::Error::Sys(errno, "eventfd");
  {
    base::MutexLock lock(&mu_);
    // Testing stopped_ and publishing the descriptor under one lock leaves no gap: a Stop either
    // came earlier and is seen here, or comes later and finds wake_fd_ set.
    if (stopped_) return base::Ok();
    wake_fd_ = wake.get();
  }
  // Stop writes to wake_fd_ under mu_, so it is withdrawn there before `wake` closes it.
  struct Withdraw {
    MulticastListener* l;
    // Runs on every return below, ahead of `wake`'s destructor because `withdraw` is declared
    // later.
    ~Withdraw() {
      base::MutexLock lock(&l->mu_);
      l->wake_fd_ = -1;
    }
  } withdraw{this};

  in_addr group{};
  if (inet_pton(AF_INET, opts.group.c_str(), &group) != 1 || !IN_MULTICAST(ntohl(group.s_addr))) {
    return base::Error(base::ErrorCode::kInvalidArgument,
                       "receive: invalid multicast group " + base::Quote(opts.group));
  }

  auto host = ScanInterfaces();
  if (!host.ok()) return host.error();
  if (host->joinable.empty())
    return base::Error(base::ErrorCode::kNotFound, "no multicast interface found");

  // Non-blocking because poll can report a datagram that the kernel then discards, as for a bad
  // checksum; a blocking recvfrom would then wait where the eventfd cannot wake it.
  base::UniqueFd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock.valid()) return base::Error::Sys(errno, "socket");
  int on = 1;
  if (setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return base::Error::Sys(errno, "setsockopt SO_REUSEADDR");
  }
  if (setsockopt(sock.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
    return base::Error::Sys(errno, "setsockopt SO_REUSEPORT");
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = htons(opts.port);
  if (bind(sock.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    return base::Error::Sys(errno, "bind 0.0.0.0:" + std::to_string(opts.port));
  }
  for (unsigned index : host->joinable) {
    ip_mreqn req{};
    req.imr_multiaddr = group;
    req.imr_ifindex = static_cast<int>(index);
    // Failing on one interface (no multicast route, address gone meanwhile) must not keep
    // the others from working.
    (void)setsockopt(sock.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req);
  }

  std::vector<char> buf(kMaxDatagram);
  pollfd fds[2] = {{sock.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return base::Error::Sys(errno, "poll");
    }
    // Tested before the socket, so a steady flow of datagrams cannot put off a stop.
    if (fds[1].revents != 0) return base::Ok();
    // Events other than POLLIN go on as well, so that recvfrom collects a pending socket error.
    if (fds[0].revents == 0) continue;

    sockaddr_in src{};
    socklen_t src_len = sizeof src;
    ssize_t n = recvfrom(sock.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&src),
                         &src_len);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return base::Error::Sys(errno, "recvfrom");
    }
    std::string src_host = AddressText(reinterpret_cast<const sockaddr*>(&src));
    const bool own = host->own.contains(src_host) || (ntohl(src.sin_addr.s_addr) >> 24) == 127;
    if (!opts.allow_self && own) continue;
    on_datagram(src_host, std::string_view(buf.data(), static_cast<size_t>(n)), own);
  }
}

// While no Listen is running, only the flag is set. It is not cleared again, so a later Listen
// returns at once without an error.
void MulticastListener::Stop() {
  base::MutexLock lock(&mu_);
  stopped_ = true;
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    // An eventfd write fails only when the counter would overflow, which leaves it readable.
    (void)!write(wake_fd_, &one, sizeof one);
  }
}

}  // namespace corvane::receive
