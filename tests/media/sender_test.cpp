/*
 * Fixes the exact text that identifies a sender to the user: its full description, its key, and
 * its menu label, along with the check for names that mix alphabets. The first test fills in a
 * sender by hand. The description and label tests after it share a helper with a fixed port, which
 * is why 9756 recurs in the expected strings.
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
    Sender s{.name = "Studio",
             .address = c.address,
             .port = c.port,
             .version = "",
             .last_seen = {},
             .announced_by = "",
             .was_at = "",
             .remembered_only = false};
    // Without brackets the port would run into the address's own colons, as in fe80::1:9756.
    EXPECT_EQ(s.String(), c.want) << c.address;
    // The key keeps the address bare, with neither brackets nor port.
    EXPECT_EQ(s.Key(), "Studio:" + c.address);
  }
}

}  // namespace
}  // namespace corvane::media

namespace corvane::media {
namespace {

Sender At(std::string name, std::string address, std::string announced_by = "",
          std::string was_at = "") {
  Sender s;
  s.name = std::move(name);
  s.address = std::move(address);
  s.port = 9756;
  s.announced_by = std::move(announced_by);
  s.was_at = std::move(was_at);
  return s;
}

TEST(Sender, StringNamesTheHostThatAnnouncedAnother) {
  EXPECT_EQ(At("Studio", "10.0.0.5", "192.168.1.20").String(),
            "Studio (10.0.0.5:9756, announced by 192.168.1.20)");
  // An announcer equal to the sender's own address adds nothing to the text.
  EXPECT_EQ(At("Studio", "10.0.0.5", "10.0.0.5").String(), "Studio (10.0.0.5:9756)");
}

TEST(MixesScripts, LatinWithGreekOrCyrillicLookAlikes) {
  EXPECT_FALSE(MixesScripts("Studio 2"));
  // The literal is split because a hex escape swallows every hex digit after it: the c of "che"
  // would join \xbc.
  EXPECT_FALSE(
      MixesScripts("K\xc3\xbc"
                   "che"));  // Küche: Latin only
  EXPECT_FALSE(MixesScripts("\xd0\xa1\xd1\x82\xd1\x83\xd0\xb4\xd0\xb8\xd1\x8f"));  // Студия
  EXPECT_TRUE(MixesScripts("Studi\xd0\xbe"));  // Cyrillic о at the end
  EXPECT_TRUE(
      MixesScripts("St\xd1\x83"
                   "dio"));  // Cyrillic у
  EXPECT_TRUE(
      MixesScripts("\xce\x9f"
                   "ffice"));              // Greek Ο
  EXPECT_FALSE(MixesScripts("\xff\xfe"));  // not UTF-8: no letters at all
}

TEST(MenuLabel, AddsTheAddressWhereTheNameAloneCouldMislead) {
  // Each label depends on the whole list: both Studios need their address, Den stands alone, and
  // the fourth name matches no other byte for byte but mixes scripts.
  const std::vector<Sender> all = {At("Studio", "10.0.0.1"),
                                   At("Studio", "10.0.0.2"),
                                   At("Den", "10.0.0.3"),
                                   At("Studi\xd0\xbe", "10.0.0.4"),
                                   At("Far", "10.0.0.9", "10.0.0.7"),
                                   At("Cam", "10.0.0.8", "", "10.0.0.6")};
  const std::vector<std::string> want = {"Studio @ 10.0.0.1",
                                         "Studio @ 10.0.0.2",
                                         "Den",
                                         "Studi\xd0\xbe @ 10.0.0.4",
                                         "Far (10.0.0.9, announced by 10.0.0.7)",
                                         "Cam @ 10.0.0.8 (was 10.0.0.6)"};
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(MenuLabel(all[i], all), want[i]);
}

}  // namespace
}  // namespace corvane::media
