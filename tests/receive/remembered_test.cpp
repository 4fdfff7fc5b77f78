// The remembered senders' state file: what it keeps, its bound, a corrupt file, concurrent
// writers, and writers killed in the middle of a write.
#include "receive/remembered.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "receive/discover.h"
#include "support/log_capture.h"

namespace corvane::receive {
namespace {

namespace fs = std::filesystem;

class MemoryFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("corvane-memory-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    path_ = (dir_ / "state" / "corvane" / "senders.json").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Read() const {
    std::ifstream f(path_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  fs::path dir_;
  std::string path_;
};

media::Sender At(std::string name, std::string address, int64_t port = 9756) {
  media::Sender s;
  s.name = std::move(name);
  s.address = std::move(address);
  s.port = port;
  s.version = "2.1";
  return s;
}

TEST_F(MemoryFile, KeepsOneEntryPerNameAcrossRuns) {
  {
    SenderMemory m(path_);
    EXPECT_TRUE(m.List().empty());  // no file yet: nothing, and nothing logged
    m.Remember(At("Studio", "10.0.0.5"), 100);
    m.Remember(At("Den", "10.0.0.7"), 200);
    // The same name from a new address: followed, first seen kept.
    m.Remember(At("Studio", "10.0.0.9", 9800), 300);
  }
  SenderMemory again(path_);
  auto list = again.List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "Studio");
  EXPECT_EQ(list[0].address, "10.0.0.9");
  EXPECT_EQ(list[0].port, 9800);
  EXPECT_EQ(list[0].version, "2.1");
  EXPECT_EQ(list[0].first_seen, 100);
  EXPECT_EQ(list[0].last_seen, 300);
  EXPECT_EQ(list[1].name, "Den");
  EXPECT_TRUE(list[0].ToSender().remembered_only);
  EXPECT_EQ((fs::status(path_).permissions() & fs::perms::others_read), fs::perms::none);
}

// 1000 names announced leave the file alone: only senders streamed from are remembered. Those
// are bounded: with the longest names and addresses an announcement can carry, all of them
// control characters (six bytes each once escaped), the file keeps the 64 latest, stays below
// 256 KiB and reads back.
TEST_F(MemoryFile, ThousandNamesStayWithinTheBound) {
  SenderMemory m(path_);
  {
    DiscoveryRules rules;
    rules.memory = &m;
    Discoverer d({}, rules);
    for (int i = 0; i < 1000; ++i) {
      d.HandleAnnounce("10.0.0.1", R"({"Port":1,"Name":"flood)" + std::to_string(i) + "\"}");
    }
    EXPECT_EQ(d.Senders().size(), 1000u);
    EXPECT_TRUE(m.List().empty());
    EXPECT_FALSE(fs::exists(path_));
  }
  for (int i = 0; i < 150; ++i) {
    std::string tag = std::to_string(i);
    std::string name = tag + std::string(300, '\x01');
    std::string address = tag + std::string(255 - tag.size(), '\x02');
    m.Remember(At(name, address), 1000 + i);
  }
  EXPECT_EQ(m.List().size(), kMaxRemembered);
  m.Flush();
  const auto size = fs::file_size(path_);
  EXPECT_LT(size, kMaxFileBytes);
  SenderMemory again(path_);
  ASSERT_EQ(again.List().size(), kMaxRemembered);
  EXPECT_EQ(again.List()[0].last_seen, 1149);
  // With ordinary names the same 64 entries are small.
  fs::remove(path_);
  SenderMemory plain(path_);
  for (int i = 0; i < 150; ++i) {
    plain.Remember(At("Sender " + std::to_string(i), "192.168.1.20"), i);
  }
  plain.Flush();
  EXPECT_LT(fs::file_size(path_), 16u << 10);
}

TEST_F(MemoryFile, ACorruptFileIsReplacedWithOneLine) {
  for (const std::string& bad :
       {std::string("{\"senders\": [ {\"name\": \"cut"), std::string("[]"),
        std::string("\x00\xff garbage", 10), std::string(300 << 10, ' ')}) {
    SCOPED_TRACE(bad.substr(0, 20));
    fs::create_directories(fs::path(path_).parent_path());
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << bad;
    testing::LogCapture logs;
    SenderMemory m(path_);
    EXPECT_TRUE(m.List().empty());
    ASSERT_EQ(logs.Lines().size(), 1u);
    EXPECT_NE(logs.Lines()[0].find("unreadable"), std::string::npos) << logs.Lines()[0];
    EXPECT_NE(logs.Lines()[0].find("replaced by an empty list"), std::string::npos);
    EXPECT_TRUE(DecodeMemory(Read()).ok());
    SenderMemory next(path_);  // replaced: no second line
    EXPECT_EQ(logs.Lines().size(), 1u);
  }
}

// The doctor's view changes nothing: a corrupt file stays, and says what is wrong with it.
TEST_F(MemoryFile, WithoutRepairACorruptFileIsLeftAlone) {
  fs::create_directories(fs::path(path_).parent_path());
  std::ofstream(path_) << "{";
  testing::LogCapture logs;
  SenderMemory m(path_, /*repair=*/false);
  EXPECT_EQ(m.problem(), "not JSON");
  EXPECT_TRUE(logs.Lines().empty());
  EXPECT_EQ(Read(), "{");
}

TEST_F(MemoryFile, EntriesNoAnnouncementCouldMakeAreSkipped) {
  auto got = DecodeMemory(R"({"senders":[{"name":"A","address":"10.0.0.1","port":0},
      {"name":"B","address":"","port":9},{"name":"C","address":"10.0.0.3","port":"9"},
      {"name":"D","address":"10.0.0.4","port":9}]})");
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].name, "D");
}

// Two corvanes at once: what the other wrote since this one read the file is kept.
TEST_F(MemoryFile, ConcurrentWritersKeepEachOthersEntries) {
  SenderMemory a(path_), b(path_);
  a.Remember(At("A", "10.0.0.1"), 10);
  a.Flush();
  b.Remember(At("B", "10.0.0.2"), 20);
  b.Flush();
  SenderMemory c(path_);
  ASSERT_EQ(c.List().size(), 2u);
  EXPECT_EQ(c.List()[0].name, "B");
  EXPECT_EQ(c.List()[1].name, "A");
}

// A writer killed at any moment leaves the old file or the new one, never one that does not
// read: the child writes without pause and tells each finished write through a pipe, and is
// killed a varying number of writes in, mostly in the middle of the next one.
TEST_F(MemoryFile, KilledWritersNeverLeaveItUnreadable) {
  for (int round = 0; round < 20; ++round) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(p[0]);
      SenderMemory m(path_);
      for (int i = 0;; ++i) {
        m.Remember(At("Sender " + std::to_string(i % 80) + std::string(200, 'x'), "10.0.0.1"), i);
        m.Flush();  // the next write starts at once, so the kill lands in it or just after
        char one = 1;
        if (write(p[1], &one, 1) != 1) _exit(0);
      }
    }
    close(p[1]);
    char buf[64];
    for (int got = 0; got < 1 + round * 3;) {
      ssize_t n = read(p[0], buf, std::min<size_t>(sizeof buf, 1 + round * 3 - got));
      ASSERT_GT(n, 0);
      got += static_cast<int>(n);
    }
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    close(p[0]);
    auto decoded = DecodeMemory(Read());
    ASSERT_TRUE(decoded.ok()) << "round " << round << ": " << decoded.error().text();
    EXPECT_FALSE(decoded->empty());
  }
  // What the killed writers left half written is cleared by the next corvane.
  SenderMemory next(path_);
  for (const auto& e : fs::directory_iterator(fs::path(path_).parent_path())) {
    EXPECT_EQ(e.path().filename(), "senders.json");
  }
}

TEST(DefaultMemoryPath, StateHomeElseHome) {
  const char* state = std::getenv("XDG_STATE_HOME");
  const char* home = std::getenv("HOME");
  const std::string saved_state = state ? state : "", saved_home = home ? home : "";
  setenv("XDG_STATE_HOME", "/s", 1);
  setenv("HOME", "/h", 1);
  EXPECT_EQ(DefaultMemoryPath(), "/s/corvane/senders.json");
  setenv("XDG_STATE_HOME", "relative", 1);
  EXPECT_EQ(DefaultMemoryPath(), "/h/.local/state/corvane/senders.json");
  unsetenv("XDG_STATE_HOME");
  unsetenv("HOME");
  EXPECT_EQ(DefaultMemoryPath(), "");
  if (state) setenv("XDG_STATE_HOME", saved_state.c_str(), 1);
  if (home) setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
}  // namespace corvane::receive
