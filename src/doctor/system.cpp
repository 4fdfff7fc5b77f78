/*
 * Wraps the POSIX calls that read files, links and directories in bounded helpers, and maps paths
 * into the tree that Roots describes. Callers join a member of Roots with a relative path and pass
 * the result to a helper, which reports failure as an empty optional or an empty list, without a
 * reason. The helpers keep no state between calls.
 */
#include "doctor/system.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "base/fd.h"

namespace corvane::doctor {

Roots Roots::Under(std::string_view root) {
  std::string r(root);
  while (!r.empty() && r.back() == '/') r.pop_back();
  // "/" has lost its slash by now and gets the defaults; "/mnt/img/" gives "/mnt/img/sys" and so
  // on.
  if (r.empty()) return Roots{};
  return Roots{r + "/sys", r + "/proc", r + "/dev", r + "/lib/modules", r + "/etc"};
}

std::string Roots::DevicePath(const std::string& path) const {
  // Cutting four characters keeps the slash: with dev "/img/dev", "/dev/video10" becomes
  // "/img/dev/video10".
  if (path.rfind("/dev/", 0) == 0) return dev + path.substr(4);
  return path;
}

std::optional<std::string> ReadFile(const std::string& path, size_t limit) {
  // O_NONBLOCK: a FIFO or a device planted where a file is expected must not hang the doctor.
  base::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return std::nullopt;
  std::string out;
  char buf[8192];
  while (out.size() < limit) {
    ssize_t n = read(fd.get(), buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0 && errno == EINTR) continue;
    // An error after some bytes keeps those bytes; only a failed first read gives nullopt, while
    // an empty file gives an empty string.
    if (n < 0) return out.empty() ? std::nullopt : std::optional<std::string>(out);
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::optional<std::string> ReadValue(const std::string& path) {
  auto v = ReadFile(path, 4096);
  if (!v) return v;
  while (!v->empty() && (v->back() == '\n' || v->back() == ' ' || v->back() == '\t')) v->pop_back();
  return v;
}

std::vector<std::string> ListDir(const std::string& path, size_t limit) {
  std::vector<std::string> names;
  struct CloseDir {
    void operator()(DIR* d) const { closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> dir(opendir(path.c_str()));
  if (!dir) return names;
  // The limit applies before the sort, so in a larger directory readdir's order decides which
  // names are kept.
  while (names.size() < limit) {
    const dirent* e = readdir(dir.get());
    if (e == nullptr) break;
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::optional<std::string> ReadLink(const std::string& path) {
  char buf[PATH_MAX];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  // readlink cuts a long target without an error, so a completely full buffer is treated as
  // truncated.
  if (n < 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    out.emplace_back(s.substr(start, i == std::string_view::npos ? s.size() - start : i - start));
    // The piece after the last separator is added before returning: "a,,b" gives "a", "", "b", and
    // an empty string gives one empty piece.
    if (i == std::string_view::npos) return out;
    start = i + 1;
  }
}

}  // namespace corvane::doctor
