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
      {"\xff\xfe", R"("\xff\xfe")"},                                  // invalid UTF-8
      {"\xc3", R"("\xc3")"},                                          // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},                                  // overlong form
      {"\xc2\x85", R"("\u0085")"},                                    // C1 control
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace corvane::base
