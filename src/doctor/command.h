// Runs a system tool (nft, iptables-save) whose answer the doctor reads: no shell, standard input
// from /dev/null, standard output and error together into one bounded buffer, and a time limit
// after which the child is killed. The caller's thread waits; the child is always reaped.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/result.h"

namespace corvane::doctor {

struct CommandOutput {
  int status = -1;  // exit status; -1 when killed by a signal (or the time limit)
  bool timed_out = false;
  std::string output;  // stdout and stderr as they came, at most the byte limit
};

// argv[0] is looked up in PATH and then in /usr/sbin and /sbin (where a user's PATH may not
// reach). An error only when it cannot be found or started.
base::Result<CommandOutput> RunCommand(const std::vector<std::string>& argv,
                                       std::chrono::milliseconds limit, size_t max_bytes = 1 << 20);

// The full path of a program, or empty when there is none.
std::string FindProgram(const std::string& name);

}  // namespace corvane::doctor
