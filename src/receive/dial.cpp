#include "receive/dial.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "base/cidr.h"
#include "base/quote.h"
#include "media/sender.h"
#include "receive/multicast.h"

namespace corvane::receive {
namespace {

using Clock = std::chrono::steady_clock;

struct AddrInfoDeleter {
  void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};
using AddrList = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// What poll saw while waiting for `fd`.
enum class Wake { kReady, kTimeout, kCanceled, kFailed };

int MsUntil(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, INT32_MAX));
}

// Unused by the sanitizer build that resolves on the caller's thread.
[[maybe_unused]] Wake WaitFor(int fd, short events, int cancel_fd, Clock::time_point deadline) {
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {cancel_fd, POLLIN, 0}};
    int n = poll(p, cancel_fd >= 0 ? 2 : 1, MsUntil(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Wake::kFailed;
    }
    if (cancel_fd >= 0 && p[1].revents != 0) return Wake::kCanceled;
    if (p[0].revents != 0) return Wake::kReady;
    if (Clock::now() >= deadline) return Wake::kTimeout;
  }
}

// One asynchronous lookup. glibc runs it on a thread of its own and, when it finishes, calls
// notify on yet another; a lookup we stop waiting for may still finish later. So the record is
// shared by the waiter and the notification and freed by whichever lets go last.
struct Lookup {
  std::string host, service;
  addrinfo hints{};
  gaicb cb{};
  base::UniqueFd done{eventfd(0, EFD_CLOEXEC)};
  std::atomic<int> refs{2};

  ~Lookup() {
    if (cb.ar_result != nullptr) freeaddrinfo(cb.ar_result);
  }
  void Release() {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  static void Notify(sigval v) {
    auto* l = static_cast<Lookup*>(v.sival_ptr);
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(l->done.get(), &one, sizeof one);
    l->Release();
  }
};

// Resolves host. Literal addresses are answered at once without the resolver.
base::Result<AddrList> Resolve(const std::string& host, const std::string& service, int cancel_fd,
                               Clock::time_point deadline, const std::string& what) {
  const std::string prefix = what + ": ";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &res) == 0) return AddrList(res);

#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer cannot see the helper threads glibc starts for getaddrinfo_a and crashes in
  // them; sanitizer builds resolve on the caller's thread, bounded only by the resolver's own
  // timeouts.
  (void)cancel_fd, (void)deadline;
  hints.ai_flags = AI_NUMERICSERV;
  if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0) {
    return base::Error(prefix + "lookup " + base::Escape(host) + ": " + gai_strerror(rc));
  }
  return AddrList(res);
#else
  auto* l = new Lookup;
  l->host = host;
  l->service = service;
  l->hints.ai_family = AF_UNSPEC;
  l->hints.ai_socktype = SOCK_STREAM;
  l->hints.ai_flags = AI_NUMERICSERV;
  l->cb.ar_name = l->host.c_str();
  l->cb.ar_service = l->service.c_str();
  l->cb.ar_request = &l->hints;
  sigevent sev{};
  sev.sigev_notify = SIGEV_THREAD;
  sev.sigev_notify_function = &Lookup::Notify;
  sev.sigev_value.sival_ptr = l;
  gaicb* list[1] = {&l->cb};
  if (!l->done.valid()) {
    int e = errno;
    delete l;
    return base::Error::Sys(e, what);
  }
  if (int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, &sev); rc != 0) {
    delete l;
    return base::Error(prefix + "lookup " + base::Escape(host) + ": " + gai_strerror(rc));
  }

  Wake w = WaitFor(l->done.get(), POLLIN, cancel_fd, deadline);
  if (w != Wake::kReady) {
    // A request glibc had not started yet is dropped without a notification.
    if (gai_cancel(&l->cb) == EAI_CANCELED) l->Release();
    l->Release();
    return base::Error(
        w == Wake::kCanceled ? base::ErrorCode::kCanceled : base::ErrorCode::kTimedOut,
        prefix + (w == Wake::kCanceled ? "canceled" : "i/o timeout"));
  }
  int rc = gai_error(&l->cb);
  AddrList out(rc == 0 ? std::exchange(l->cb.ar_result, nullptr) : nullptr);
  l->Release();
  if (rc != 0)
    return base::Error(prefix + "lookup " + base::Escape(host) + ": " + gai_strerror(rc));
  return out;
#endif
}

// One connection attempt in flight.
struct Attempt {
  base::UniqueFd fd;
};

// Starts a non-blocking connect to `to`. Gives the socket when the attempt is pending or has
// already succeeded (*done then says which), or the error that ended it at once.
base::Result<base::UniqueFd> StartConnect(const Endpoint& to, const std::string& what, bool* done) {
  const auto* sa = reinterpret_cast<const sockaddr*>(&to.addr);
  base::UniqueFd fd(socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return base::Error::Sys(errno, what);
  if (connect(fd.get(), sa, to.len) == 0) {
    *done = true;
    return fd;
  }
  if (errno != EINPROGRESS) return base::Error::Sys(errno, what);
  *done = false;
  return fd;
}

base::Result<base::UniqueFd> Finish(base::UniqueFd fd, const std::string& what) {
  int flags = fcntl(fd.get(), F_GETFL);
  if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return base::Error::Sys(errno, what);
  }
  return fd;
}

}  // namespace

std::vector<Endpoint> InterleaveFamilies(std::vector<Endpoint> addrs) {
  if (addrs.empty()) return addrs;
  const int first = reinterpret_cast<const sockaddr*>(&addrs[0].addr)->sa_family;
  std::vector<Endpoint> same, other;
  for (Endpoint& e : addrs) {
    (reinterpret_cast<const sockaddr*>(&e.addr)->sa_family == first ? same : other)
        .push_back(std::move(e));
  }
  std::vector<Endpoint> out;
  out.reserve(addrs.size());
  for (size_t i = 0; i < same.size() || i < other.size(); ++i) {
    if (i < same.size()) out.push_back(std::move(same[i]));
    if (i < other.size()) out.push_back(std::move(other[i]));
  }
  return out;
}

base::Result<base::UniqueFd> ConnectFirst(const std::vector<Endpoint>& order,
                                          std::chrono::steady_clock::time_point deadline,
                                          int cancel_fd, const std::string& what,
                                          std::chrono::milliseconds attempt_delay) {
  const std::string prefix = what + ": ";
  base::Error last(prefix + "no address");
  std::vector<Attempt> pending;
  size_t next = 0;
  Clock::time_point next_start = Clock::now();

  for (;;) {
    // Start the next attempt when its delay is up, or at once when nothing is pending (the
    // previous one failed): a dead address costs the delay, never the whole limit.
    while (next < order.size() && (pending.empty() || Clock::now() >= next_start)) {
      bool done = false;
      base::Result<base::UniqueFd> fd = StartConnect(order[next], what, &done);
      ++next;
      if (!fd.ok()) {
        last = fd.error();
        continue;
      }
      if (done) return Finish(std::move(fd.value()), what);
      pending.push_back(Attempt{std::move(fd.value())});
      next_start = Clock::now() + attempt_delay;
    }
    if (pending.empty()) return last;

    const Clock::time_point wake_at =
        next < order.size() ? std::min(deadline, next_start) : deadline;
    std::vector<pollfd> fds;
    fds.reserve(pending.size() + 1);
    for (const Attempt& a : pending) fds.push_back({a.fd.get(), POLLOUT, 0});
    if (cancel_fd >= 0) fds.push_back({cancel_fd, POLLIN, 0});
    int n = poll(fds.data(), fds.size(), MsUntil(wake_at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::Sys(errno, what);
    }
    if (cancel_fd >= 0 && fds.back().revents != 0)
      return base::Error(base::ErrorCode::kCanceled, prefix + "canceled");

    // Settled attempts, in the order they were started; the first that connected wins and the
    // others are closed with `pending`.
    std::vector<Attempt> still;
    for (size_t i = 0; i < pending.size(); ++i) {
      if (fds[i].revents == 0) {
        still.push_back(std::move(pending[i]));
        continue;
      }
      int err = 0;
      socklen_t len = sizeof err;
      if (getsockopt(pending[i].fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err == 0) return Finish(std::move(pending[i].fd), what);
      last = base::Error::Sys(err, what);
    }
    pending = std::move(still);
    if (Clock::now() >= deadline) {
      return base::Error(base::ErrorCode::kTimedOut, prefix + "i/o timeout");
    }
  }
}

base::Result<base::UniqueFd> DialTcp(const std::string& host, int64_t port,
                                     std::chrono::milliseconds limit, int cancel_fd,
                                     bool not_this_host) {
  const Clock::time_point deadline = Clock::now() + limit;
  // The host may come from an announcement, and this text ends up in log lines.
  const std::string what = "dial tcp " + media::JoinHostPort(base::Escape(host), port);
  if (port < 0 || port > 65535) return base::Error(what + ": invalid port");

  base::Result<AddrList> addrs = Resolve(host, std::to_string(port), cancel_fd, deadline, what);
  if (!addrs.ok()) return addrs.error();

  std::vector<Endpoint> order;
  for (addrinfo* ai = addrs->get(); ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    if (not_this_host && base::IsThisHostOnly(AddressText(ai->ai_addr))) continue;
    Endpoint e;
    std::memcpy(&e.addr, ai->ai_addr, ai->ai_addrlen);
    e.len = ai->ai_addrlen;
    order.push_back(e);
  }
  if (not_this_host && order.empty()) {
    return base::Error(base::ErrorCode::kInvalidArgument, what + ": resolves only to this host");
  }
  return ConnectFirst(InterleaveFamilies(std::move(order)), deadline, cancel_fd, what);
}

void SetKeepAlive(int fd, const KeepAlive& k) {
  int on = 1;
  int idle = static_cast<int>(k.idle.count());
  int intvl = static_cast<int>(k.interval.count());
  int cnt = k.count;
  unsigned user = static_cast<unsigned>(k.user_timeout.count());
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user, sizeof user);
}

}  // namespace corvane::receive
