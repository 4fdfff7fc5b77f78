// Where the doctor reads the machine: the /sys, /proc and /dev trees, all under one root that is
// "/" on a running system and a prepared directory in tests or when looking at a mounted system
// image. Every read goes through these helpers, so a fake tree takes exactly the code path of the
// real one. The reads are bounded: a file is taken up to a size limit, a directory listing up to
// a number of entries.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::doctor {

struct Roots {
  std::string sys = "/sys";
  std::string proc = "/proc";
  std::string dev = "/dev";
  std::string lib_modules = "/lib/modules";
  std::string etc = "/etc";

  // The trees under `root`; the real ones when it is empty or "/".
  static Roots Under(std::string_view root);

  // A path as the running system names it ("/dev/video10") turned into the file to open: under
  // the dev root when it lies in /dev, else unchanged.
  std::string DevicePath(const std::string& path) const;
};

// The file's bytes, at most `limit` of them; nullopt when it cannot be opened or read.
std::optional<std::string> ReadFile(const std::string& path, size_t limit = 64 * 1024);
// ReadFile without the trailing white space (sysfs values end in a newline).
std::optional<std::string> ReadValue(const std::string& path);
// The names in a directory (no "." or ".."), sorted, at most `limit`; empty when unreadable.
std::vector<std::string> ListDir(const std::string& path, size_t limit = 100000);
bool Exists(const std::string& path);
// The target of a symbolic link; nullopt when path is no link or cannot be read.
std::optional<std::string> ReadLink(const std::string& path);
// Splits on `sep`, keeping empty pieces.
std::vector<std::string> Split(std::string_view s, char sep);

}  // namespace corvane::doctor
