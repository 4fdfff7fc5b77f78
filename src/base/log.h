// The process-wide logger. Every diagnostic is one line on standard error, prefixed with the
// local time as "2024/03/01 09:05:07 ". Any thread may log; each message is written whole with
// one write, so lines of different tasks never interleave.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

namespace corvane::base {

// Writes msg as one log line.
void Log(std::string_view msg);

// printf-style form of Log.
void Logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Logs msg and ends the process at once with status 1, running no clean-up.
[[noreturn]] void Fatal(std::string_view msg);

// The timestamp prefix for a given time, e.g. "2024/03/01 09:05:07 ". Exposed for tests.
std::string LogPrefix(std::time_t t);

// Test hook: while a hook is installed, each message (without prefix or newline) goes to it
// as well as to standard error. Pass nullptr to remove it.
void SetLogHook(std::function<void(std::string_view)> hook);

}  // namespace corvane::base
