// The receiver's default bound on queued bytes, with packets as large as a hostile sender makes
// them: a stalled consumer must not let 4 video frames of 100 MiB each pile up. Kept out of the
// sanitizer runs (label "system"): it moves 300 MiB through loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "base/fd.h"
#include "protocol/packet.h"
#include "receive/receiver.h"

namespace corvane::receive {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ReceiverLimits, HugeFramesForAStalledConsumerStayWithin256MiB) {
  base::UniqueFd lst(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(lst.get(), reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(listen(lst.get(), 1), 0);
  ASSERT_EQ(getsockname(lst.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);

  constexpr size_t kFrame = size_t{100} << 20;
  std::jthread server([&] {
    base::UniqueFd c(accept4(lst.get(), nullptr, nullptr, SOCK_CLOEXEC));
    std::vector<uint8_t> packet;
    protocol::AppendVideoHeader(&packet, 0, static_cast<int32_t>(kFrame), protocol::ImageHeader{});
    packet.resize(packet.size() + kFrame, 0x5A);
    for (uint64_t i = 0; i < 3; ++i) {
      packet[4] = static_cast<uint8_t>(i);  // the timestamp's low byte
      for (size_t off = 0; off < packet.size();) {
        ssize_t n = send(c.get(), packet.data() + off, packet.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
      }
    }
    // An empty frame last: it weighs nothing, so its arrival shows that all three were read.
    std::vector<uint8_t> last;
    protocol::AppendVideoHeader(&last, 9, 0, protocol::ImageHeader{});
    send(c.get(), last.data(), last.size(), MSG_NOSIGNAL);
  });

  ReceiverOptions o;
  o.retry_delay = 1h;
  Receiver r(media::Sender{"Big", "127.0.0.1", ntohs(a.sin_port), false, "", {}}, o);
  r.Start();
  for (auto until = Clock::now() + 60s; r.video().Size() < 3 && Clock::now() < until;) {
    std::this_thread::sleep_for(10ms);  // nothing but the queue shows the frames' arrival
  }
  EXPECT_LE(r.queued_bytes(), size_t{256} << 20);
  ASSERT_EQ(r.video().Size(), 3u) << "two big frames and the empty one";
  EXPECT_EQ(r.video().TryTake()->timestamp, 0u);
  EXPECT_EQ(r.video().TryTake()->timestamp, 1u);
  EXPECT_EQ(r.video().TryTake()->timestamp, 9u);
  EXPECT_EQ(r.queued_bytes(), 0u);
  r.Close();
}

}  // namespace
}  // namespace corvane::receive
