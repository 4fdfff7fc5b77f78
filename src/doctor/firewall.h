// Reading firewall rules for what would stop announcements from arriving: rules that drop or
// reject UDP to the discovery port, and input chains that drop by default without accepting it.
// Pure text parsers over the output of `nft list ruleset` and `iptables-save`, so they can be
// tested on written examples; a heuristic, not a packet-filter evaluator (a rule limited to one
// interface or address is still reported, as a likely cause rather than a certain one).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::doctor {

struct FirewallFinding {
  std::string where;  // "nft inet filter input", "iptables INPUT"
  std::string rule;   // the rule as written, or "policy drop"
  std::string fix;    // one command that lets the port through
};

std::vector<FirewallFinding> FindNftDrops(std::string_view ruleset, uint16_t port);
std::vector<FirewallFinding> FindIptablesDrops(std::string_view save, uint16_t port);

// True when `spec` (one port "9999", a range "9000-10000" or "9000:10000", or a comma list of
// those) contains port.
bool PortSpecHas(std::string_view spec, uint16_t port);

}  // namespace corvane::doctor
