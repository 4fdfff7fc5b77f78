// Sender: one stream source, as discovery hears it or as --connect names it. A plain value.
// SenderSource is what the viewer and the controller need of discovery: a fresh snapshot list.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::media {

struct Sender {
  std::string name;
  std::string address;  // IPv4/IPv6 literal or host name
  int64_t port = 0;
  bool audio_and_video = false;
  std::string version;
  std::chrono::steady_clock::time_point last_seen{};  // discovery only; epoch when unset
  // The source of the announcement when it named another host as `address`; empty when the
  // sender announced itself, and for senders not heard by discovery.
  std::string announced_by{};
  // Where this name was last streamed from, when that is not `address`: the sender moved, or
  // another host uses its name. Empty otherwise.
  std::string was_at{};
  // Not heard now: known from the senders streamed from before.
  bool remembered_only = false;
  // Heard from another host: its address is not dialled where it reaches only this host.
  bool from_other_host = false;

  // "Name (host:port)", the host in square brackets when it contains a colon, or
  // "Name (host:port, announced by SOURCE)"; control characters escaped as %q does
  // (base::Escape).
  std::string String() const;
  // Discovery's table key: name + ":" + address.
  std::string Key() const;
};

// True when the letters of name come from more than one of the Latin, Greek and Cyrillic
// scripts, as in a look-alike of a Latin name with a Cyrillic "а" in it.
bool MixesScripts(std::string_view name);

// The menu's row for s among all the senders listed: the name alone, or "NAME @ ADDRESS" when
// the name alone could mislead (another row has the same name, its letters mix scripts, it
// was streamed from elsewhere: then with "(was ADDRESS)"), or "NAME (ADDRESS, announced by
// SOURCE)" when another host announced it. Escaped as String() is.
std::string MenuLabel(const Sender& s, const std::vector<Sender>& all);

// "host:port", or "[host]:port" when host contains a colon.
std::string JoinHostPort(const std::string& host, int64_t port);

class SenderSource {
 public:
  virtual ~SenderSource() = default;
  // A new list with a copy of every sender known now, the most recently heard first.
  virtual std::vector<Sender> Senders() const = 0;
};

}  // namespace corvane::media
