// The entry point's bounded teardown: one that finishes is waited for, one that hangs is given
// up on at the limit (and still joined once it ends); and once the program is taking itself
// down, a SIGTERM or SIGINT ends the process at once with status 0, even where the window
// library's handler used to swallow it.
#include "cmd/teardown.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include "cmd/stop_signals.h"

namespace corvane::cmd {
namespace {

using namespace std::chrono_literals;

TEST(BoundedTeardown, WaitsForATeardownThatFinishes) {
  bool ran = false;
  BoundedTeardown t([&] { ran = true; });
  EXPECT_TRUE(t.WaitFor(10s));
  EXPECT_TRUE(ran);
}

TEST(BoundedTeardown, GivesUpAtTheLimitOnOneThatHangs) {
  base::Signal release;
  BoundedTeardown t([&] { release.Wait(); });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(t.WaitFor(100ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
  release.Close();  // the destructor joins the thread, which can end now
}

void SwallowSignal(int) {}

TEST(StopSignalsDeathTest, AfterEndAtNextSignalASignalEndsTheProcessWithStatusZero) {
  for (int sig : {SIGTERM, SIGINT}) {
    EXPECT_EXIT(
        {
          std::signal(sig, SwallowSignal);  // as the window library leaves it
          std::raise(sig);                  // the first one: taken and swallowed
          StopSignals::EndAtNextSignal();
          std::raise(sig);
          std::exit(3);
        },
        ::testing::ExitedWithCode(0), "")
        << sig;
  }
}

}  // namespace
}  // namespace corvane::cmd
