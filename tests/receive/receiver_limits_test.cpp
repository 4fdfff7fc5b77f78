// The receiver's default bound on queued bytes, with packets as large as a hostile sender makes
// them: a stalled consumer must not let 4 video frames of 100 MiB each pile up. Kept out of the
// sanitizer runs (label "system"): it moves 300 MiB through loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <chrono>
#include <thread>

#include "base/fd.h"
#include "receive/receiver.h"
#include "support/loopback_server.h"
#include "support/packets.h"

namespace corvane::receive {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ReceiverLimits, HugeFramesForAStalledConsumerStayWithin256MiB) {
  testing::LoopbackServer srv(AF_INET, 1);
  ASSERT_TRUE(srv.ok());
  constexpr size_t kFrame = size_t{100} << 20;
  srv.Serve([&](base::UniqueFd c) {
    testing::Bytes packet = testing::FillerVideoPacket(0, kFrame);
    for (uint64_t i = 0; i < 3; ++i) {
      packet[4] = static_cast<uint8_t>(i);  // the timestamp's low byte
      if (!testing::SendAll(c.get(), packet)) return;
    }
    // An empty frame last: it weighs nothing, so its arrival shows that all three were read.
    testing::SendAll(c.get(), testing::FillerVideoPacket(9, 0));
  });

  ReceiverOptions o;
  o.retry_delay = 1h;
  Receiver r(media::Sender{"Big", "127.0.0.1", srv.port(), false, "", {}, "", "", false}, o);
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
