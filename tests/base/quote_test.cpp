#include "base/quote.h"

#include <gtest/gtest.h>

namespace corvane::base {
namespace {

TEST(Quote, EscapesAsLogLinesNeedThem) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"Studio", R"("Studio")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9 \xe6\x97\xa5", "\"caf\xc3\xa9 \xe6\x97\xa5\""},  // printable UTF-8 kept
      {"\xff\xfe", R"("\xff\xfe")"},                                 // invalid UTF-8
      {"\xc3", R"("\xc3")"},                                         // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},                                 // overlong form
      {"\xc2\x85", R"("\u0085")"},                                   // C1 control
      {"\xe2\x80\xae", R"("\u202e")"},                               // right-to-left override
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

// What a hostile sender may put in its name to act on the terminal that shows it: each comes
// out as visible escapes, with no control byte and no bidirectional control left.
TEST(Escape, DisarmsTerminalControlsAndKeepsOrdinaryNames) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Studio", "Studio"},
      {"K\xc3\xbc"
       "che \xe2\x98\xba \xe6\x97\xa5\xe6\x9c\xac",
       "K\xc3\xbc"
       "che \xe2\x98\xba \xe6\x97\xa5\xe6\x9c\xac"},
      {"a\"b\\c", "a\"b\\c"},  // quotes and backslashes are ordinary here
      {"\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb",
       "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb"},       // emoji ZWJ sequence
      {"\x1b[2J\x1b[H", R"(\x1b[2J\x1b[H)"},                  // clear the screen
      {"\x1b]52;c;ZXZpbA==\x07", R"(\x1b]52;c;ZXZpbA==\a)"},  // OSC 52 clipboard write
      {"\x1b]0;owned\x1b\\", R"(\x1b]0;owned\x1b\)"},         // title change
      {"cam\r\nforged line", R"(cam\r\nforged line)"},
      {"\x7f\xc2\x9b"
       "31m",
       R"(\x7f\u009b31m)"},  // DEL, C1 CSI
      {"\xe2\x80\xaagpj.exe", R"(\u202agpj.exe)"},
      {"\xe2\x80\xad\xe2\x80\xae", R"(\u202d\u202e)"},
      {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", R"(\u2066\u2067\u2068\u2069)"},
      {"\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c", R"(\u200e\u200f\u061c)"},
      {"\xe2\x80\xa8", R"(\u2028)"},  // line separator
      {"\xff", R"(\xff)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Escape(c.in), c.want) << c.in;
    for (unsigned char b : Escape(c.in)) EXPECT_FALSE(b < 0x20 || b == 0x7f) << c.in;
  }
}

}  // namespace
}  // namespace corvane::base
