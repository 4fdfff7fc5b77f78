// --stats on a disk that fills up and then gets room again, on a small tmpfs mounted in a mount
// namespace of this test's own (needs root; the mount goes away with the process).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cmd/stats_report.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace corvane::cmd {
namespace {

using namespace std::chrono_literals;

// Every line of the file, which must each be one whole JSON object.
std::vector<nlohmann::json> ReadLines(const std::string& path, std::string* broken) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  std::string text = all.str();
  std::vector<nlohmann::json> lines;
  if (!text.empty() && text.back() != '\n') *broken = "no newline at the end: " + text.substr(text.rfind('\n') + 1);
  std::istringstream split(text);
  for (std::string line; std::getline(split, line);) {
    auto j = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) *broken = "not JSON: " + line;
    lines.push_back(j);
  }
  return lines;
}

TEST(StatsFullDisk, EachLineWholeOrNotAtAllAndWritingResumes) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
  ASSERT_EQ(unshare(CLONE_NEWNS), 0) << strerror(errno);
  ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
  char tmpl[] = "/tmp/corvane-stats-disk-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k"), 0) << strerror(errno);
  const std::string path = dir + "/stats.jsonl";

  testing::LogCapture logs;
  media::Statistics stats;
  stats.SetStream({"Studio (10.0.0.2:9756)", "display"});
  auto out = OpenStatsOutput(path);
  ASSERT_TRUE(out.ok()) << out.error().text();
  StatsReporter rep(&stats, std::move(*out), 5ms);
  rep.Start();
  ASSERT_TRUE(testing::Eventually([&] { return std::filesystem::file_size(path) > 0; }, 5s));

  // Fill the rest of the disk; the next lines run into its end part way.
  {
    base::UniqueFd fill(open((dir + "/fill").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fill.valid());
    std::string block(1024, 'x');
    while (write(fill.get(), block.data(), block.size()) > 0) {
    }
    // What a page-sized file leaves, byte by byte.
    while (write(fill.get(), "x", 1) > 0) {
    }
  }
  ASSERT_TRUE(logs.WaitFor(
      "corvane: stats: No space left on device; dropping lines until there is room again", 5s));
  std::string broken;
  const size_t before = ReadLines(path, &broken).size();
  EXPECT_EQ(broken, "") << "while the disk was full";
  EXPECT_GT(before, 0u);

  std::filesystem::remove(dir + "/fill");
  ASSERT_TRUE(logs.WaitFor("corvane: stats: writing lines again (", 5s));
  ASSERT_TRUE(testing::Eventually(
      [&] {
        std::string b;
        return ReadLines(path, &b).size() >= before + 3;
      },
      5s));
  rep.Stop();
  auto lines = ReadLines(path, &broken);
  EXPECT_EQ(broken, "") << "after room was made";
  for (const auto& j : lines) EXPECT_EQ(j["sender"], "Studio (10.0.0.2:9756)");
  EXPECT_EQ(logs.Count("dropping lines until there is room again"), 1u);
  EXPECT_EQ(logs.Count("writing lines again"), 1u);
  umount2(dir.c_str(), MNT_DETACH);
  rmdir(dir.c_str());
}

}  // namespace
}  // namespace corvane::cmd
