/*
 * Checks a sender's two text forms: the display string, where an IPv6 address needs brackets to
 * set its colons apart from the port's, and the key.
 */
#include "media/sender.h"

#include <gtest/gtest.h>

namespace corvane::media {
namespace {

TEST(Sender, StringBracketsIpv6Hosts) {
  struct Case {
    std::string address;
    int64_t port;
    std::string want;
  } cases[] = {
      {"10.0.0.5", 9756, "Studio (10.0.0.5:9756)"},
      {"studio.lan", 1, "Studio (studio.lan:1)"},
      {"fe80::1", 9756, "Studio ([fe80::1]:9756)"},
  };
  for (const auto& c : cases) {
    Sender s{
        .name = "Studio", .address = c.address, .port = c.port, .version = "", .last_seen = {}};
    EXPECT_EQ(s.String(), c.want) << c.address;
    // The key takes the address bare and omits the port, so the last case gives "Studio:fe80::1".
    EXPECT_EQ(s.Key(), "Studio:" + c.address);
  }
}

}  // namespace
}  // namespace corvane::media
