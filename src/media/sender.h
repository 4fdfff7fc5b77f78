// Sender: one stream source, as discovery hears it or as --connect names it. A plain value.
// SenderSource is what the viewer and the controller need of discovery: a fresh snapshot list.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace corvane::media {

struct Sender {
  std::string name;
  std::string address;  // IPv4/IPv6 literal or host name
  int64_t port = 0;
  bool audio_and_video = false;
  std::string version;
  std::chrono::steady_clock::time_point last_seen{};  // discovery only; epoch when unset

  // "Name (host:port)", the host in square brackets when it contains a colon; control
  // characters of either escaped as %q does (base::Escape).
  std::string String() const;
  // Discovery's table key: name + ":" + address.
  std::string Key() const;
};

// "host:port", or "[host]:port" when host contains a colon.
std::string JoinHostPort(const std::string& host, int64_t port);

class SenderSource {
 public:
  virtual ~SenderSource() = default;
  // A new list with a copy of every sender known now, the most recently heard first.
  virtual std::vector<Sender> Senders() const = 0;
};

}  // namespace corvane::media
