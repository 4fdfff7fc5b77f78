// A fault that repeats with every block is logged once, then at most once per five seconds with
// the number of copies held back; other lines are not held back by it.
#include "base/repeat_log.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace corvane::base {
namespace {

using namespace std::chrono_literals;

TEST(RepeatLog, WritesALineOnceThenAtMostEveryFiveSecondsWithTheCount) {
  corvane::testing::LogCapture logs;
  RepeatLog log;
  auto t0 = RepeatLog::Clock::time_point{} + 1h;
  // 137 faults a minute, one every ~440 ms, for one minute.
  for (int i = 0; i < 137; ++i) log.Log("audio: unexpected EOF", t0 + i * 440ms);
  log.Log("audio: write to player: timed out", t0 + 1s);
  std::vector<std::string> lines = logs.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "audio: unexpected EOF");
  EXPECT_EQ(logs.Count("audio: write to player: timed out"), 1u);
  // One line at the start and one per 5 s after it: at most 13 in 60 s.
  size_t eof = logs.Count("audio: unexpected EOF");
  EXPECT_GE(eof, 11u);
  EXPECT_LE(eof, 13u);
  EXPECT_EQ(logs.Count("audio: unexpected EOF (11 repeats suppressed)"), eof - 1) << [&] {
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    return all;
  }();
}

TEST(RepeatLog, ALineAfterAQuietSpellIsWrittenPlain) {
  corvane::testing::LogCapture logs;
  RepeatLog log;
  auto t0 = RepeatLog::Clock::time_point{} + 1h;
  log.Log("audio: x", t0);
  log.Log("audio: x", t0 + 6s);
  log.Log("audio: x", t0 + 12s);
  EXPECT_EQ(logs.Count("audio: x"), 3u);
  EXPECT_EQ(logs.Count("suppressed"), 0u);
}

}  // namespace
}  // namespace corvane::base
