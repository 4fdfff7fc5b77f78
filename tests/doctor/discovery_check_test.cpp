// The discovery checks on real sockets, each test in a network namespace of its own (so every
// announcement stays on that namespace's loopback): announcements counted per source, and a
// port held by a program that does not share it.
#include "doctor/discovery_check.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/fd.h"
#include "doctor/checks.h"
#include "support/announcer.h"
#include "support/netns.h"

namespace corvane::doctor {
namespace {

using namespace std::chrono_literals;
using testing::Announcer;

// The three senders share one loopback address, so the check must fold them into a single source
// with separate valid and malformed counts. The port 9756.0 counts as malformed because it is
// written as a JSON float, and port 0 does although it is an integer.
TEST(DiscoveryCheck, CountsValidAndMalformedPerSource) {
  ENTER_FRESH_NETNS(true);
  Announcer valid(R"({"Name":"Studio","Port":9756})", 50ms);
  Announcer malformed(R"({"Name":"Float","Port":9756.0})", 50ms);
  Announcer port0(R"({"Name":"Zero","Port":0})", 50ms);
  auto checks = CheckDiscovery(Roots{}, {.listen = 600ms});
  const Check* l = Find(checks, "discovery.listen");
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->level, Level::kOk) << l->found;
  ASSERT_EQ(l->data["sources"].size(), 1u);
  const auto& src = l->data["sources"][0];
  EXPECT_EQ(src["address"], "127.0.0.1");
  EXPECT_EQ(src["this_host"], true);
  // Counts vary with timing, so these are lower bounds. The malformed bound is twice the valid one
  // because two of the three senders feed it.
  EXPECT_GE(src["valid"].get<int>(), 3);
  EXPECT_GE(src["malformed"].get<int>(), 6);  // both bad bodies
  // Names are taken from valid announcements: Float and Zero must not turn up beside Studio.
  EXPECT_EQ(src["names"], nlohmann::json::array({"Studio"}));
  EXPECT_NE(l->found.find("127.0.0.1 (this host): "), std::string::npos) << l->found;

  const Check* i = Find(checks, "discovery.interfaces");
  ASSERT_NE(i, nullptr);
  EXPECT_EQ(i->level, Level::kWarn);  // loopback only
  EXPECT_EQ(Find(checks, "discovery.port")->level, Level::kOk);
}

// What --allow would ignore is counted as ignored, and a listen that hears only that warns with
// the range to add.
TEST(DiscoveryCheck, SourcesOutsideAllowAreCountedAsIgnored) {
  ENTER_FRESH_NETNS(true);
  Announcer valid(R"({"Name":"Studio","Port":9756})", 50ms);
  DiscoverySettings settings{.listen = 400ms};
  settings.allow = *base::ParseCidrList("10.77.0.0/24");
  auto checks = CheckDiscovery(Roots{}, settings);
  const Check* l = Find(checks, "discovery.listen");
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->level, Level::kWarn) << l->found;
  EXPECT_TRUE(l->found.starts_with("heard only from outside --allow in 400 ms (")) << l->found;
  EXPECT_NE(l->found.find("127.0.0.1 (this host) (outside --allow: ignored): "), std::string::npos)
      << l->found;
  EXPECT_EQ(l->fix, "corvane --allow 127.0.0.1");
  EXPECT_GE(l->data["ignored_outside_allow"].get<int>(), 1);
  EXPECT_EQ(l->data["sources"][0]["allowed"], false);
}

TEST(DiscoveryCheck, OnlyMalformedWarnsAndPointsAtConnect) {
  ENTER_FRESH_NETNS(true);
  Announcer bad("hi", 50ms);
  auto checks = CheckDiscovery(Roots{}, {.listen = 400ms});
  const Check* l = Find(checks, "discovery.listen");
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->level, Level::kWarn);
  // rfind with position 0 can match only at the start, so this is a prefix test. The prefix ends
  // just before the malformed count, which differs from run to run.
  EXPECT_EQ(
      l->found.rfind("only malformed announcements in 400 ms: 127.0.0.1 (this host): 0 valid, ", 0),
      0u)
      << l->found;
  EXPECT_EQ(l->fix, "corvane --connect HOST:PORT");
}

TEST(DiscoveryCheck, PortHeldWithoutSharingNamesTheHolder) {
  ENTER_FRESH_NETNS(true);
  // This socket sets neither SO_REUSEADDR nor SO_REUSEPORT, so a second bind to UDP 9999 fails
  // with EADDRINUSE. It must stay open until CheckDiscovery has returned.
  base::UniqueFd holder(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(9999);
  ASSERT_EQ(bind(holder.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto checks = CheckDiscovery(Roots{}, {.listen = 300ms});
  const Check* p = Find(checks, "discovery.port");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->level, Level::kFail);
  // The holder is the test process itself, so its own pid is the one expected in the message and
  // in the fix.
  const std::string pid = std::to_string(getpid());
  EXPECT_NE(p->found.find("cannot be bound: Address already in use; held by pid " + pid),
            std::string::npos)
      << p->found;
  EXPECT_EQ(p->fix, "kill " + pid);
  // Nothing can be heard on a port that cannot be bound: no listening is tried.
  EXPECT_EQ(Find(checks, "discovery.listen"), nullptr);
}

// Here the listen check is still reported, as failed and with its reason, whereas a port that
// cannot be bound leaves it out of the list.
TEST(DiscoveryCheck, NoUsableInterfaceFails) {
  ENTER_FRESH_NETNS(false);
  auto checks = CheckDiscovery(Roots{}, {.listen = 200ms});
  const Check* i = Find(checks, "discovery.interfaces");
  ASSERT_NE(i, nullptr);
  EXPECT_EQ(i->level, Level::kFail);
  EXPECT_EQ(i->fix, "sudo ip link set lo up");
  const Check* l = Find(checks, "discovery.listen");
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->level, Level::kFail);
  EXPECT_EQ(l->found, "cannot listen for announcements: no multicast interface found");
}

}  // namespace
}  // namespace corvane::doctor
