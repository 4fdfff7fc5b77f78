// The discovery checks: which interfaces can carry the announcements, whether the discovery port
// can be bound (and who holds it if not), whether a firewall rule drops it, and what is heard
// while listening for a few seconds, counted per source address as valid, malformed or from
// this host. Listens only: it sends nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/cidr.h"
#include "doctor/report.h"
#include "doctor/system.h"

namespace corvane::doctor {

struct DiscoverySettings {
  std::chrono::milliseconds listen{3000};
  uint16_t port = 9999;
  std::string group = "239.255.255.250";
  // The configured --allow ranges: announcements from sources outside them are counted as
  // ignored, as the viewer ignores them. Empty: every source is heard.
  std::vector<base::Cidr> allow{};
};

// "discovery.interfaces", "discovery.port", "discovery.firewall" (when the rules can be read)
// and "discovery.listen", in that order. Blocks for the listening time.
std::vector<Check> CheckDiscovery(const Roots& roots, const DiscoverySettings& settings);

}  // namespace corvane::doctor
