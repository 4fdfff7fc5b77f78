// The discoverer on a real multicast socket. Each test moves the process into a network
// namespace of its own first, so every announcement stays on that namespace's loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "receive/discover.h"
#include "support/announcer.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/netns.h"

namespace corvane::receive {

using media::Sender;
namespace {

using namespace std::chrono_literals;
using testing::Announcer;
using testing::Eventually;

bool Has(const Discoverer& d, const std::string& text) {
  for (const auto& s : d.Senders()) {
    if (s.String() == text) return true;
  }
  return false;
}

TEST(DiscoverListen, FindsAnnouncerAndKeepsTableAfterClose) {
  ENTER_FRESH_NETNS(true);
  auto d = std::make_unique<Discoverer>(OwnHost::kAccept);
  {
    Announcer a(R"({"Name":"Studio","Port":9756,"AudioAndVideo":true,"Version":"1"})");
    ASSERT_TRUE(Eventually([&] { return !d->Senders().empty(); }));
  }
  // The announcer is already gone here, so the entry has to stay in the table without fresh
  // announcements. Repeated ones must have ended up as a single entry.
  auto got = d->Senders();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].String(), "Studio (127.0.0.1:9756)");
  EXPECT_TRUE(got[0].audio_and_video);
  d->Close();
  // A second Close must return like the first, and the table stays readable afterwards.
  d->Close();
  EXPECT_EQ(d->Senders().size(), 1u);
}

TEST(DiscoverListen, TwoListenersOnOneHostBothHear) {
  ENTER_FRESH_NETNS(true);
  // Both discoverers listen on the same group and port in one namespace, so the second must be
  // able to join while the first is still open.
  auto d1 = std::make_unique<Discoverer>(OwnHost::kAccept);
  auto d2 = std::make_unique<Discoverer>(OwnHost::kAccept);
  Announcer a(R"({"Name":"Cam","Port":9000})");
  EXPECT_TRUE(Eventually([&] { return Has(*d1, "Cam (127.0.0.1:9000)"); }));
  EXPECT_TRUE(Eventually([&] { return Has(*d2, "Cam (127.0.0.1:9000)"); }));
}

TEST(DiscoverListen, LargestDatagramTakenWhole) {
  ENTER_FRESH_NETNS(true);
  auto d = std::make_unique<Discoverer>(OwnHost::kAccept);
  // 65507 bytes is the most an IPv4 UDP datagram can carry.
  std::string head = R"({"Name":"Big","pad":")";
  // Port and the closing brace sit behind the padding, so a datagram cut short by even one byte is
  // no longer valid JSON and would never show up.
  std::string tail = R"(","Port":4242})";
  std::string body = head + std::string(65507 - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(body.size(), 65507u);
  Announcer a(body);
  EXPECT_TRUE(Eventually([&] { return Has(*d, "Big (127.0.0.1:4242)"); }));
}

TEST(DiscoverListen, AllowSelfFalseIgnoresOwnHost) {
  ENTER_FRESH_NETNS(true);
  auto self = std::make_unique<Discoverer>(OwnHost::kIgnore);
  // This one is the control: once it has heard the announcer, an empty table in the other means
  // the sender was filtered out, not that nothing was sent.
  auto all = std::make_unique<Discoverer>(OwnHost::kAccept);
  Announcer a(R"({"Name":"Local","Port":9756})");
  ASSERT_TRUE(Eventually([&] { return !all->Senders().empty(); }));
  // Both sockets get every datagram; let a few more arrive before looking at the filtered one.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(self->Senders().empty());
}

TEST(DiscoverListen, ReaperDropsSilentSender) {
  ENTER_FRESH_NETNS(true);
  // Declared before the discoverer, whose clock refers to it, so that it is destroyed later. It is
  // atomic because the clock may be read on another thread while the test changes it.
  std::atomic<std::chrono::milliseconds> offset{0ms};
  auto d = std::make_unique<Discoverer>(
      OwnHost::kAccept, [&] { return std::chrono::steady_clock::now() + offset.load(); });
  {
    // The inner scope stops the announcer before the clock jumps; otherwise new announcements
    // would refresh the entry at the shifted time and it would not expire.
    Announcer a(R"({"Name":"Gone","Port":9756})");
    ASSERT_TRUE(Eventually([&] { return !d->Senders().empty(); }));
  }
  // Jump the table's clock past the expiry; the next sweep (at most 2.5 s away) drops it.
  offset = 6s;
  EXPECT_TRUE(Eventually([&] { return d->Senders().empty(); }));
}

TEST(DiscoverListen, NoUsableInterfaceLogsOnceAndStaysEmpty) {
  // Passing false leaves loopback down, so the new namespace has no interface that can carry
  // multicast.
  ENTER_FRESH_NETNS(false);
  corvane::testing::LogCapture logs;
  auto d = std::make_unique<Discoverer>(OwnHost::kAccept);
  ASSERT_TRUE(logs.WaitFor("receive: discovery stopped", 10s));
  EXPECT_EQ(logs.Lines(),
            std::vector<std::string>{"receive: discovery stopped: no multicast interface found"});
  EXPECT_TRUE(d->Senders().empty());
  d->Close();
  d->Close();
  // Counted again after both Close calls, so closing a discoverer that has already stopped must
  // not log another line.
  EXPECT_EQ(logs.Count("receive:"), 1u);
}

TEST(DiscoverListen, CloseFromSeveralThreadsAllReturn) {
  ENTER_FRESH_NETNS(true);
  auto d = std::make_unique<Discoverer>(OwnHost::kAccept);
  std::atomic<int> returned{0};
  {
    std::jthread t1([&] {
      d->Close();
      ++returned;
    });
    std::jthread t2([&] {
      d->Close();
      ++returned;
    });
    d->Close();
    ++returned;
  }
  EXPECT_EQ(returned, 3);
}

}  // namespace
}  // namespace corvane::receive
