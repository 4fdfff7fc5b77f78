// The discoverer's table without a socket: announcements fed straight to HandleAnnounce, and
// time under the test's control so that expiry and ordering need no waiting.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "receive/discover.h"
#include "support/log_capture.h"

namespace corvane::receive {

using media::Sender;
namespace {

using namespace std::chrono_literals;

class FakeClock {
 public:
  // The returned function captures this and reads the time at each call, so a Set made later is
  // seen by a discoverer that was built earlier. The clock must outlive that discoverer; the tests
  // keep to this by declaring the clock first, which destroys it last.
  NowFn Fn() {
    return [this] { return std::chrono::steady_clock::time_point(base_ + now_.load()); };
  }
  // The time is an absolute offset from base_, not a step forward, so a test may also move it
  // backwards.
  void Set(std::chrono::milliseconds t) { now_ = t; }

 private:
  // Far from the steady clock's epoch, so that "now - 5 s" never goes below it.
  const std::chrono::hours base_{1000};
  // Atomic, so that a read through Fn on one thread and a Set on another would not be a data race.
  std::atomic<std::chrono::milliseconds> now_{0ms};
};

// Keeps the order in which Senders() gives the entries, so comparing the result with a list checks
// the order as well as the content.
std::vector<std::string> Strings(const Discoverer& d) {
  std::vector<std::string> out;
  for (const auto& s : d.Senders()) out.push_back(s.String());
  return out;
}

struct AnnounceCase {
  const char* label;
  std::string src;
  std::string body;
  // Empty when the announcement must be refused.
  std::vector<std::string> want;  // String() of the entries afterwards
};

const AnnounceCase kCases[] = {
    {"not json", "192.168.1.20", "hi", {}},
    {"source address used",
     "192.168.1.20",
     R"({"Name":"Studio","Port":9756})",
     {"Studio (192.168.1.20:9756)"}},
    {"payload address wins",
     "192.168.1.20",
     R"({"Name":"Studio","Port":9756,"Address":"10.0.0.5"})",
     {"Studio (10.0.0.5:9756, announced by 192.168.1.20)"}},
    {"empty payload address",
     "192.168.1.20",
     R"({"Name":"Studio","Port":9756,"Address":""})",
     {"Studio (192.168.1.20:9756)"}},
    {"ipv6 address in brackets",
     "192.168.1.20",
     R"({"Name":"S","Port":9756,"Address":"fe80::1"})",
     {"S ([fe80::1]:9756, announced by 192.168.1.20)"}},
    {"port 1", "h", R"({"Name":"S","Port":1})", {"S (h:1)"}},
    {"port 65535", "h", R"({"Name":"S","Port":65535})", {"S (h:65535)"}},
    {"port 0", "h", R"({"Name":"S","Port":0})", {}},
    {"port -1", "h", R"({"Name":"S","Port":-1})", {}},
    {"port 65536", "h", R"({"Name":"S","Port":65536})", {}},
    {"port missing", "h", R"({"Name":"S"})", {}},
    {"port as string", "h", R"({"Name":"S","Port":"9756"})", {}},
    {"port 9756.0", "h", R"({"Name":"S","Port":9756.0})", {}},
    {"port 1e3", "h", R"({"Name":"S","Port":1e3})", {}},
    {"lower-case keys", "h", R"({"name":"S","port":9756})", {"S (h:9756)"}},
    {"nameless sender", "h", R"({"Port":9756})", {" (h:9756)"}},
    // Names and addresses meant for the terminal that shows them come out as escapes.
    {"screen clear in the name",
     "h",
     R"({"Name":"\u001b[2J\u001b[HStudio","Port":9756})",
     {R"(\x1b[2J\x1b[HStudio (h:9756))"}},
    {"forged second line",
     "h",
     R"({"Name":"cam (h:1)\r\nEvil","Port":9756})",
     {R"(cam (h:1)\r\nEvil (h:9756))"}},
    {"bidi override and C1 control",
     "h",
     R"({"Name":"\u202egpj.exe\u0085","Port":9756})",
     {R"(\u202egpj.exe\u0085 (h:9756))"}},
    {"control in the address",
     "h",
     R"({"Name":"S","Port":9756,"Address":"10.0.0.5\u001b]52;c;eA==\u0007"})",
     {R"(S (10.0.0.5\x1b]52;c;eA==\a:9756, announced by h))"}},
    {"ordinary UTF-8 unchanged",
     "h",
     R"({"Name":"K\u00fcche \u263a","Port":9756})",
     {"K\xc3\xbc"
      "che \xe2\x98\xba (h:9756)"}},
};

TEST(HandleAnnounce, Table) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    // A new discoverer for each case, so that an entry accepted in one cannot show up in the next.
    Discoverer d;
    d.HandleAnnounce(c.src, c.body);
    EXPECT_EQ(Strings(d), c.want);
  }
}

TEST(HandleAnnounce, CarriesAllFieldsAndTheClock) {
  FakeClock clock;
  clock.Set(1500ms);
  Discoverer d(clock.Fn());
  d.HandleAnnounce("10.1.1.1", R"({"Name":"S","Port":9,"AudioAndVideo":true,"Version":"3.1"})");
  auto got = d.Senders();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "S");
  EXPECT_EQ(got[0].address, "10.1.1.1");
  EXPECT_EQ(got[0].port, 9);
  EXPECT_TRUE(got[0].audio_and_video);
  EXPECT_EQ(got[0].version, "3.1");
  // Fn()() makes the function and calls it at once. The clock has not moved since the
  // announcement, so both sides are base_ plus 1500 ms.
  EXPECT_EQ(got[0].last_seen, clock.Fn()());
}

// The name alone does not identify a sender: the two bodies are identical and only the source
// differs.
TEST(HandleAnnounce, SameNameTwoHostsAreTwoEntries) {
  Discoverer d;
  d.HandleAnnounce("10.0.0.1", R"({"Name":"Cam","Port":9756})");
  d.HandleAnnounce("10.0.0.2", R"({"Name":"Cam","Port":9756})");
  EXPECT_EQ(d.Senders().size(), 2u);
}

// The port is not part of what identifies an entry. The second announcement, one second later,
// must update the port, the audio flag and last_seen together and leave a single entry.
TEST(HandleAnnounce, PortChangeReplacesTheEntry) {
  FakeClock clock;
  Discoverer d(clock.Fn());
  d.HandleAnnounce("10.0.0.1", R"({"Name":"Cam","Port":9756})");
  clock.Set(1s);
  d.HandleAnnounce("10.0.0.1", R"({"Name":"Cam","Port":9800,"AudioAndVideo":true})");
  auto got = d.Senders();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].port, 9800);
  EXPECT_TRUE(got[0].audio_and_video);
  EXPECT_EQ(got[0].last_seen, clock.Fn()());
}

// A refused announcement must have no effect on an entry already there: neither port 0, which is
// out of range, nor a port given as a string may remove or alter it.
TEST(HandleAnnounce, InvalidRepeatKeepsTheOldEntry) {
  Discoverer d;
  d.HandleAnnounce("10.0.0.1", R"({"Name":"Cam","Port":9756})");
  d.HandleAnnounce("10.0.0.1", R"({"Name":"Cam","Port":0})");
  d.HandleAnnounce("10.0.0.1", R"({"Name":"Cam","Port":"1"})");
  EXPECT_EQ(Strings(d), std::vector<std::string>{"Cam (10.0.0.1:9756)"});
}

// A flood of new senders keeps the table at its bound: each newcomer takes the place of the
// sender heard longest ago, so a sender that keeps announcing stays.
TEST(HandleAnnounce, TableHoldsAtMostMaxSenders) {
  FakeClock clock;
  Discoverer d(clock.Fn());
  for (int i = 0; i < 3000; ++i) {
    clock.Set(std::chrono::milliseconds(i));
    // The raw string stops inside the name; the number and the closing quote and brace are added
    // after it, giving names from flood0 to flood2999.
    d.HandleAnnounce("h", R"({"Port":1,"Name":"flood)" + std::to_string(i) + "\"}");
    // Heard again at 0, 100, 200 and so on up to 2900 ms, so at most 100 newcomers arrive between
    // two of its announcements. It survives only while the table's bound is larger than that.
    if (i % 100 == 0) d.HandleAnnounce("h", R"({"Port":2,"Name":"real"})");
  }
  std::vector<media::Sender> all = d.Senders();
  ASSERT_EQ(all.size(), kMaxSenders);
  // The last flood entry was heard at 2999 ms and "real" at 2900 ms, so the newest newcomer leads
  // the list.
  EXPECT_EQ(all.front().name, "flood2999");
  bool real = false, oldest = false;
  for (const media::Sender& s : all) {
    real = real || s.name == "real";
    oldest = oldest || s.name == "flood0";
  }
  EXPECT_TRUE(real);
  EXPECT_FALSE(oldest);
}

// What a sender may make the table keep is bounded too: long names and versions are cut
// (never inside a character), an address no host could have is refused.
TEST(HandleAnnounce, LongFieldsAreBounded) {
  Discoverer d;
  std::string name;
  for (int i = 0; i < 30000; ++i) name += "\xc3\xa9";  // 60000 bytes of e-acute
  d.HandleAnnounce(
      "h", R"({"Port":1,"Name":"a)" + name + R"(","Version":")" + std::string(1000, 'v') + "\"}");
  ASSERT_EQ(d.Senders().size(), 1u);
  const media::Sender s = d.Senders()[0];
  // The leading "a" puts the start of each two-byte character at an odd offset, so a cut at an
  // even limit would fall inside one. With a limit of 8, for example, "a" and three characters fit
  // in 7 bytes and the fourth would need bytes 8 and 9.
  EXPECT_EQ(s.name.size(), kMaxNameBytes - 1) << "cut before the character that would be split";
  EXPECT_EQ(s.name, "a" + name.substr(0, kMaxNameBytes - 2));
  EXPECT_EQ(s.version, std::string(kMaxVersionBytes, 'v'));

  // A separate discoverer, so that the table is empty before the refused address and its size
  // afterwards counts the accepted one alone. 253 characters is the longest a DNS name can be in
  // text form.
  Discoverer e;
  e.HandleAnnounce("h", R"({"Port":1,"Name":"n","Address":")" + std::string(256, 'a') + "\"}");
  EXPECT_TRUE(e.Senders().empty());
  e.HandleAnnounce("h", R"({"Port":1,"Name":"n","Address":")" + std::string(253, 'a') + "\"}");
  EXPECT_EQ(e.Senders().size(), 1u);
}

TEST(Reap, DropsOnlyEntriesOlderThanFiveSeconds) {
  FakeClock clock;
  Discoverer d(clock.Fn());
  // The times are written as the moment of the reaping minus the age wanted: at 10000 ms the three
  // entries are 5100, 5000 and 4900 ms old. An age of exactly five seconds is still kept.
  clock.Set(10000ms - 5100ms);
  d.HandleAnnounce("h", R"({"Name":"old","Port":1})");
  clock.Set(10000ms - 5000ms);
  d.HandleAnnounce("h", R"({"Name":"exactly5","Port":1})");
  clock.Set(10000ms - 4900ms);
  d.HandleAnnounce("h", R"({"Name":"fresh","Port":1})");
  clock.Set(10000ms);
  d.Reap();
  EXPECT_EQ(Strings(d), (std::vector<std::string>{"fresh (h:1)", "exactly5 (h:1)"}));
  // The two survivors are now 15000 and 14900 ms old, so both must go.
  clock.Set(20000ms);
  d.Reap();
  EXPECT_TRUE(d.Senders().empty());
}

TEST(Senders, MostRecentlyHeardFirst) {
  FakeClock clock;
  Discoverer d(clock.Fn());
  // The clock goes 1 s, 3 s, 2 s, so the order of arrival differs from the order of time, and a
  // table that listed entries as they were inserted would fail.
  for (auto [name, at] : {std::pair{"one", 1s}, {"three", 3s}, {"two", 2s}}) {
    clock.Set(at);
    d.HandleAnnounce("h", std::string(R"({"Port":1,"Name":")") + name + "\"}");
  }
  EXPECT_EQ(Strings(d), (std::vector<std::string>{"three (h:1)", "two (h:1)", "one (h:1)"}));
  // Hearing the oldest entry again renews its time and moves it to the front.
  clock.Set(4s);
  d.HandleAnnounce("h", R"({"Port":1,"Name":"one"})");
  EXPECT_EQ(Strings(d)[0], "one (h:1)");
}

TEST(IsStopError, OnlyErrorsOfAClosedListener) {
  // A successful status carries no error and must give false.
  EXPECT_FALSE(Discoverer::IsStopError(base::Ok()));
  EXPECT_TRUE(Discoverer::IsStopError(
      base::Error(base::ErrorCode::kClosed, "use of closed network connection")));
  EXPECT_FALSE(Discoverer::IsStopError(
      base::Error(base::ErrorCode::kNotFound, "no multicast interface found")));
  // The code decides, not the wording.
  EXPECT_FALSE(Discoverer::IsStopError(base::Error("closed")));
}

TEST(Discoverer, CloseWithoutTasksReturnsAndKeepsTable) {
  Discoverer d;
  d.HandleAnnounce("h", R"({"Name":"S","Port":1})");
  d.Close();
  // Closing a second time must return as well, and the table stays readable after it.
  d.Close();
  EXPECT_EQ(d.Senders().size(), 1u);
}

}  // namespace
}  // namespace corvane::receive

namespace corvane::receive {
namespace {

// The parsed list is dereferenced without a check, so ranges must be a valid CIDR list.
DiscoveryRules Allow(const char* ranges) {
  DiscoveryRules r;
  r.allow = *base::ParseCidrList(ranges);
  return r;
}

// Which announcements are believed, and what each refusal is counted as.
TEST(HandleAnnounce, RulesDecideWhatIsDialled) {
  const struct {
    const char* label;
    const char* allow;
    std::string src;
    bool from_this_host;
    std::string body;
    std::vector<std::string> want;
    // Counters a case does not name are zero, and they are compared too, so a refusal counted
    // under the wrong reason fails.
    IgnoredCounts ignored;
  } cases[] = {
      {"inside the list",
       "10.77.0.0/24",
       "10.77.0.5",
       false,
       R"({"Name":"A","Port":9})",
       {"A (10.77.0.5:9)"},
       {}},
      {"source outside the list",
       "10.77.0.0/24",
       "10.78.0.5",
       false,
       R"({"Name":"A","Port":9})",
       {},
       {.source_not_allowed = 1}},
      {"inside, naming an address outside",
       "10.77.0.0/24",
       "10.77.0.5",
       false,
       R"({"Name":"A","Port":9,"Address":"10.99.0.1"})",
       {},
       {.address_not_allowed = 1}},
      {"inside, naming a host name",
       "10.77.0.0/24",
       "10.77.0.5",
       false,
       R"({"Name":"A","Port":9,"Address":"studio.lan"})",
       {},
       {.address_not_allowed = 1}},
      {"inside, naming another address inside",
       "10.77.0.0/24",
       "10.77.0.5",
       false,
       R"({"Name":"A","Port":9,"Address":"10.77.0.6"})",
       {"A (10.77.0.6:9, announced by 10.77.0.5)"},
       {}},
      {"another host naming loopback",
       "",
       "10.0.0.5",
       false,
       R"({"Name":"A","Port":22,"Address":"127.0.0.1"})",
       {},
       {.this_host_address = 1}},
      {"another host naming 0.0.0.0",
       "",
       "10.0.0.5",
       false,
       R"({"Name":"A","Port":22,"Address":"0.0.0.0"})",
       {},
       {.this_host_address = 1}},
      {"another host naming localhost",
       "",
       "10.0.0.5",
       false,
       R"({"Name":"A","Port":22,"Address":"localhost"})",
       {},
       {.this_host_address = 1}},
      {"this host naming loopback",
       "",
       "192.168.1.4",
       true,
       R"({"Name":"A","Port":22,"Address":"127.0.0.1"})",
       {"A (127.0.0.1:22, announced by 192.168.1.4)"},
       {}},
      {"another host naming a third",
       "",
       "10.0.0.5",
       false,
       R"({"Name":"A","Port":9,"Address":"10.0.0.6"})",
       {"A (10.0.0.6:9, announced by 10.0.0.5)"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Time plays no part in these cases, so no fake clock is given.
    Discoverer d({}, Allow(c.allow));
    d.HandleAnnounce(c.src, c.body, c.from_this_host);
    EXPECT_EQ(Strings(d), c.want);
    const IgnoredCounts got = d.Ignored();
    EXPECT_EQ(got.source_not_allowed, c.ignored.source_not_allowed);
    EXPECT_EQ(got.address_not_allowed, c.ignored.address_not_allowed);
    EXPECT_EQ(got.this_host_address, c.ignored.this_host_address);
  }
}

// A remembered name heard from elsewhere is marked, and logged once however often it announces
// and however many discoverers hear it.
TEST(HandleAnnounce, ARememberedNameFromElsewhereIsWarnedOfOnce) {
  SenderMemory memory("");
  Sender was;
  was.name = "Studio";
  was.address = "10.0.0.5";
  was.port = 9756;
  memory.Remember(was, 100);
  DiscoveryRules rules;
  // The rules hold a pointer, so both discoverers share this one memory, and it must outlive them;
  // it is declared before them for that reason.
  rules.memory = &memory;
  testing::LogCapture logs;
  Discoverer a({}, rules), b({}, rules);
  // This comes from the remembered address and must log nothing. The next line is the first from
  // elsewhere and gives the warning; the repeat, and the same announcement heard by b, must stay
  // silent, so the fact that a warning was given cannot be kept in a single discoverer.
  a.HandleAnnounce("10.0.0.5", R"({"Name":"Studio","Port":9756})");
  a.HandleAnnounce("10.0.0.9", R"({"Name":"Studio","Port":9756})");
  a.HandleAnnounce("10.0.0.9", R"({"Name":"Studio","Port":9756})");
  b.HandleAnnounce("10.0.0.9", R"({"Name":"Studio","Port":9756})");
  const std::string line = R"(corvane: sender "Studio" now announces from 10.0.0.9 (was 10.0.0.5))";
  EXPECT_EQ(logs.Count(line), 1u);
  // The total is checked besides the matching line, so a second warning in other words would also
  // fail.
  EXPECT_EQ(logs.Lines().size(), 1u);
  for (const Sender& s : a.Senders()) {
    EXPECT_EQ(s.was_at, s.address == "10.0.0.9" ? "10.0.0.5" : "") << s.address;
  }
}

}  // namespace
}  // namespace corvane::receive
