/*
 * Scans each dump line by line, keeping only the structure it needs: brace depth and the current
 * chain for nft, the current table for iptables. Port expressions from both go through
 * PortSpecHas. Explicit drops are collected on the way, while a dropping default policy is judged
 * only at the end of the chain or dump, when it is known whether a rule accepted the port.
 */
#include "doctor/firewall.h"

#include <algorithm>
#include <cstdlib>

#include "doctor/system.h"

namespace corvane::doctor {
namespace {

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return std::string(s.substr(b, e - b + 1));
}

// Keeping a quoted string whole stops a comment such as "drop dport" from passing for a verdict or
// a match. An unclosed quote runs to the end of the line.
std::vector<std::string> Words(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t j = i;
    if (j < s.size() && s[j] == '"') {  // a quoted comment is one word
      j = s.find('"', j + 1);
      j = j == std::string_view::npos ? s.size() : j + 1;
    } else {
      while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    }
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

bool Has(const std::vector<std::string>& w, std::string_view word) {
  return std::find(w.begin(), w.end(), word) != w.end();
}

// The nft words after "dport": one value, or a set "{ a, b-c }" written across several words.
bool NftDportHas(const std::vector<std::string>& w, uint16_t port) {
  for (size_t i = 0; i + 1 < w.size(); ++i) {
    if (w[i] != "dport") continue;
    // Only the port of UDP (or any transport, "th") counts.
    if (i == 0 || (w[i - 1] != "udp" && w[i - 1] != "th")) continue;
    // "th" matches any transport, so a line that names tcp and not udp does not concern this port.
    if (i >= 2 && w[i - 1] == "th" && Has(w, "tcp") && !Has(w, "udp")) continue;
    size_t j = i + 1;
    if (w[j] == "!=") continue;
    if (w[j] == "{") {
      std::string spec;
      // Joined without spaces, the words "9000-9010," and "9999" become "9000-9010,9999", a list
      // PortSpecHas can read.
      for (++j; j < w.size() && w[j] != "}"; ++j) spec += w[j];
      if (PortSpecHas(spec, port)) return true;
    } else if (PortSpecHas(w[j], port)) {
      return true;
    }
  }
  return false;
}

// Picks by this fixed order, not by position in the line. Empty when the rule has none of the
// three, as with a jump.
std::string Verdict(const std::vector<std::string>& w) {
  for (const char* v : {"drop", "reject", "accept"}) {
    if (Has(w, v)) return v;
  }
  return "";
}

}  // namespace

// Each piece becomes a range lo..hi, both ends included; a single port has lo equal to hi. With
// "80,9000-9010" port 9005 fails 80..80 and matches 9000..9010.
bool PortSpecHas(std::string_view spec, uint16_t port) {
  for (const std::string& piece : Split(spec, ',')) {
    std::string p = Trim(piece);
    if (p.empty()) continue;
    size_t dash = p.find_first_of("-:");
    char* end = nullptr;
    long lo = std::strtol(p.c_str(), &end, 10);
    // No digits were read, as with a service name like "domain"; the piece is skipped.
    if (end == p.c_str()) continue;
    long hi = lo;
    if (dash != std::string::npos) {
      const char* h = p.c_str() + dash + 1;
      // An open range such as "9000:" reaches up to the highest port.
      hi = *h ? std::strtol(h, nullptr, 10) : 65535;
    } else if (*end != '\0') {
      continue;
    }
    if (lo <= port && port <= hi) return true;
  }
  return false;
}

// `depth` is tested before the line's own braces are added: tables open at 0, chains at 1, and
// rules stand at 2.
std::vector<FirewallFinding> FindNftDrops(std::string_view ruleset, uint16_t port) {
  std::vector<FirewallFinding> found;
  const std::string p = std::to_string(port);
  std::string family, table, chain, hook, policy;
  int depth = 0;
  int skip_depth = -1;  // inside a set, map or other block that holds no rules
  bool chain_accepts = false;
  auto fix_for = [&](const std::string& fam, const std::string& tab, const std::string& ch) {
    if (tab == "firewalld") return "sudo firewall-cmd --add-port=" + p + "/udp";
    // insert puts the rule at the head of the chain, ahead of the drop; add would put it behind,
    // where it is not reached.
    return "sudo nft insert rule " + fam + " " + tab + " " + ch + " udp dport " + p + " accept";
  };
  // Must run once per chain, after its last rule. Clearing the state keeps one chain's hook,
  // policy or accept from being applied to the next.
  auto end_chain = [&] {
    if ((hook == "input" || hook == "prerouting") && policy == "drop" && !chain_accepts) {
      found.push_back({"nft " + family + " " + table + " " + chain,
                       "policy drop, and no rule accepts UDP " + p, fix_for(family, table, chain)});
    }
    chain.clear();
    hook.clear();
    policy.clear();
    chain_accepts = false;
  };
  for (const std::string& raw : Split(ruleset, '\n')) {
    const std::string line = Trim(raw);
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> w = Words(line);
    const int opens = static_cast<int>(std::count(line.begin(), line.end(), '{'));
    const int closes = static_cast<int>(std::count(line.begin(), line.end(), '}'));
    if (skip_depth >= 0) {
      depth += opens - closes;
      // A set opened at depth 1 raises the depth to 2; its closing brace brings it back to the
      // stored 1 and ends the skipping.
      if (depth <= skip_depth) skip_depth = -1;
      continue;
    }
    if (depth == 0 && w.size() >= 3 && w[0] == "table") {
      // "table inet filter {" has four words; "table filter {" has three, and nft then means the
      // ip family.
      family = w.size() >= 4 ? w[1] : "ip";
      table = w.size() >= 4 ? w[2] : w[1];
    } else if (depth == 1 && w.size() >= 2 && w[0] == "chain") {
      chain = w[1];
    } else if (depth == 1 && opens > 0) {
      // set, map, flowtable, counter, quota, ...: nothing in them is a rule.
      skip_depth = depth;
      depth += opens - closes;
      if (depth <= skip_depth) skip_depth = -1;
      continue;
    } else if (depth == 2 && !chain.empty()) {
      if (w.size() >= 2 && w[0] == "type") {
        for (size_t i = 0; i + 1 < w.size(); ++i) {
          if (w[i] == "hook") hook = w[i + 1];
          // The word arrives as "drop;", so it is cut at the semicolon to compare equal to "drop"
          // later.
          if (w[i] == "policy")
            policy = Trim(std::string_view(w[i + 1]).substr(0, w[i + 1].find(';')));
        }
      } else if (NftDportHas(w, port)) {
        const std::string v = Verdict(w);
        if (v == "accept") {
          chain_accepts = true;
        } else if ((v == "drop" || v == "reject") && hook != "output" && hook != "postrouting" &&
                   hook != "forward") {
          // A chain without a hook gets here too, since an input chain may jump to it.
          found.push_back(
              {"nft " + family + " " + table + " " + chain, line, fix_for(family, table, chain)});
        }
      }
    }
    depth += opens - closes;
    if (depth < 0) depth = 0;
    // Back at 1 after a closing brace means that the chain itself ended; a set written within one
    // rule opens and closes on its line and leaves the depth at 2.
    if (depth == 1 && !chain.empty() && closes > 0) end_chain();
  }
  return found;
}

std::vector<FirewallFinding> FindIptablesDrops(std::string_view save, uint16_t port) {
  std::vector<FirewallFinding> found;
  const std::string p = std::to_string(port);
  bool in_filter = false;
  std::string input_policy;
  bool input_accepts = false;
  bool ufw = false;
  auto fix = [&](const std::string& chain) {
    if (ufw) return "sudo ufw allow " + p + "/udp";
    return "sudo iptables -I " + (chain.starts_with("ufw") ? std::string("INPUT") : chain) +
           " -p udp --dport " + p + " -j ACCEPT";
  };
  // Held until the whole text is read, because the fix depends on `ufw`, which a later line may
  // still set.
  std::vector<std::pair<std::string, std::string>> drops;  // chain, rule
  for (const std::string& raw : Split(save, '\n')) {
    const std::string line = Trim(raw);
    if (line.starts_with("*")) {
      // A line such as "*nat" starts another table, and its lines are ignored until "*filter"
      // comes.
      in_filter = line == "*filter";
      continue;
    }
    if (!in_filter) continue;
    std::vector<std::string> w = Words(line);
    // From ":INPUT DROP [0:0]" this takes "DROP". Without such a line the policy stays empty and
    // is not reported.
    if (w.size() >= 2 && w[0] == ":INPUT") input_policy = w[1];
    if (w.size() >= 1 && w[0].starts_with(":ufw")) ufw = true;
    if (w.size() < 2 || w[0] != "-A") continue;
    const std::string& chain = w[1];
    if (chain == "OUTPUT" || chain == "FORWARD" || chain.find("-output") != std::string::npos ||
        chain.find("-forward") != std::string::npos) {
      continue;
    }
    bool udp = false, has_port = false, negated = false;
    std::string target;
    for (size_t i = 0; i + 1 < w.size(); ++i) {
      if (w[i] == "-p" && w[i + 1] == "udp") udp = true;
      if (w[i] == "!" && (w[i + 1] == "--dport" || w[i + 1] == "--dports")) negated = true;
      if ((w[i] == "--dport" || w[i] == "--dports" || w[i] == "--destination-port") &&
          PortSpecHas(w[i + 1], port)) {
        has_port = true;
      }
      if (w[i] == "-j") target = w[i + 1];
    }
    if (!udp || !has_port || negated) continue;
    if (target == "ACCEPT" && chain == "INPUT") input_accepts = true;
    if (target == "DROP" || target == "REJECT") drops.emplace_back(chain, line);
  }
  for (auto& [chain, rule] : drops) found.push_back({"iptables " + chain, rule, fix(chain)});
  if (input_policy == "DROP" && !input_accepts) {
    found.push_back({"iptables INPUT", "policy DROP, and no rule accepts UDP " + p, fix("INPUT")});
  }
  return found;
}

}  // namespace corvane::doctor
