// The receiver against real TCP servers on loopback run by the test.
#include "receive/receiver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "base/signal.h"
#include "protocol/packet.h"
#include "receive/disconnects.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/loopback_server.h"
#include "support/packets.h"

namespace corvane::receive {

using media::AudioFrame;
using media::Sender;
using media::VideoFrame;
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

using testing::FillerAudioPacket;
using testing::FillerVideoPacket;
using testing::LoopbackServer;
using testing::SendAll;

// Holds a connection open, reading nothing from it, until the far end closes it or the server
// stops; then the server takes the next connection.
void HoldOpen(int c, std::stop_token st) {
  base::UniqueFd wake(eventfd(0, EFD_CLOEXEC));
  std::stop_callback cb(st, [&wake] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wake.get(), &one, sizeof one);
  });
  pollfd p[2] = {{c, POLLIN, 0}, {wake.get(), POLLIN, 0}};
  char buf[256];
  while (poll(p, 2, -1) > 0 && p[1].revents == 0) {
    if (read(c, buf, sizeof buf) <= 0) return;
  }
}

Sender SenderAt(const std::string& addr, int port) {
  Sender s;
  s.name = "Studio";
  s.address = addr;
  s.port = port;
  return s;
}

TEST(Receiver, AcceptAndCloseReconnectsEveryTwoSeconds) {
  LoopbackServer srv;
  ASSERT_TRUE(srv.ok());
  srv.Serve([](base::UniqueFd) {});
  testing::LogCapture logs;
  Receiver r(SenderAt("127.0.0.1", srv.port()));
  Disconnects d;
  d.Attach(r);
  const std::string who = "Studio (127.0.0.1:" + std::to_string(srv.port()) + ")";
  r.Start();
  ASSERT_TRUE(d.WaitFor(1));
  auto first = Clock::now();
  ASSERT_TRUE(d.WaitFor(2));
  EXPECT_GE(Clock::now() - first, 1900ms);
  r.Close();
  EXPECT_EQ(d.Errors(), (std::vector<std::string>{"EOF", "EOF"}));
  EXPECT_EQ(logs.Count("receive: connected to " + who), 2u);
  // The second failure, 2 s after the first, is folded into a later line.
  EXPECT_EQ(logs.Count("receive: disconnected from " + who + ": EOF (reconnecting)"), 1u);
}

TEST(Receiver, RefusedDialIsReportedWithoutConnectedLine) {
  // Bound but not listening: connections to it are refused.
  base::UniqueFd hold(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(hold.get(), reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(getsockname(hold.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int port = ntohs(a.sin_port);

  testing::LogCapture logs;
  Receiver r(SenderAt("127.0.0.1", port), Fast());
  Disconnects d;
  d.Attach(r);
  r.Start();
  ASSERT_TRUE(d.WaitFor(2));
  r.Close();
  const std::string want = "dial tcp 127.0.0.1:" + std::to_string(port) + ": Connection refused";
  EXPECT_EQ(d.Errors()[0], want);
  EXPECT_EQ(logs.Count("receive: connected to"), 0u);
  // Once: the redials that fail the same way soon after are folded into a later line.
  EXPECT_EQ(logs.Count("receive: disconnected from Studio (127.0.0.1:" + std::to_string(port) +
                       "): " + want + " (reconnecting)"),
            1u);
}

TEST(Receiver, StalledConsumerKeepsTheFirstFramesAndReadingGoesOn) {
  LoopbackServer srv;
  ASSERT_TRUE(srv.ok());
  srv.Serve([](base::UniqueFd c) {
    for (uint64_t i = 0; i < 40; ++i) {
      if (!SendAll(c.get(), FillerVideoPacket(i, 3000)) ||
          !SendAll(c.get(), FillerAudioPacket(i, 1920)) ||
          !SendAll(c.get(), FillerAudioPacket(100 + i, 1920))) {
        return;
      }
    }
  });
  media::Statistics stats;
  ReceiverOptions o;
  o.retry_delay = 1h;
  o.stats = &stats;
  Receiver r(SenderAt("127.0.0.1", srv.port()), o);
  Disconnects d;
  d.Attach(r);
  r.Start();
  // The server closes after its last packet, so EOF means everything was read.
  ASSERT_TRUE(d.WaitFor(1));
  EXPECT_EQ(d.Errors()[0], "EOF");
  EXPECT_EQ(r.video().Size(), 4u);
  EXPECT_EQ(r.audio().Size(), 16u);
  // Every packet read is counted, queued or not.
  EXPECT_EQ(stats.receive.video_frames.Load(), 40u);
  EXPECT_EQ(stats.receive.video_bytes.Load(), 40u * 3000);
  EXPECT_EQ(stats.receive.dropped_queue_full.Load(), 36u);
  EXPECT_EQ(stats.receive.audio_blocks.Load(), 80u);
  EXPECT_EQ(stats.receive.audio_bytes.Load(), 80u * 1920);
  for (uint64_t i = 0; i < 4; ++i) {
    std::optional<VideoFrame> v = r.video().TryTake();
    ASSERT_TRUE(v);
    EXPECT_EQ(v->timestamp, i);
    EXPECT_EQ(v->jpeg.size(), 3000u);
  }
  for (uint64_t i = 0; i < 8; ++i) {
    std::optional<AudioFrame> a = r.audio().TryTake();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->timestamp, i);
    EXPECT_EQ(a->format, protocol::kAudioFormatS16);
    EXPECT_EQ(a->sample_rate, 48000);
    EXPECT_EQ(a->speakers, 2);
    EXPECT_EQ(a->frames, 480);
    EXPECT_EQ(a->pcm.size(), 1920u);
    a = r.audio().TryTake();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->timestamp, 100 + i);
  }
  // Close during the long wait returns at once.
  auto t0 = Clock::now();
  r.Close();
  EXPECT_LT(Clock::now() - t0, 5s);
  EXPECT_EQ(srv.accepted(), 1);
}

// Both queues together hold no more payload bytes than the budget allows: a frame that would
// go past it is dropped even with room in its queue, the frames queued stay, reading goes on,
// and what the consumer takes makes room again.
TEST(Receiver, QueuedBytesStayWithinTheBudget) {
  LoopbackServer srv;
  ASSERT_TRUE(srv.ok());
  base::Signal more;
  srv.Serve([&](base::UniqueFd c) {
    // 3 x 300 KB video: the third would pass 800 KB. Then 200 KB of audio fits, 200 KB more not.
    for (uint64_t i = 0; i < 3; ++i) SendAll(c.get(), FillerVideoPacket(i, 300000));
    SendAll(c.get(), FillerAudioPacket(10, 100000));
    SendAll(c.get(), FillerAudioPacket(11, 100000));
    SendAll(c.get(), FillerAudioPacket(12, 100000));
    SendAll(c.get(), FillerVideoPacket(99, 0));  // weighs nothing: tells the test all came in
    more.Wait();
    SendAll(c.get(), FillerVideoPacket(3, 300000));
  });
  ReceiverOptions o;
  o.retry_delay = 1h;
  o.max_queued_bytes = 800000;
  Receiver r(SenderAt("127.0.0.1", srv.port()), o);
  Disconnects d;
  d.Attach(r);
  r.Start();
  // Nothing but the queues shows that the packets have been read.
  for (auto until = Clock::now() + 20s; r.video().Size() < 3 && Clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(r.video().Size(), 3u);
  EXPECT_EQ(r.audio().Size(), 2u);
  EXPECT_EQ(r.queued_bytes(), 800000u);
  EXPECT_EQ(r.video().TryTake()->timestamp, 0u);
  EXPECT_EQ(r.queued_bytes(), 500000u);
  more.Close();
  // The connection was never disturbed: the next frame fits again and is queued.
  ASSERT_TRUE(d.WaitFor(1));
  EXPECT_EQ(d.Errors()[0], "EOF");
  EXPECT_EQ(r.video().Size(), 3u);
  EXPECT_EQ(r.video().TryTake()->timestamp, 1u);
  EXPECT_EQ(r.video().TryTake()->timestamp, 99u);
  EXPECT_EQ(r.video().TryTake()->timestamp, 3u);
  EXPECT_EQ(r.audio().TryTake()->timestamp, 10u);
  EXPECT_EQ(r.audio().TryTake()->timestamp, 11u);
  EXPECT_EQ(r.queued_bytes(), 0u);
  r.Close();
}

TEST(Receiver, UnknownTagEndsTheConnectionAndTheNextStartsFresh) {
  std::atomic<int> n{0};
  LoopbackServer srv;
  ASSERT_TRUE(srv.ok());
  srv.Serve([&n](base::UniqueFd c) {
    if (n++ == 0) {
      Bytes b = FillerVideoPacket(1, 10);
      protocol::AppendFixedHeader(&b, protocol::Tag{'j', 'p', 'e', 'g'}, 2, 0);
      Bytes good = FillerVideoPacket(3, 10);
      b.insert(b.end(), good.begin(), good.end());
      SendAll(c.get(), b);
      return;
    }
    SendAll(c.get(), FillerVideoPacket(4, 10));
  });
  ReceiverOptions o = Fast();
  o.not_a_sender_backoff = o.not_a_sender_backoff_max = 1h;  // not one: it sent a packet first
  Receiver r(SenderAt("127.0.0.1", srv.port()), o);
  Disconnects d;
  d.Attach(r);
  r.Start();
  std::optional<VideoFrame> v = r.video().TakeFor(20s);
  std::optional<VideoFrame> w = r.video().TakeFor(20s);
  r.Close();
  ASSERT_TRUE(v && w);
  EXPECT_EQ(v->timestamp, 1u);
  EXPECT_EQ(w->timestamp, 4u);
  ASSERT_GE(d.Errors().size(), 1u);
  EXPECT_EQ(d.Errors()[0], "protocol: unknown packet type");
}

// Peers that hold the connection without giving a stream: each is dropped when its bound is
// up (not before), and dialled again.
TEST(Receiver, StalledPeersAreDroppedAndRedialled) {
  const struct {
    const char* what;
    std::function<void(int, std::stop_token)> serve;
    const char* error_starts;
  } cases[] = {
      // Like a web server too: nothing until a request has come, and none ever does.
      {"accepts and waits", HoldOpen, "protocol: no packet within 1s"},
      {"promises 1 GiB, then a byte a second",
       [](int c, std::stop_token st) {
         Bytes b;
         protocol::AppendVideoHeader(&b, 0, static_cast<int32_t>(protocol::kMaxPacketSize), {});
         SendAll(c, b);
         std::mutex m;
         std::condition_variable_any cv;
         std::unique_lock lock(m);
         while (SendAll(c, Bytes{0xFF}) && !cv.wait_for(lock, st, 1s, [] { return false; })) {
         }
       },
       "protocol: packet not complete within 1s (10"},
      {"stops writing inside a packet",
       [](int c, std::stop_token st) {
         SendAll(c, FillerVideoPacket(1, 100));
         Bytes half = FillerVideoPacket(2, 100000);
         half.resize(half.size() / 2);
         SendAll(c, half);
         HoldOpen(c, st);
       },
       "protocol: packet not complete within 1s (50052 of 100104 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::mutex mu;
    std::vector<Clock::time_point> accepted;
    LoopbackServer srv;
    ASSERT_TRUE(srv.ok());
    srv.Serve([&](base::UniqueFd fd, std::stop_token st) {
      {
        std::lock_guard lock(mu);
        accepted.push_back(Clock::now());
      }
      c.serve(fd.get(), st);
    });
    ReceiverOptions o = Fast();
    o.first_packet_limit = 1s;
    o.packet_limit = 1s;
    Receiver r(SenderAt("127.0.0.1", srv.port()), o);
    Disconnects d;
    d.Attach(r);
    r.Start();
    ASSERT_TRUE(d.WaitFor(1));
    const auto dropped = Clock::now();
    ASSERT_TRUE(testing::Eventually([&] { return srv.accepted() >= 2; }, 20s));
    r.Close();
    EXPECT_TRUE(d.Errors()[0].starts_with(c.error_starts)) << d.Errors()[0];
    std::lock_guard lock(mu);
    // Not before the bound; after it, as soon as a loaded machine lets the task run. The
    // receiver's clock starts when its connect completes, which on a loaded machine can be a few
    // milliseconds before the server's accept returns here.
    EXPECT_GE(dropped - accepted[0], 1s - 50ms);
    EXPECT_LT(accepted[1] - accepted[0], 1s + 100ms + 5s);
  }
}

// A sender that has sent whole packets may pause for far longer than the bounds: it stays.
TEST(Receiver, QuietSenderStaysConnected) {
  base::Signal resume;
  LoopbackServer srv;
  ASSERT_TRUE(srv.ok());
  srv.Serve([&](base::UniqueFd c, std::stop_token st) {
    SendAll(c.get(), FillerVideoPacket(1, 100));
    SendAll(c.get(), FillerAudioPacket(2, 100));
    resume.Wait();
    SendAll(c.get(), FillerVideoPacket(3, 100));
    testing::Hold(st);
  });
  ReceiverOptions o = Fast();
  o.first_packet_limit = 200ms;
  o.packet_limit = 200ms;
  Receiver r(SenderAt("127.0.0.1", srv.port()), o);
  Disconnects d;
  d.Attach(r);
  r.Start();
  ASSERT_TRUE(r.video().TakeFor(20s));
  ASSERT_TRUE(r.audio().TakeFor(20s));
  // Five times both bounds with nothing on the line.
  EXPECT_FALSE(d.WaitFor(1, 1s));
  resume.Close();
  std::optional<VideoFrame> v = r.video().TakeFor(20s);
  r.Close();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->timestamp, 3u);
  EXPECT_TRUE(d.Errors().empty());
  EXPECT_EQ(srv.accepted(), 1);
}

// A far end whose first bytes are no packet header is named once, in one line, and dialled
// again after a wait that doubles.
TEST(Receiver, FarEndThatIsNotASenderIsNamedOnceAndBackedOff) {
  const struct {
    const char* sends;
    const char* line;
  } cases[] = {
      {"SSH-2.0-x\r\n",
       R"(: not a sender, its first bytes were "SSH-2.0-x\r\n" (an SSH server); next dial in 200ms)"},
      {"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n",
       R"(: not a sender, its first bytes were "HTTP/1.1 400 Bad Request\r\nConten" (a web )"
       R"(server); next dial in 200ms)"},
      {"\x1b[2J\x07hi",
       R"(: not a sender, its first bytes were "\x1b[2J\ahi"; next dial in 200ms)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sends);
    std::mutex mu;
    std::vector<Clock::time_point> accepted;
    LoopbackServer srv;
    ASSERT_TRUE(srv.ok());
    srv.Serve([&](base::UniqueFd fd, std::stop_token st) {
      {
        std::lock_guard lock(mu);
        accepted.push_back(Clock::now());
      }
      std::string s = c.sends;
      SendAll(fd.get(), Bytes(s.begin(), s.end()));
      HoldOpen(fd.get(), st);
    });
    testing::LogCapture logs;
    ReceiverOptions o = Fast();
    o.not_a_sender_backoff = 200ms;
    o.not_a_sender_backoff_max = 800ms;
    Receiver r(SenderAt("127.0.0.1", srv.port()), o);
    Disconnects d;
    d.Attach(r);
    r.Start();
    ASSERT_TRUE(d.WaitFor(4));
    r.Close();
    const std::string who =
        "receive: disconnected from Studio (127.0.0.1:" + std::to_string(srv.port()) + ")";
    EXPECT_EQ(logs.Count(who + c.line), 1u);
    EXPECT_EQ(logs.Count(who + ": not a sender; next dial in 400ms"), 1u);
    EXPECT_EQ(logs.Count(who + ": not a sender; next dial in 800ms"), 2u);
    EXPECT_EQ(logs.Count("(reconnecting)"), 0u);
    EXPECT_EQ(d.Errors()[0], "receive: not a sender");
    EXPECT_EQ(logs.Count("its first bytes were"), 1u);
    std::lock_guard lock(mu);
    ASSERT_GE(accepted.size(), 4u);
    EXPECT_GE(accepted[1] - accepted[0], 200ms);
    EXPECT_GE(accepted[2] - accepted[1], 400ms);
    EXPECT_GE(accepted[3] - accepted[2], 800ms);
  }
}

TEST(Receiver, NotASenderBackoffGrowsToMoreThanAMinute) {
  const ReceiverOptions o;
  std::chrono::milliseconds at{0};
  int dials_in_30s = 1;
  for (int strikes = 1; strikes <= 10; ++strikes) {
    at += NotASenderBackoff(strikes, o);
    dials_in_30s += at < 30s;
  }
  EXPECT_LE(dials_in_30s, 3);
  EXPECT_GE(NotASenderBackoff(10, o), 60s);
  EXPECT_EQ(NotASenderBackoff(1000, o), o.not_a_sender_backoff_max);
}

TEST(Receiver, LooksLike) {
  EXPECT_EQ(LooksLike("SSH-2.0-OpenSSH_9.2\r\n"), "an SSH server");
  EXPECT_EQ(LooksLike("HTTP/1.0 200 OK"), "a web server");
  EXPECT_EQ(LooksLike("hello"), "");
}

TEST(Receiver, CloseWhileConnectedReportsNothing) {
  std::mutex mu;
  std::vector<base::UniqueFd> held;  // outlives the server thread that fills it
  LoopbackServer srv;
  ASSERT_TRUE(srv.ok());
  srv.Serve([&](base::UniqueFd c) {
    std::lock_guard lock(mu);
    held.push_back(std::move(c));
  });
  testing::LogCapture logs;
  Receiver r(SenderAt("127.0.0.1", srv.port()), Fast());
  Disconnects d;
  d.Attach(r);
  r.Start();
  ASSERT_TRUE(logs.WaitFor("receive: connected to", 20s));
  // Two at once, then one more: each returns once the task has ended.
  auto t0 = Clock::now();
  std::jthread other([&] { r.Close(); });
  r.Close();
  other.join();
  r.Close();
  EXPECT_LT(Clock::now() - t0, 5s);
  EXPECT_TRUE(d.Errors().empty());
  EXPECT_EQ(logs.Count("receive: disconnected"), 0u);
}

TEST(Receiver, CloseDuringTheWaitStopsDialling) {
  LoopbackServer srv;
  ASSERT_TRUE(srv.ok());
  srv.Serve([](base::UniqueFd) {});
  testing::LogCapture logs;
  ReceiverOptions o;
  o.retry_delay = 1h;
  Receiver r(SenderAt("127.0.0.1", srv.port()), o);
  Disconnects d;
  d.Attach(r);
  r.Start();
  ASSERT_TRUE(logs.WaitFor("receive: disconnected", 20s));
  auto t0 = Clock::now();
  r.Close();
  EXPECT_LT(Clock::now() - t0, 5s);
  EXPECT_EQ(d.Errors().size(), 1u);
  EXPECT_EQ(srv.accepted(), 1);
}

TEST(Receiver, ClosedBeforeStartNeverConnects) {
  LoopbackServer srv;
  ASSERT_TRUE(srv.ok());
  srv.Serve([](base::UniqueFd) {});
  {
    auto r = std::make_unique<Receiver>(SenderAt("127.0.0.1", srv.port()));
    r->Close();
    r->Start();  // the task sees the signal and ends at once
    r->Close();
  }
  auto r = std::make_unique<Receiver>(SenderAt("127.0.0.1", srv.port()));
  r.reset();  // destroying without Start is fine too
  EXPECT_EQ(srv.accepted(), 0);
}

// A listener that accepts nothing and whose accept queue is full: the kernel drops further
// SYNs, so a connect to it hangs until its own timeout.
struct HangingListener {
  LoopbackServer srv{AF_INET, 0};
  std::vector<base::UniqueFd> fillers;

  bool Fill() {
    for (int i = 0; i < 16; ++i) {
      base::UniqueFd c(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(srv.port()));
      connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
      pollfd p{c.get(), POLLOUT, 0};
      bool done = poll(&p, 1, 300) == 1;
      fillers.push_back(std::move(c));
      if (!done) return true;  // this one hangs: the queue is full
    }
    return false;
  }
};

// Counts sockets of ours in SYN-SENT towards port.
int SynSentTo(int port) {
  std::ifstream f("/proc/net/tcp");
  std::string line;
  std::getline(f, line);
  int n = 0;
  char want[16];
  std::snprintf(want, sizeof want, ":%04X", port);
  while (std::getline(f, line)) {
    std::istringstream is(line);
    std::string sl, local, remote, st;
    is >> sl >> local >> remote >> st;
    n += remote.size() >= 5 && remote.substr(remote.size() - 5) == want && st == "02";
  }
  return n;
}

TEST(Receiver, DialTimesOutAtTheLimit) {
  HangingListener h;
  ASSERT_TRUE(h.srv.ok());
  ASSERT_TRUE(h.Fill()) << "could not make a connect hang";
  ReceiverOptions o = Fast();
  o.dial_limit = 300ms;
  Receiver r(SenderAt("127.0.0.1", h.srv.port()), o);
  Disconnects d;
  d.Attach(r);
  r.Start();
  ASSERT_TRUE(d.WaitFor(1));
  r.Close();
  EXPECT_EQ(d.Errors()[0], "dial tcp 127.0.0.1:" + std::to_string(h.srv.port()) + ": i/o timeout");
}

TEST(Receiver, CloseCancelsAHangingDial) {
  HangingListener h;
  ASSERT_TRUE(h.srv.ok());
  ASSERT_TRUE(h.Fill()) << "could not make a connect hang";
  const int before = SynSentTo(h.srv.port());
  testing::LogCapture logs;
  ReceiverOptions o;
  o.dial_limit = 1h;
  Receiver r(SenderAt("127.0.0.1", h.srv.port()), o);
  Disconnects d;
  d.Attach(r);
  r.Start();
  auto until = Clock::now() + 20s;
  // Judged on the count that ended the wait: it is the kernel's view at one moment, and under
  // load a second look has counted one socket fewer in SYN-SENT to the port.
  int hanging = 0;
  while ((hanging = SynSentTo(h.srv.port())) <= before && Clock::now() < until) {
    std::this_thread::sleep_for(10ms);  // waiting for the kernel's view, nothing to block on
  }
  ASSERT_GT(hanging, before);
  auto t0 = Clock::now();
  r.Close();
  EXPECT_LT(Clock::now() - t0, 3s);
  EXPECT_TRUE(d.Errors().empty());
  EXPECT_EQ(logs.Count("receive:"), 0u);
}

// Another host announced a name that resolves to this host only: it is never connected to, so
// a service listening on loopback here sees nothing.
TEST(Receiver, ANameFromAnotherHostIsNotDialledAtThisHost) {
  LoopbackServer srv;
  ASSERT_TRUE(srv.ok());
  srv.Serve([](base::UniqueFd) {});
  for (const char* host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    Sender s = SenderAt(host, srv.port());
    s.from_other_host = true;
    Receiver r(s, Fast());
    Disconnects d;
    d.Attach(r);
    r.Start();
    auto first = d.First();
    r.Close();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, "dial tcp " + std::string(host) + ":" + std::to_string(srv.port()) +
                          ": resolves only to this host");
  }
  EXPECT_EQ(srv.accepted(), 0);
  // The same names from this host are dialled as ever.
  Receiver mine(SenderAt("localhost", srv.port()), Fast());
  Disconnects d;
  d.Attach(mine);
  mine.Start();
  ASSERT_TRUE(d.WaitFor(1));
  mine.Close();
  EXPECT_GE(srv.accepted(), 1);
}

TEST(Receiver, DialsIPv6Literal) {
  LoopbackServer srv(AF_INET6);
  if (!srv.ok()) GTEST_SKIP() << "no ::1 on this machine";
  srv.Serve([](base::UniqueFd c) { SendAll(c.get(), FillerVideoPacket(6, 1)); });
  testing::LogCapture logs;
  Receiver r(SenderAt("::1", srv.port()), Fast());
  r.Start();
  std::optional<VideoFrame> v = r.video().TakeFor(20s);
  r.Close();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->timestamp, 6u);
  EXPECT_GE(logs.Count("receive: connected to Studio ([::1]:" + std::to_string(srv.port()) + ")"),
            1u);
}

// A host name goes through the resolver; "localhost" may come back as ::1 first, where nothing
// listens, and the dial goes on to the next address.
TEST(Receiver, ResolvesHostName) {
  LoopbackServer srv;
  ASSERT_TRUE(srv.ok());
  srv.Serve([](base::UniqueFd c) { SendAll(c.get(), FillerAudioPacket(8, 4)); });
  Receiver r(SenderAt("localhost", srv.port()), Fast());
  r.Start();
  std::optional<AudioFrame> a = r.audio().TakeFor(20s);
  r.Close();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->timestamp, 8u);
}

}  // namespace
}  // namespace corvane::receive
