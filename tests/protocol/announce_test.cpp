/*
 * Feeds JSON bodies to DecodeAnnounce and checks that each is either rejected whole or decoded
 * into the expected five fields; a second test encodes a payload, compares the exact text and
 * decodes a longer one back. The first test runs from one table, whose rows take their expected
 * payload from P and, for the nesting case, their body from Deep. The two tests share no changing
 * state, so their order does not matter.
 */
#include "protocol/announce.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace corvane::protocol {
namespace {

struct DecodeCase {
  const char* label;
  std::string body;
  std::optional<AnnouncePayload> want;  // nullopt: the whole body is rejected
};

// The defaults stand for keys the body leaves out, so P("", 4) expects port 4 with the other
// fields empty or false. The braces fill AnnouncePayload by position, so its member order matters
// here.
AnnouncePayload P(std::string name, int64_t port, bool av = false, std::string version = "",
                  std::string address = "") {
  return {std::move(name), port, av, std::move(version), std::move(address)};
}

// Deep(2) gives {"x":[[]],"Port":7}. Port comes after the nest, so the row passes only if the
// decoder skips the whole value and then carries on reading keys.
std::string Deep(int levels) {
  return "{\"x\":" + std::string(levels, '[') + std::string(levels, ']') + ",\"Port\":7}";
}

// Bodies with a NUL are joined from std::string pieces, because a conversion from a plain literal
// would stop at the first NUL and quietly test a shorter body.
const DecodeCase kCases[] = {
    {"not json", "hi", std::nullopt},
    {"empty", "", std::nullopt},
    {"only white space", " \n", std::nullopt},
    {"name and port", R"({"Name":"Studio","Port":9756})", P("Studio", 9756)},
    {"every field",
     R"({"Name":"A","Port":1,"AudioAndVideo":true,"Version":"1.2","Address":"10.0.0.5"})",
     P("A", 1, true, "1.2", "10.0.0.5")},
    {"lower-case keys", R"({"name":"a","port":2,"audioandvideo":true,"version":"v","address":"h"})",
     P("a", 2, true, "v", "h")},
    {"upper-case key", R"({"PORT":3})", P("", 3)},
    {"white space around", " \t\r\n{\"Port\":4}\n ", P("", 4)},
    {"nulls leave fields empty",
     R"({"Name":null,"Port":null,"AudioAndVideo":null,"Version":null,"Address":null})", P("", 0)},
    {"missing port is zero", R"({"Name":"x"})", P("x", 0)},
    {"unknown keys skipped with nested values",
     R"({"extra":{"Port":"no","a":[1,{"Name":5}]},"list":[true,null,1.5],"Port":5})", P("", 5)},
    {"deep nesting under an unknown key", Deep(20000), P("", 7)},
    {"later duplicate wins", R"({"Port":1,"Port":2,"Name":"a","name":"b"})", P("b", 2)},
    {"null after a value keeps it", R"({"Port":1,"Port":null})", P("", 1)},
    {"negative port decodes", R"({"Port":-1})", P("", -1)},
    {"int64 max", R"({"Port":9223372036854775807})", P("", INT64_MAX)},
    {"int64 min", R"({"Port":-9223372036854775808})", P("", INT64_MIN)},
    {"port above int64", R"({"Port":9223372036854775808})", std::nullopt},
    {"port below int64", R"({"Port":-9223372036854775809})", std::nullopt},
    {"port as string", R"({"Port":"9756"})", std::nullopt},
    {"port with a decimal point", R"({"Port":9756.0})", std::nullopt},
    {"port with an exponent", R"({"Port":1e3})", std::nullopt},
    {"port as bool", R"({"Port":true})", std::nullopt},
    {"port as object", R"({"Port":{}})", std::nullopt},
    {"name as number", R"({"Name":5,"Port":1})", std::nullopt},
    {"name as array", R"({"Name":["a"],"Port":1})", std::nullopt},
    {"lower-case key with wrong type", R"({"name":true,"Port":1})", std::nullopt},
    {"audio as number", R"({"AudioAndVideo":1,"Port":1})", std::nullopt},
    {"audio as string", R"({"AudioAndVideo":"true","Port":1})", std::nullopt},
    {"address as number", R"({"Address":1,"Port":1})", std::nullopt},
    {"version as bool", R"({"Version":false,"Port":1})", std::nullopt},
    {"top-level array", R"([{"Port":1}])", std::nullopt},
    {"top-level null", "null", std::nullopt},
    {"top-level string", R"("x")", std::nullopt},
    {"trailing text", R"({"Port":1}x)", std::nullopt},
    {"two objects", R"({"Port":1}{"Port":2})", std::nullopt},
    {"trailing NUL", std::string(R"({"Port":1})") + '\0', std::nullopt},
    {"NUL then more", std::string(R"({"Port":1})") + '\0' + "junk", std::nullopt},
    {"NUL inside a string", std::string(R"({"Name":"a)") + '\0' + R"(","Port":1})", std::nullopt},
    {"byte-order mark", "\xEF\xBB\xBF{\"Port\":1}", std::nullopt},
    {"truncated", R"({"Port":1)", std::nullopt},
    {"comment", R"({"Port":1 /* c */})", std::nullopt},
};

TEST(DecodeAnnounce, Table) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    auto got = DecodeAnnounce(c.body);
    // A rejected row checks only that decoding failed, not the error text. The continue keeps the
    // field checks below from reading a result that holds no payload.
    if (!c.want) {
      EXPECT_FALSE(got.ok());
      continue;
    }
    // ASSERT leaves the whole test, so rows after a wrongly rejected one are not run; the EXPECT
    // lines let the remaining rows go on.
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->name, c.want->name);
    EXPECT_EQ(got->port, c.want->port);
    EXPECT_EQ(got->audio_and_video, c.want->audio_and_video);
    EXPECT_EQ(got->version, c.want->version);
    EXPECT_EQ(got->address, c.want->address);
  }
}

TEST(EncodeAnnounce, LeavesOutEmptyAddressAndDecodesBack) {
  AnnouncePayload p = P("Studio \"A\"", 9756, true, "2.0");
  std::string body = EncodeAnnounce(p);
  // Comparing the full text pins the key order, the escaped quotes and the absence of an Address
  // key while the address is empty.
  EXPECT_EQ(body, R"({"Name":"Studio \"A\"","Port":9756,"AudioAndVideo":true,"Version":"2.0"})");
  p.address = "10.0.0.5";
  auto back = DecodeAnnounce(EncodeAnnounce(p));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->name, p.name);
  EXPECT_EQ(back->port, p.port);
  EXPECT_EQ(back->address, "10.0.0.5");
}

}  // namespace
}  // namespace corvane::protocol
