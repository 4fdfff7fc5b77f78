// Small text helpers shared across areas: the JSON readers' key matching and the "on"/"off" of
// log lines and menu labels.
#pragma once

#include <string_view>

namespace corvane::base {

// True when a and b differ at most in the letter case of ASCII letters.
inline bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// "on" or "off".
inline const char* OnOff(bool b) { return b ? "on" : "off"; }

}  // namespace corvane::base
