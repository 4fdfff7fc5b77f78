// ListSenders and PickSender against real announcements, inside a network namespace of the
// test's own (see support/netns.h).
#include "cmd/resolve.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/announcer.h"
#include "support/netns.h"

namespace corvane::cmd {
namespace {

using namespace std::chrono_literals;
using testing::Announcer;
using Clock = std::chrono::steady_clock;

// With a limit of 3, inserting "d" after a, b and c pushes "a" out, so "a" then counts as new
// again. That insert pushes out a line in its turn, but not "d", the latest before it, which is
// still reported as a repeat.
TEST(PrintedLines, RemembersEachLineOnceAndForgetsTheOldestPastItsLimit) {
  PrintedLines p(3);
  EXPECT_TRUE(p.Insert("a"));
  EXPECT_FALSE(p.Insert("a"));
  EXPECT_TRUE(p.Insert("b"));
  EXPECT_TRUE(p.Insert("c"));
  EXPECT_FALSE(p.Insert("b"));
  EXPECT_TRUE(p.Insert("d"));  // "a" is forgotten
  EXPECT_EQ(p.Size(), 3u);
  EXPECT_TRUE(p.Insert("a"));
  EXPECT_FALSE(p.Insert("d"));
  // Without an argument the limit is 4096: of 100000 different lines that many stay, so a flood of
  // sender names cannot grow the set for ever.
  PrintedLines flood;
  for (int i = 0; i < 100000; ++i) flood.Insert("sender " + std::to_string(i));
  EXPECT_EQ(flood.Size(), 4096u);
}

TEST(PickSender, TimeoutZeroWaitsForALateSender) {
  ENTER_FRESH_NETNS(true);
  // Zero and negative timeouts both mean no limit.
  for (base::Duration timeout : {base::Duration(0), base::Duration(-1s)}) {
    // PickSender blocks until it has an answer, so it runs on a thread of its own while this one
    // brings up the announcers.
    auto found = std::async(std::launch::async, [&] { return PickSender(timeout, "Late"); });
    // Nothing announces yet, so the search has to outlive its first looks.
    EXPECT_EQ(found.wait_for(600ms), std::future_status::timeout);
    // A sender with another name announces first and must not end the search.
    Announcer other(R"({"Name":"Other","Port":1})");
    Announcer late(R"({"Name":"Late","Port":9756})");
    ASSERT_EQ(found.wait_for(20s), std::future_status::ready);
    auto s = found.get();
    ASSERT_TRUE(s.ok()) << s.error().text();
    EXPECT_EQ(s->String(), "Late (127.0.0.1:9756)");
  }
}

TEST(PickSender, ShortTimeoutGivesErrorAfterIt) {
  ENTER_FRESH_NETNS(true);
  Announcer a(R"({"Name":"Studio","Port":9756})");
  auto start = Clock::now();
  // Studio is heard, but does not match, so the search runs its full second and the error lists
  // what was heard.
  auto s = PickSender(1s, "Missing");
  auto took = Clock::now() - start;
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "no sender named \"Missing\" found (heard: Studio)");
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 10s);  // generous: only guards against waiting for ever
}

TEST(PickSender, NameMustMatchExactly) {
  ENTER_FRESH_NETNS(true);
  Announcer a(R"({"Name":"Studio","Port":9756})");
  auto s = PickSender(1500ms, "studio");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "no sender named \"studio\" found (heard: Studio)");
  // The wanted name is quoted in the message: its quote and its newline come back as backslash
  // escapes, which keeps the error on one line.
  auto q = PickSender(1500ms, "Stu\"dio\n");
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(q.error().text(), "no sender named \"Stu\\\"dio\\n\" found (heard: Studio)");
}

TEST(ListSenders, PrintsEachSenderOnce) {
  ENTER_FRESH_NETNS(true);
  Announcer a(R"({"Name":"A","Port":1000})", 50ms);
  Announcer b(R"({"Name":"B","Port":2000,"Address":"10.9.8.7"})", 50ms);
  ::testing::internal::CaptureStdout();
  ListSenders(2s);
  std::string out = ::testing::internal::GetCapturedStdout();
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // Which sender is heard first is not fixed, so the lines are sorted before the comparison.
  std::sort(lines.begin(), lines.end());
  // A announces no address and is shown at the one its announcement came from; B names a different
  // one, so both are shown.
  EXPECT_EQ(lines, (std::vector<std::string>{"A (127.0.0.1:1000)", "B (10.9.8.7:2000, announced by 127.0.0.1)"})) << out;
}

}  // namespace
}  // namespace corvane::cmd
