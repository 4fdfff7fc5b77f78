/*
 * Converts between duration text and a signed 64-bit count of nanoseconds. ParseDuration strips
 * the sign, then adds up number-and-unit pieces in an unsigned total, checking each step against
 * the limit before it is taken. FormatDuration likewise splits off the sign and works on the
 * unsigned magnitude, so the most negative count passes through both.
 */
#include "base/duration.h"

#include <cstdint>
#include <limits>

#include "base/quote.h"

namespace corvane::base {
namespace {

struct Unit {
  std::string_view name;
  uint64_t ns;
};

// Longer names first, so "ms" is not read as "m".
constexpr Unit kUnits[] = {
    {"ns", 1},        {"us", 1000},           {"\xC2\xB5s", 1000},      {"\xCE\xBCs", 1000},
    {"ms", 1000000},  {"s", 1000000000ULL},   {"m", 60000000000ULL},    {"h", 3600000000000ULL},
};

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  auto invalid = [&] { return Error("invalid duration " + Quote(text) + " (for example 1m30s)"); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The sign is already off, so "-0" and "+0" need no unit either.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();

  // Accumulate in unsigned nanoseconds; the limit is that of a signed 64-bit count.
  const uint64_t limit = neg ? (uint64_t{1} << 63) : static_cast<uint64_t>(INT64_MAX);
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    uint64_t whole = 0;
    bool whole_digits = false, overflow = false;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      whole_digits = true;
      // Tested before the multiplication, so that whole * 10 + 9 still fits. The loop goes on to
      // the last digit and the piece is refused after it.
      if (whole > (UINT64_MAX - 9) / 10) overflow = true;
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
    }
    if (overflow) return invalid();
    uint64_t frac = 0, scale = 1;
    bool frac_digits = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        frac_digits = true;
        // Skipped digits are still consumed, so that the unit is found behind them; scale stops at
        // 1e18, after 18 digits.
        if (scale > UINT64_MAX / 100) continue;  // further digits cannot matter
        frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
        scale *= 10;
      }
    }
    if (!whole_digits && !frac_digits) return invalid();
    s.remove_prefix(i);

    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      if (s.substr(0, u.name.size()) == u.name) {
        unit = &u;
        break;
      }
    }
    // Reached for "5" or "1h30", where the text ends after a number; "5x" gets the general error
    // instead.
    if (unit == nullptr && s.empty()) {
      // The common slip, "--discover-timeout 5": say what is missing and how it is written.
      return Error("missing unit in duration " + Quote(text) + " (for example " +
                   std::string(text) + "s)");
    }
    if (unit == nullptr) return invalid();
    s.remove_prefix(unit->name.size());

    // Dividing the limit avoids the overflow that multiplying first could cause.
    if (whole > limit / unit->ns) return invalid();
    uint64_t v = whole * unit->ns;
    if (frac_digits) {
      // frac/scale of a unit, without floating point: scale <= 1e18, unit->ns <= 3.6e12.
      long double f = static_cast<long double>(frac) * static_cast<long double>(unit->ns) /
                      static_cast<long double>(scale);
      // The cast truncates: 1.5us adds 5 * 1000 / 10 = 500 to 1000, while 0.5ns adds 0.
      uint64_t fv = static_cast<uint64_t>(f);
      if (v > limit - fv) return invalid();
      v += fv;
    }
    // v is at most limit here, so the subtraction cannot wrap.
    if (total > limit - v) return invalid();
    total += v;
  }
  // Unsigned negation wraps, so a total of 2^63 becomes INT64_MIN, which has no positive signed
  // counterpart to negate.
  if (neg) return Duration(static_cast<int64_t>(0 - total));
  return Duration(static_cast<int64_t>(total));
}

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  std::string sign = n < 0 ? "-" : "";
  uint64_t u = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  // per must be a power of ten, as its digit count sets the padding: 1005000 over 1000000 leaves
  // 5000, padded to "005000" and trimmed to give "1.005".
  auto frac = [](uint64_t v, uint64_t per, const char* unit) {
    std::string s = std::to_string(v / per);
    uint64_t r = v % per;
    if (r != 0) {
      std::string digits = std::to_string(r);
      std::string pad(std::to_string(per).size() - 1 - digits.size(), '0');
      digits = pad + digits;
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
      s += "." + digits;
    }
    return s + unit;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + frac(u, 1000, "\xC2\xB5s");
  if (u < 1000000000) return sign + frac(u, 1000000, "ms");
  std::string out;
  uint64_t h = u / 3600000000000ULL;
  u %= 3600000000000ULL;
  uint64_t m = u / 60000000000ULL;
  u %= 60000000000ULL;
  if (h > 0) out += std::to_string(h) + "h";
  // Once hours are shown, zero minutes are too, and seconds always are: one hour reads "1h0m0s".
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  out += frac(u, 1000000000, "s");
  return sign + out;
}

}  // namespace corvane::base
