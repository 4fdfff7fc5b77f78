/*
 * Turns senders into text for people and keys for lookup, and detects names whose letters mix
 * scripts. MenuLabel relies on that check to decide whether a name may stand without its address.
 * Display text goes through base::Escape, while comparisons and Key use the raw strings.
 */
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
  std::string by;
  if (!announced_by.empty() && announced_by != address) {
    by = ", announced by " + base::Escape(announced_by);
  }
  return base::Escape(name) + " (" + JoinHostPort(base::Escape(address), port) + by + ")";
}

namespace {

// One bit per script, so that MixesScripts can collect them with OR.
enum Script : unsigned { kLatin = 1, kGreek = 2, kCyrillic = 4 };

// The script of one code point, 0 for anything that is none of the three (digits, blanks,
// punctuation, other scripts).
unsigned ScriptOf(uint32_t cp) {
  if ((cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z')) return kLatin;
  // 0xD7 and 0xF7 are the multiplication and division signs, which sit among the Latin letters.
  if ((cp >= 0xC0 && cp <= 0x24F && cp != 0xD7 && cp != 0xF7) || (cp >= 0x1E00 && cp <= 0x1EFF)) {
    return kLatin;
  }
  if ((cp >= 0x370 && cp <= 0x3FF) || (cp >= 0x1F00 && cp <= 0x1FFF)) return kGreek;
  if ((cp >= 0x400 && cp <= 0x52F) || (cp >= 0x1C80 && cp <= 0x1C8F) ||
      (cp >= 0x2DE0 && cp <= 0x2DFF) || (cp >= 0xA640 && cp <= 0xA69F)) {
    return kCyrillic;
  }
  return 0;
}

}  // namespace

bool MixesScripts(std::string_view name) {
  unsigned seen = 0;
  for (size_t i = 0; i < name.size();) {
    const auto b = static_cast<unsigned char>(name[i]);
    uint32_t cp = b;
    size_t len = 1;
    // The lead byte gives the UTF-8 length and the top bits. For D0 B0, 0xD0 & 0x1F is 0x10, and
    // shifting in 0x30 gives 0x430, a Cyrillic letter. A stray continuation byte counts as one
    // code point below 0xC0 and adds no script.
    if (b >= 0xF0) {
      len = 4, cp = b & 0x07;
    } else if (b >= 0xE0) {
      len = 3, cp = b & 0x0F;
    } else if (b >= 0xC0) {
      len = 2, cp = b & 0x1F;
    }
    // A sequence cut off by the end of the name is ignored rather than read past the end.
    if (i + len > name.size()) break;
    for (size_t k = 1; k < len; ++k)
      cp = cp << 6 | (static_cast<unsigned char>(name[i + k]) & 0x3F);
    seen |= ScriptOf(cp);
    i += len;
  }
  // Subtracting 1 and masking clears the lowest set bit: Latin with Cyrillic is 5, and 5 & 4
  // leaves 4; Latin alone is 1, and 1 & 0 leaves 0.
  return (seen & (seen - 1)) != 0;  // more than one bit
}

std::string MenuLabel(const Sender& s, const std::vector<Sender>& all) {
  const std::string name = base::Escape(s.name);
  const std::string address = base::Escape(s.address);
  if (!s.announced_by.empty() && s.announced_by != s.address) {
    return name + " (" + address + ", announced by " + base::Escape(s.announced_by) + ")";
  }
  bool twin = false;
  // Entries that differ only in port are not twins, as the label would show the same address for
  // both.
  for (const Sender& o : all) twin |= o.name == s.name && o.address != s.address;
  std::string label = name;
  if (twin || !s.was_at.empty() || MixesScripts(s.name)) label += " @ " + address;
  if (!s.was_at.empty()) label += " (was " + base::Escape(s.was_at) + ")";
  if (s.remembered_only) label += " (remembered, not heard)";
  return label;
}

std::string Sender::Key() const { return name + ":" + address; }

}  // namespace corvane::media
