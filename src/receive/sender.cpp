/*
 * Formats a sender's name, address and port as text.
 */
#include "receive/sender.h"

namespace corvane::receive {

std::string JoinHostPort(const std::string& host, int64_t port) {
  // Brackets keep an IPv6 host's colons apart from the port's: [fe80::1]:80.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

std::string Sender::String() const { return Name + " (" + JoinHostPort(Address, Port) + ")"; }

// Senders that differ only in port share a key.
std::string Sender::key() const { return Name + ":" + Address; }

}  // namespace corvane::receive
