// Address ranges as written on a command line ("10.77.0.0/24", "fd00::/8", a bare address for
// one host) and the test of an address against them. Addresses are compared as numbers, so an
// IPv4 address written as IPv4-mapped IPv6 ("::ffff:10.77.0.5") matches an IPv4 range.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace corvane::base {

struct Cidr {
  std::array<uint8_t, 16> addr{};  // IPv4 as IPv4-mapped IPv6
  int bits = 0;                    // prefix length over the 128 bits
  std::string text;                // as written

  bool Contains(const std::array<uint8_t, 16>& a) const;
};

// One range; errors read "invalid address range %q".
Result<Cidr> ParseCidr(std::string_view text);
// A comma-separated list of ranges (blanks around each allowed); an empty text is no range.
Result<std::vector<Cidr>> ParseCidrList(std::string_view text);

// An IPv4 or IPv6 literal as 16 bytes (IPv4 mapped); false for anything else (a host name).
bool ParseIp(std::string_view text, std::array<uint8_t, 16>* out);

// True when text is an IP literal inside one of the ranges.
bool InRanges(const std::vector<Cidr>& ranges, std::string_view text);

// True for an address that reaches this host whatever host says it: 127.0.0.0/8, ::1, the
// unspecified 0.0.0.0 and :: (a connect to them goes to this host), their IPv4-mapped forms,
// and the name localhost with its subdomains.
bool IsThisHostOnly(std::string_view host);

}  // namespace corvane::base
