/*
 * Walks the descriptor links of each process under the proc root and keeps those whose target
 * passes a test given by the caller. FindOpenFiles tests for paths. Finding who holds a UDP port
 * takes two calls in order: UdpPortInodes turns the port into socket inodes, and FindSockets turns
 * those into descriptors. DescribeProcess renders one hit for a message. No state is kept between
 * calls, so each one reads the tree afresh.
 */
#include "doctor/procfs.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <functional>
#include <set>

#include "base/quote.h"

namespace corvane::doctor {
namespace {

// The whole string must be a number: "812" passes, "self", "812x" and "" do not. This is what
// picks the process directories out of the other names in /proc.
bool ParseInt(std::string_view s, int* out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Scans /proc/PID/fd/* of every process; `match` sees each link target.
FdScan ScanFds(const Roots& roots, const std::function<bool(const std::string&)>& match) {
  FdScan scan;
  for (const std::string& entry : ListDir(roots.proc)) {
    int pid = 0;
    if (!ParseInt(entry, &pid)) continue;
    const std::string base = roots.proc + "/" + entry;
    const std::string fd_dir = base + "/fd";
    // EACCES means the process exists but belongs to someone else, so the result is marked
    // partial. A process that has exited since the listing fails with another error and is just
    // skipped.
    if (access(fd_dir.c_str(), R_OK | X_OK) != 0) {
      if (errno == EACCES) scan.incomplete = true;
      continue;
    }
    std::string comm;
    for (const std::string& fd_name : ListDir(fd_dir)) {
      int fd = -1;
      if (!ParseInt(fd_name, &fd)) continue;
      auto target = ReadLink(fd_dir + "/" + fd_name);
      if (!target || !match(*target)) continue;
      // The name is read at the first matching descriptor and reused for later ones, so processes
      // without a hit cost no extra read.
      if (comm.empty()) comm = ReadValue(base + "/comm").value_or("?");
      FdUse use{pid, comm, fd, 0};
      if (auto info = ReadFile(base + "/fdinfo/" + fd_name, 4096)) {
        size_t at = info->find("flags:");
        if (at != std::string::npos) {
          // fdinfo prints the flags in octal after a tab, which strtol skips: 0100002 has O_RDWR
          // in its access bits. If fdinfo cannot be read, flags stay 0, which looks like O_RDONLY.
          use.flags = static_cast<int>(std::strtol(info->c_str() + at + 6, nullptr, 8));
        }
      }
      scan.uses.push_back(std::move(use));
    }
  }
  return scan;
}

}  // namespace

FdScan FindOpenFiles(const Roots& roots, const std::vector<std::string>& targets) {
  return ScanFds(roots, [&](const std::string& t) {
    return std::find(targets.begin(), targets.end(), t) != targets.end();
  });
}

std::vector<uint64_t> UdpPortInodes(const Roots& roots, uint16_t port) {
  std::vector<uint64_t> inodes;
  for (const char* table : {"/net/udp", "/net/udp6"}) {
    auto text = ReadFile(roots.proc + table, 4 * 1024 * 1024);
    if (!text) continue;
    bool header = true;
    for (const std::string& line : Split(*text, '\n')) {
      if (header) {
        header = false;
        continue;
      }
      // "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout
      // inode"
      std::vector<std::string> fields;
      size_t i = 0;
      while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        size_t j = line.find(' ', i);
        if (j == std::string::npos) j = line.size();
        if (j > i) fields.push_back(line.substr(i, j - i));
        i = j;
      }
      // The inode is the tenth field, because each queue pair is one word in the rows. The empty
      // piece after the last newline is dropped here too.
      if (fields.size() < 10) continue;
      const std::string& local = fields[1];
      size_t colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      // The port is in hexadecimal after the last colon: 0100007F:14E9 is port 5353.
      if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) != port) continue;
      uint64_t inode = std::strtoull(fields[9].c_str(), nullptr, 10);
      if (inode != 0) inodes.push_back(inode);
    }
  }
  return inodes;
}

FdScan FindSockets(const Roots& roots, const std::vector<uint64_t>& inodes) {
  std::set<std::string> targets;
  // The link of a socket descriptor reads like socket:[48213], so the comparison is on whole
  // strings.
  for (uint64_t i : inodes) targets.insert("socket:[" + std::to_string(i) + "]");
  return ScanFds(roots, [&](const std::string& t) { return targets.count(t) != 0; });
}

std::string DescribeProcess(const FdUse& use) {
  bool plain = !use.comm.empty() && std::all_of(use.comm.begin(), use.comm.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == ':' || c == '/';
  });
  return "pid " + std::to_string(use.pid) + " (" + (plain ? use.comm : base::Quote(use.comm)) + ")";
}

}  // namespace corvane::doctor
