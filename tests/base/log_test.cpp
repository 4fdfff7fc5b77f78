/*
 * Checks the timestamp prefix, then points stderr at a pipe while eight threads log, and matches
 * every captured line against the full expected shape.
 */
#include "base/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <thread>
#include <vector>

namespace corvane::base {
namespace {

TEST(Log, PrefixIsLocalDateAndTime) {
  // Pins the zone so the expected text does not depend on the machine; the change lasts for the
  // rest of the process.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(LogPrefix(1709283907), "2024/03/01 09:05:07 ");
}

// Lines written by many threads at once arrive whole, one per message.
TEST(Log, ConcurrentLinesStayWhole) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int saved = dup(STDERR_FILENO);
  dup2(fds[1], STDERR_FILENO);
  close(fds[1]);
  std::string captured;
  // Reads while the writers run: 1600 lines of over 100 bytes can overfill a pipe and block them.
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) captured.append(buf, static_cast<size_t>(n));
  });
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < 8; ++t) {
      writers.emplace_back([t] {
        for (int i = 0; i < 200; ++i) Logf("receive: task %d line %d %s", t, i, std::string(100, 'x').c_str());
      });
    }
  }
  // Replaces the last write end of the pipe, which gives the reader its end of file; joining first
  // would hang.
  dup2(saved, STDERR_FILENO);
  close(saved);
  reader.join();
  close(fds[0]);

  std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} receive: task \d line \d+ x{100})");
  size_t count = 0, start = 0;
  for (size_t nl; (nl = captured.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string l = captured.substr(start, nl - start);
    EXPECT_TRUE(std::regex_match(l, line)) << l;
    ++count;
  }
  EXPECT_EQ(count, 8u * 200u);
}

}  // namespace
}  // namespace corvane::base
