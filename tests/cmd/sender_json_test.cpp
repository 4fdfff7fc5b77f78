// The object of a --list --json line: every field a sender carries, one line whatever the name
// holds (quotes, control characters, bytes that are not UTF-8).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cmd/resolve.h"

namespace corvane::cmd {
namespace {

TEST(SenderJson, OneLineWithEveryField) {
  media::Sender s;
  s.name = "Studio";
  s.address = "fe80::1";
  s.port = 9756;
  s.audio_and_video = true;
  s.version = "1.2";
  EXPECT_EQ(SenderJson(s),
            R"({"name":"Studio","address":"fe80::1","port":9756,"audio_and_video":true,)"
            R"("version":"1.2"})");
}

TEST(SenderJson, HostileNameStaysOneValidLine) {
  media::Sender s;
  s.name = std::string("a\"b\\c\nd\x1b[2J\xff\xfe", 12);
  s.address = "10.0.0.5";
  s.port = 1;
  const std::string line = SenderJson(s);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(line.find('\x1b'), std::string::npos);
  auto j = nlohmann::json::parse(line);
  EXPECT_EQ(j["name"].get<std::string>(), "a\"b\\c\nd\x1b[2J\xef\xbf\xbd");
  EXPECT_EQ(j["port"], 1);
}

// What JSON itself leaves raw (DEL, C1 controls, bidi controls, line separators) is escaped as
// \uXXXX too: the line reads back as the same name and cannot act on a terminal.
TEST(SenderJson, TerminalControlsJsonLeavesRawAreEscaped) {
  media::Sender s;
  s.name =
      "a\x7f\xc2\x9b"
      "31m\xe2\x80\xaegpj\xe2\x81\xa6x\xe2\x81\xa9\xe2\x80\xa8\xd8\x9c K\xc3\xbc"
      "che";
  s.address = "h";
  s.port = 1;
  const std::string line = SenderJson(s);
  EXPECT_EQ(line.find('\x7f'), std::string::npos);
  for (const char* raw :
       {"\xc2\x9b", "\xe2\x80\xae", "\xe2\x81\xa6", "\xe2\x81\xa9", "\xe2\x80\xa8", "\xd8\x9c"}) {
    EXPECT_EQ(line.find(raw), std::string::npos) << line;
  }
  EXPECT_NE(line.find(R"(\u202egpj\u2066x\u2069\u2028\u061c K)"
                      "\xc3\xbc"
                      "che"),
            std::string::npos)
      << line;
  EXPECT_EQ(nlohmann::json::parse(line)["name"].get<std::string>(), s.name);
}

}  // namespace
}  // namespace corvane::cmd
