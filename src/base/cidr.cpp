/*
 * Turns IP literals into one 16-byte form and tests them against prefix ranges. ParseCidrList
 * splits at commas, ParseCidr splits each piece at its slash, and ParseIp converts both the
 * range's address and the address InRanges later tests. Because IPv4 is mapped into the same 128
 * bits, Contains needs a single prefix comparison for both families.
 */
#include "base/cidr.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

#include "base/quote.h"

namespace corvane::base {
namespace {

constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool IsMapped(const std::array<uint8_t, 16>& a) {
  return std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), a.begin());
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool ParseIp(std::string_view text, std::array<uint8_t, 16>* out) {
  // INET6_ADDRSTRLEN counts the terminating NUL, so a shorter text leaves at least one zero byte
  // in buf, which inet_pton needs because a string_view has no terminator.
  if (text.size() >= INET6_ADDRSTRLEN) return false;
  char buf[INET6_ADDRSTRLEN] = {};
  std::memcpy(buf, text.data(), text.size());
  in_addr v4{};
  if (inet_pton(AF_INET, buf, &v4) == 1) {
    out->fill(0);
    std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), out->begin());
    std::memcpy(out->data() + 12, &v4, 4);
    return true;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, buf, &v6) == 1) {
    std::memcpy(out->data(), &v6, 16);
    return true;
  }
  return false;
}

bool Cidr::Contains(const std::array<uint8_t, 16>& a) const {
  int left = bits;
  for (size_t i = 0; i < 16 && left > 0; ++i, left -= 8) {
    const uint8_t mask = left >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - left));
    if ((a[i] & mask) != (addr[i] & mask)) return false;
  }
  return true;
}

Result<Cidr> ParseCidr(std::string_view text) {
  const Error bad(ErrorCode::kInvalidArgument, "invalid address range " + Quote(text));
  Cidr c;
  c.text = std::string(text);
  std::string_view host = text;
  int bits = -1;
  if (size_t slash = text.find('/'); slash != std::string_view::npos) {
    host = text.substr(0, slash);
    std::string_view len = text.substr(slash + 1);
    // from_chars accepts a minus sign, and "/-1" would then look like a missing prefix length
    // below.
    if (len.empty() || len.size() > 3 || len[0] < '0' || len[0] > '9') return bad;
    auto [p, ec] = std::from_chars(len.data(), len.data() + len.size(), bits);
    if (ec != std::errc() || p != len.data() + len.size()) return bad;
  }
  if (!ParseIp(host, &c.addr)) return bad;
  const bool v4 = host.find(':') == std::string_view::npos;
  const int max = v4 ? 32 : 128;
  if (bits < 0) bits = max;
  if (bits > max) return bad;
  c.bits = v4 ? bits + 96 : bits;
  return c;
}

Result<std::vector<Cidr>> ParseCidrList(std::string_view text) {
  std::vector<Cidr> out;
  if (Trim(text).empty()) return out;
  for (size_t start = 0;;) {
    size_t comma = text.find(',', start);
    // On the last piece comma is npos and substr clamps the length. An empty piece, as after a
    // trailing comma, fails in ParseCidr.
    std::string_view piece = Trim(text.substr(start, comma - start));
    Result<Cidr> c = ParseCidr(piece);
    if (!c.ok()) return c.error();
    out.push_back(std::move(*c));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

bool InRanges(const std::vector<Cidr>& ranges, std::string_view text) {
  std::array<uint8_t, 16> a{};
  // A host name is in no range; it is not resolved.
  if (!ParseIp(text, &a)) return false;
  return std::any_of(ranges.begin(), ranges.end(), [&](const Cidr& c) { return c.Contains(a); });
}

bool IsThisHostOnly(std::string_view host) {
  std::array<uint8_t, 16> a{};
  if (ParseIp(host, &a)) {
    static const std::array<uint8_t, 16> kZero{};
    std::array<uint8_t, 16> loop6{};
    loop6[15] = 1;
    if (a == kZero || a == loop6) return true;
    if (IsMapped(a)) return a[12] == 127 || (a[12] == 0 && a[13] == 0 && a[14] == 0 && a[15] == 0);
    return false;
  }
  std::string name;
  for (char ch : host)
    name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
  while (!name.empty() && name.back() == '.') name.pop_back();
  // Trailing dots are gone, so "LOCALHOST." matches; the dot in ".localhost" keeps "notlocalhost"
  // out.
  return name == "localhost" || name.ends_with(".localhost") || name == "localhost.localdomain" ||
         name == "ip6-localhost" || name == "ip6-loopback";
}

}  // namespace corvane::base
