// Who holds what, read from a /proc tree: the open descriptors of every process that this user
// may look at, and the UDP sockets bound to a port. Only reads; a process that goes away during
// the scan is skipped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "doctor/system.h"

namespace corvane::doctor {

struct FdUse {
  int pid = 0;
  std::string comm;  // the process name as /proc/PID/comm gives it; not escaped
  int fd = -1;
  int flags = 0;  // the open flags from fdinfo (O_ACCMODE part tells read/write)
};

struct FdScan {
  std::vector<FdUse> uses;
  bool incomplete = false;  // some processes' descriptors could not be read (other users')
};

// Every open descriptor whose link target is one of `targets`, in every process (the caller's
// own included: it should have closed what it opened itself before asking).
FdScan FindOpenFiles(const Roots& roots, const std::vector<std::string>& targets);

// The socket inodes of UDP sockets (IPv4 and IPv6) bound to local port `port`.
std::vector<uint64_t> UdpPortInodes(const Roots& roots, uint16_t port);

// The descriptors that hold one of those sockets.
FdScan FindSockets(const Roots& roots, const std::vector<uint64_t>& inodes);

// "pid 812 (othertool)", the name quoted when it is not plain.
std::string DescribeProcess(const FdUse& use);

}  // namespace corvane::doctor
