/*
 * Checks that comma-separated address ranges parse into a list InRanges can match an address
 * against, and that IsThisHostOnly accepts loopback, unspecified and localhost forms.
 * ParseCidrList returns a result that may hold an error, so ok() is asserted before the list is
 * used. Trace and failure messages name the input, since one loop covers many.
 */
#include "base/cidr.h"

#include <gtest/gtest.h>

namespace corvane::base {
namespace {

TEST(Cidr, RangesHoldTheirAddressesOnly) {
  const struct {
    const char* ranges;
    const char* address;
    bool in;
  } cases[] = {
      {"10.77.0.0/24", "10.77.0.5", true},
      {"10.77.0.0/24", "10.77.1.5", false},
      {"10.77.0.0/24", "::ffff:10.77.0.9", true},  // the same address written as IPv6
      {"10.77.0.9", "10.77.0.9", true},            // a bare address is one host
      {"10.77.0.9", "10.77.0.8", false},
      {"0.0.0.0/0", "192.168.1.1", true},
      {"0.0.0.0/0", "fe80::1", false},
      {"fd00::/8", "fd12::1", true},
      {"fd00::/8", "fe80::1", false},
      {"192.168.1.0/25, 10.0.0.0/8", "10.200.3.4", true},
      {"192.168.1.0/25,10.0.0.0/8", "192.168.1.200", false},
      {"10.0.0.0/8", "studio.local", false},  // a name is never inside a range
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ranges) + " " + c.address);
    auto r = ParseCidrList(c.ranges);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(InRanges(*r, c.address), c.in);
  }
}

TEST(Cidr, RefusesWhatIsNoRange) {
  for (const char* bad : {"10.0.0.0/33", "fd00::/129", "10.0.0/8", "10.0.0.0/", "10.0.0.0/-1",
                          "studio/24", "10.0.0.0/8,", ",", "10.0.0.0/8x"}) {
    SCOPED_TRACE(bad);
    auto r = ParseCidrList(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), ErrorCode::kInvalidArgument);
    EXPECT_TRUE(r.error().text().starts_with("invalid address range \"")) << r.error().text();
  }
  // An empty list is valid, but a comma needs an entry on both sides.
  EXPECT_TRUE(ParseCidrList("").ok());
}

TEST(Cidr, ThisHostOnly) {
  for (const char* own : {"127.0.0.1", "127.1.2.3", "::1", "0.0.0.0", "::", "::ffff:127.0.0.1",
                          "localhost", "LocalHost.", "db.localhost", "ip6-localhost"}) {
    EXPECT_TRUE(IsThisHostOnly(own)) << own;
  }
  for (const char* other :
       {"10.0.0.1", "fe80::1", "128.0.0.1", "localhost.example.org", "studio", "::ffff:10.0.0.1"}) {
    EXPECT_FALSE(IsThisHostOnly(other)) << other;
  }
}

}  // namespace
}  // namespace corvane::base
