#include "cmd/teardown.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/log.h"

namespace corvane::cmd {

BoundedTeardown::BoundedTeardown(std::function<void()> teardown)
    : thread_([this, teardown = std::move(teardown)] {
        teardown();
        done_.Close();
      }) {}

void TearDownWithin(std::function<void()> teardown, int status) {
  BoundedTeardown t(std::move(teardown));
  if (t.WaitFor(kTeardownLimit)) return;
  base::Logf("corvane: shutdown: gave up waiting for the outputs to stop after %.1fs",
             std::chrono::duration<double>(kTeardownLimit).count());
  std::fflush(stderr);
  // Not exit: static destructors would run under the teardown thread that still uses them.
  std::_Exit(status);
}

}  // namespace corvane::cmd
