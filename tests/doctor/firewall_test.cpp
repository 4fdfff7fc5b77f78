// Reading firewall rules for what drops the discovery port, on rule sets written the way nft and
// iptables-save print them.
#include "doctor/firewall.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::doctor {
namespace {

// Each spec is asked about port 9999. Ranges may be written with a dash, as nft does, or a colon,
// as iptables does, and "9999:" has no upper end. "99999" guards against matching by prefix,
// "10000-20000" starts one port too high, and text that is no number, or no text, matches nothing.
TEST(PortSpec, SinglesRangesAndLists) {
  struct Case {
    const char* spec;
    bool has;
  } cases[] = {
      {"9999", true},         {"9998", false},   {"9000-10000", true}, {"9000:10000", true},
      {"10000-20000", false}, {"53,9999", true}, {"53, 80-90", false}, {"9999:", true},
      {"99999", false},       {"abc", false},    {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(PortSpecHas(c.spec, 9999), c.has) << c.spec;
}

// One rule set and what the search must return for it. where and fix are compared when something
// is found, so cases expecting 0 findings leave them empty.
struct NftCase {
  const char* label;
  const char* ruleset;
  size_t findings;
  const char* where;  // of the first finding
  const char* fix;
};

// A finding needs a rule or policy that stops UDP 9999 in a chain hooked to input. With policy
// drop, accepting only established traffic and TCP 22 lets port 9999 fall through to the policy
// and gives 1 finding; an accept for UDP 9999 brings it to 0. The fixes insert rather than add,
// because an accept placed after the drop would not be reached.
TEST(NftDrops, FindsWhatStopsAnnouncements) {
  const NftCase cases[] = {
      {"drop rule in an input chain",
       "table inet filter {\n"
       "\tchain input {\n"
       "\t\ttype filter hook input priority filter; policy accept;\n"
       "\t\tudp dport 9999 drop\n"
       "\t}\n"
       "}\n",
       1, "nft inet filter input", "sudo nft insert rule inet filter input udp dport 9999 accept"},
      {"port in a set, reject with counter",
       "table ip fw {\n\tchain in {\n\t\ttype filter hook input priority 0; policy accept;\n"
       "\t\tudp dport { 53, 9000-10000 } counter packets 4 bytes 400 reject\n\t}\n}\n",
       1, "nft ip fw in", "sudo nft insert rule ip fw in udp dport 9999 accept"},
      {"input policy drop without an accept",
       "table inet filter {\n\tchain input {\n\t\ttype filter hook input priority filter; policy "
       "drop;\n\t\tct state established,related accept\n\t\ttcp dport 22 accept\n\t}\n}\n",
       1, "nft inet filter input", "sudo nft insert rule inet filter input udp dport 9999 accept"},
      {"input policy drop with an accept for the port",
       "table inet filter {\n\tchain input {\n\t\ttype filter hook input priority filter; policy "
       "drop;\n\t\tudp dport 9999 accept\n\t}\n}\n",
       0, "", ""},
      {"tcp rule and output chain do not count",
       "table inet filter {\n\tchain input {\n\t\ttype filter hook input priority 0; policy "
       "accept;\n\t\ttcp dport 9999 drop\n\t}\n\tchain output {\n\t\ttype filter hook output "
       "priority 0; policy accept;\n\t\tudp dport 9999 drop\n\t}\n}\n",
       0, "", ""},
      {"a set block is not a chain",
       "table inet filter {\n\tset blocked {\n\t\ttype inet_service\n\t\telements = { 9999 }\n"
       "\t}\n\tchain input {\n\t\ttype filter hook input priority 0; policy accept;\n\t}\n}\n",
       0, "", ""},
      {"firewalld's table gets firewalld's fix",
       "table inet firewalld {\n\tchain filter_INPUT {\n\t\ttype filter hook input priority "
       "filter + 10; policy accept;\n\t\treject with icmpx admin-prohibited\n"
       "\t\tudp dport 9999 reject with icmpx admin-prohibited\n\t}\n}\n",
       1, "nft inet firewalld filter_INPUT", "sudo firewall-cmd --add-port=9999/udp"},
      {"empty ruleset", "", 0, "", ""},
  };
  for (const NftCase& c : cases) {
    auto got = FindNftDrops(c.ruleset, 9999);
    // A wrong count ends the whole test here, so the cases after it do not run. Going on would
    // risk reading got[0] from an empty result.
    ASSERT_EQ(got.size(), c.findings) << c.label;
    if (got.empty()) continue;
    EXPECT_EQ(got[0].where, c.where) << c.label;
    EXPECT_EQ(got[0].fix, c.fix) << c.label;
  }
}

// The same questions put to iptables-save text, where the policy stands on the chain's own line
// and each rule names its chain. The first set drops the port in both INPUT and OUTPUT, yet only
// INPUT counts, hence one finding.
TEST(IptablesDrops, FindsWhatStopsAnnouncements) {
  auto drop = FindIptablesDrops(
      "*filter\n:INPUT ACCEPT [0:0]\n:FORWARD ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\n"
      "-A INPUT -p udp -m udp --dport 9999 -j DROP\n"
      "-A OUTPUT -p udp -m udp --dport 9999 -j DROP\nCOMMIT\n",
      9999);
  ASSERT_EQ(drop.size(), 1u);
  EXPECT_EQ(drop[0].where, "iptables INPUT");
  EXPECT_EQ(drop[0].fix, "sudo iptables -I INPUT -p udp --dport 9999 -j ACCEPT");

  // No rule mentions the port here, so the finding describes the policy instead of quoting a rule.
  auto policy = FindIptablesDrops(
      "*filter\n:INPUT DROP [0:0]\n-A INPUT -p tcp -m tcp --dport 22 -j ACCEPT\nCOMMIT\n", 9999);
  ASSERT_EQ(policy.size(), 1u);
  EXPECT_EQ(policy[0].rule, "policy DROP, and no rule accepts UDP 9999");

  // The accept has to be recognised inside a multiport list: "53,9999" covers the port, so the
  // DROP policy does not reach it.
  EXPECT_TRUE(FindIptablesDrops("*filter\n:INPUT DROP [0:0]\n"
                                "-A INPUT -p udp -m multiport --dports 53,9999 -j ACCEPT\nCOMMIT\n",
                                9999)
                  .empty());
  // Rules of the nat table filter nothing.
  EXPECT_TRUE(
      FindIptablesDrops("*nat\n-A PREROUTING -p udp --dport 9999 -j DROP\nCOMMIT\n", 9999).empty());

  // The jump leads to a chain without rules, so packets come back to INPUT and meet its DROP
  // policy. The chain's ufw name is what calls for a ufw command in place of a plain iptables one.
  auto ufw = FindIptablesDrops(
      "*filter\n:INPUT DROP [0:0]\n:ufw-user-input - [0:0]\n-A INPUT -j ufw-user-input\nCOMMIT\n",
      9999);
  ASSERT_EQ(ufw.size(), 1u);
  EXPECT_EQ(ufw[0].fix, "sudo ufw allow 9999/udp");
}

}  // namespace
}  // namespace corvane::doctor
