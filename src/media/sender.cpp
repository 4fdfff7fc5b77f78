#include "media/sender.h"

#include "base/quote.h"

namespace corvane::media {

std::string JoinHostPort(const std::string& host, int64_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// Name and address come from the network: escaped, since this text goes to the terminal
// (--list) and into log lines.
std::string Sender::String() const {
  return base::Escape(name) + " (" + JoinHostPort(base::Escape(address), port) + ")";
}

std::string Sender::Key() const { return name + ":" + address; }

}  // namespace corvane::media
