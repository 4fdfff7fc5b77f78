// Tests that need a private network namespace (root): a peer that vanishes without closing,
// and the sender's multicast announcements. Each test runs on a thread of its own that first
// moves into a new namespace; every socket, thread and process it starts lives there, so
// nothing reaches the machine's real interfaces, and the namespace goes when the thread ends.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <functional>
#include <thread>

#include "receive/receiver.h"
#include "receive/receiver_send_process.h"
#include "support/log_capture.h"
#include "support/netns.h"

namespace corvane::receive {

using media::AudioFrame;
using media::Sender;
using media::VideoFrame;
namespace {

using Clock = std::chrono::steady_clock;

using testing::InFreshNetns;
using testing::Sh;

// The sender's host goes away without a FIN: its address disappears while the connection is
// idle. Only keepalive probes can notice; with short timers the read fails and the receiver
// dials again, and connects once the host is back.
TEST(ReceiverNetns, HalfOpenConnectionIsDetectedAndRedialled) {
  InFreshNetns([] {
    ASSERT_EQ(Sh("ip addr add 10.211.0.1/32 dev lo"), 0);
    base::UniqueFd lst(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "10.211.0.1", &a.sin_addr);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(lst.get(), reinterpret_cast<sockaddr*>(&a), len), 0);
    ASSERT_EQ(listen(lst.get(), 4), 0);
    ASSERT_EQ(getsockname(lst.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);

    testing::LogCapture logs;
    ReceiverOptions o;
    o.retry_delay = 200ms;
    o.dial_limit = 1s;
    o.keep_alive = KeepAlive{1s, 1s, 2, 2000ms};
    Receiver r(Sender{"Far", "10.211.0.1", ntohs(a.sin_port), false, "", {}, "", "", false}, o);
    std::mutex mu;
    std::vector<std::string> errs;
    r.SetOnDisconnect([&](const base::Error& e) {
      std::lock_guard lock(mu);
      errs.push_back(e.text());
    });
    r.Start();
    // The peer accepts and then neither reads, writes nor closes.
    pollfd p{lst.get(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 20000), 1);
    base::UniqueFd peer(accept(lst.get(), nullptr, nullptr));
    ASSERT_TRUE(logs.WaitFor("receive: connected to Far", 20s));

    ASSERT_EQ(Sh("ip addr del 10.211.0.1/32 dev lo"), 0);
    auto t0 = Clock::now();
    ASSERT_TRUE(logs.WaitFor("receive: disconnected from Far", 30s));
    EXPECT_LT(Clock::now() - t0, 20s);
    {
      std::lock_guard lock(mu);
      ASSERT_FALSE(errs.empty());
      EXPECT_NE(errs[0], "EOF");  // a timeout of our own, not an end sent by the peer
    }
    ASSERT_EQ(Sh("ip addr add 10.211.0.1/32 dev lo"), 0);
    EXPECT_TRUE(logs.WaitFor("receive: connected to Far", 30s, 2));
    r.Close();
  });
}

// An IPv6 literal is dialled in brackets; in an empty namespace nothing routes there, so the
// attempt fails at once with the system's text.
TEST(ReceiverNetns, IPv6LiteralDialsInBrackets) {
  InFreshNetns([] {
    testing::LogCapture logs;
    ReceiverOptions o;
    o.retry_delay = 1h;
    o.dial_limit = 2s;
    Receiver r(Sender{"Studio", "2001:db8::5", 9756, false, "", {}, "", "", false}, o);
    r.Start();
    ASSERT_TRUE(logs.WaitFor("receive: disconnected", 20s));
    r.Close();
    EXPECT_EQ(logs.Count("receive: disconnected from Studio ([2001:db8::5]:9756): dial tcp "
                         "[2001:db8::5]:9756: Network is unreachable (reconnecting)"),
              1u)
        << logs.Lines()[0];
  });
}

// Receives announcements on 239.255.255.250:9999 through lo.
class AnnounceListener {
 public:
  AnnounceListener() {
    fd_.Reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    int on = 1;
    setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(9999);
    ok_ = bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ip_mreq m{};
    inet_pton(AF_INET, "239.255.255.250", &m.imr_multiaddr);
    m.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ok_ && setsockopt(fd_.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0;
  }
  bool ok() const { return ok_; }

  // One datagram's body and source address, or nothing within the timeout.
  std::optional<std::pair<std::string, std::string>> Next(int timeout_ms = 20000) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return std::nullopt;
    char buf[65536];
    sockaddr_in src{};
    socklen_t len = sizeof src;
    ssize_t n = recvfrom(fd_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&src), &len);
    if (n < 0) return std::nullopt;
    char host[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &src.sin_addr, host, sizeof host);
    return std::make_pair(std::string(buf, static_cast<size_t>(n)), std::string(host));
  }

 private:
  base::UniqueFd fd_;
  bool ok_ = false;
};

TEST(ReceiverNetns, SenderAnnouncesItself) {
  InFreshNetns([] {
    AnnounceListener l;
    ASSERT_TRUE(l.ok());
    {
      SendProcess p({"--size", "64x48", "--announce", "Studio", "--announce-interval", "100ms"});
      ASSERT_GT(p.port(), 0) << p.Log();
      for (int i = 0; i < 2; ++i) {  // repeated
        auto d = l.Next();
        ASSERT_TRUE(d);
        EXPECT_EQ(d->first, "{\"Name\":\"Studio\",\"Port\":" + std::to_string(p.port()) +
                                ",\"AudioAndVideo\":false,\"Version\":\"1.0\"}");
        EXPECT_EQ(d->second, "127.0.0.1");
      }
    }
    {
      SendProcess p({"--size", "64x48", "--audio-format", "2", "--announce", "Two",
                     "--announce-address", "10.0.0.5", "--announce-interval", "100ms"});
      ASSERT_GT(p.port(), 0) << p.Log();
      std::optional<std::pair<std::string, std::string>> d;
      // Skip any datagram still in flight from the first sender.
      do d = l.Next();
      while (d && d->first.find("\"Two\"") == std::string::npos);
      ASSERT_TRUE(d);
      EXPECT_EQ(d->first,
                "{\"Name\":\"Two\",\"Port\":" + std::to_string(p.port()) +
                    ",\"AudioAndVideo\":true,\"Version\":\"1.0\",\"Address\":\"10.0.0.5\"}");
    }
    {
      SendProcess p({"--no-video", "--announce-body", "hi", "--announce-interval", "100ms"});
      ASSERT_GT(p.port(), 0) << p.Log();
      std::optional<std::pair<std::string, std::string>> d;
      do d = l.Next();
      while (d && d->first != "hi");
      ASSERT_TRUE(d);
    }
    {
      // Without --announce nothing is sent.
      SendProcess p({"--size", "64x48"});
      ASSERT_GT(p.port(), 0) << p.Log();
      while (l.Next(0)) {
      }
      EXPECT_FALSE(l.Next(1500));
    }
  });
}

}  // namespace
}  // namespace corvane::receive
