/*
 * Log builds the complete line, sends it to standard error, then passes the bare message to the
 * installed hook. Logf and Fatal go through Log, and hook_mu guards only the hook, not the write.
 */
#include "base/log.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "base/mutex.h"

namespace corvane::base {
namespace {

Mutex hook_mu;
std::function<void(std::string_view)> hook GUARDED_BY(hook_mu);

void WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      // Any other error drops the rest of the line.
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

}  // namespace

std::string LogPrefix(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

void Log(std::string_view msg) {
  std::string line = LogPrefix(std::time(nullptr));
  line.append(msg);
  if (line.back() != '\n') line.push_back('\n');
  // One write per line: stderr is unbuffered and write(2) on a pipe or tty keeps a line whole.
  WriteAll(STDERR_FILENO, line.data(), line.size());
  MutexLock lock(&hook_mu);
  // Runs under hook_mu, which is not recursive, so a hook must not call Log or SetLogHook.
  if (hook) hook(msg);
}

void Logf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // The measuring pass uses up ap, so the formatting pass needs its own copy.
  va_list ap2;
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string s(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(s.data(), s.size() + 1, fmt, ap2);
  va_end(ap2);
  Log(s);
}

void Fatal(std::string_view msg) {
  Log(msg);
  std::_Exit(1);
}

void SetLogHook(std::function<void(std::string_view)> h) {
  MutexLock lock(&hook_mu);
  hook = std::move(h);
}

}  // namespace corvane::base
