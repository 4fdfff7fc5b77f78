// Dialling a sender with several addresses, inside a private network namespace (root): one
// IPv6 address whose packets vanish (a static neighbour entry for a host that is not there,
// like a broken IPv6 route at home) and one IPv4 address with a listener. Everything sent stays
// in the namespace, which goes away with the test's thread.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <functional>
#include <thread>

#include "receive/dial.h"
#include "support/netns.h"

namespace corvane::receive {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testing::InFreshNetns;
using testing::Sh;

// 2001:db8::2 is reachable on paper (a route and a permanent neighbour entry) but nobody owns
// it: a SYN sent there is never answered, so a connect to it stays pending.
void AddDroppingIPv6() {
  ASSERT_EQ(Sh("ip link add hx0 type veth peer name hx1"), 0);
  ASSERT_EQ(Sh("ip link set hx0 up && ip link set hx1 up"), 0);
  ASSERT_EQ(Sh("ip addr add 2001:db8::1/64 dev hx0 nodad"), 0);
  ASSERT_EQ(Sh("ip -6 neigh add 2001:db8::2 lladdr 02:00:00:00:00:02 dev hx0 nud permanent"), 0);
}

Endpoint MakeEndpoint(int family, const char* text, uint16_t port) {
  Endpoint e;
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&e.addr);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, text, &a->sin6_addr);
    e.len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&e.addr);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, text, &a->sin_addr);
    e.len = sizeof *a;
  }
  return e;
}

// A listener on 127.0.0.1; gives its port.
base::UniqueFd ListenLoopback(uint16_t* port) {
  base::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd.get(), 4) != 0 ||
      getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ADD_FAILURE() << "listen: " << std::strerror(errno);
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// The peer address of a connected socket, as text.
std::string PeerOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

// The dropping address comes first, as a resolver preferring IPv6 would give it: the IPv4
// address is tried after the attempt delay and wins, well inside the 5-second limit, and the
// socket handed back is connected to it.
TEST(DialNetns, DeadFirstAddressCostsOnlyTheAttemptDelay) {
  InFreshNetns([] {
    AddDroppingIPv6();
    uint16_t port = 0;
    base::UniqueFd lst = ListenLoopback(&port);
    const std::vector<Endpoint> order = {MakeEndpoint(AF_INET6, "2001:db8::2", port),
                                         MakeEndpoint(AF_INET, "127.0.0.1", port)};
    const auto t0 = Clock::now();
    auto fd = ConnectFirst(order, t0 + 5s, -1, "dial tcp test");
    const auto took = Clock::now() - t0;
    ASSERT_TRUE(fd.ok()) << fd.error().text();
    EXPECT_EQ(PeerOf(fd->get()), "127.0.0.1");
    EXPECT_GE(took, kConnectionAttemptDelay - 10ms);
    EXPECT_LT(took, 2s);
  });
}

// Only the dropping address: the limit still holds, and the error says so.
TEST(DialNetns, OnlyADeadAddressTimesOutAtTheLimit) {
  InFreshNetns([] {
    AddDroppingIPv6();
    const std::vector<Endpoint> order = {MakeEndpoint(AF_INET6, "2001:db8::2", 9756)};
    const auto t0 = Clock::now();
    auto fd = ConnectFirst(order, t0 + 700ms, -1, "dial tcp [2001:db8::2]:9756");
    const auto took = Clock::now() - t0;
    ASSERT_FALSE(fd.ok());
    EXPECT_EQ(fd.error().text(), "dial tcp [2001:db8::2]:9756: i/o timeout");
    EXPECT_GE(took, 690ms);
    EXPECT_LT(took, 2s);
  });
}

// A refused address fails at once and the next is started without waiting for the delay.
TEST(DialNetns, RefusedAddressMovesOnAtOnce) {
  InFreshNetns([] {
    uint16_t port = 0;
    base::UniqueFd lst = ListenLoopback(&port);
    const std::vector<Endpoint> order = {MakeEndpoint(AF_INET6, "::1", port),  // nothing listens
                                         MakeEndpoint(AF_INET, "127.0.0.1", port)};
    const auto t0 = Clock::now();
    auto fd = ConnectFirst(order, t0 + 5s, -1, "dial tcp test", 2s);
    ASSERT_TRUE(fd.ok()) << fd.error().text();
    EXPECT_LT(Clock::now() - t0, 1s);
    EXPECT_EQ(PeerOf(fd->get()), "127.0.0.1");
  });
}

TEST(Dial, InterleaveFamiliesAlternatesStartingWithTheFirst) {
  std::vector<Endpoint> in = {
      MakeEndpoint(AF_INET6, "2001:db8::1", 1), MakeEndpoint(AF_INET6, "2001:db8::2", 1),
      MakeEndpoint(AF_INET6, "2001:db8::3", 1), MakeEndpoint(AF_INET, "10.0.0.1", 1),
      MakeEndpoint(AF_INET, "10.0.0.2", 1)};
  std::vector<Endpoint> out = InterleaveFamilies(in);
  ASSERT_EQ(out.size(), 5u);
  std::vector<int> fam;
  for (const Endpoint& e : out)
    fam.push_back(reinterpret_cast<const sockaddr*>(&e.addr)->sa_family);
  EXPECT_EQ(fam, (std::vector<int>{AF_INET6, AF_INET, AF_INET6, AF_INET, AF_INET6}));
  EXPECT_EQ(std::memcmp(&out[2].addr, &in[1].addr, sizeof(sockaddr_in6)), 0);  // order kept
}

}  // namespace
}  // namespace corvane::receive
