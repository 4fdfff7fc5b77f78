/*
 * Checks that duration texts parse to exact tick counts, that malformed ones are refused with a
 * fixed message, and that formatted values parse back unchanged. A number lacking its unit has a
 * message of its own, apart from the general one. Both messages quote the input, so the tests
 * build the expected text from it.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

namespace corvane::base {
namespace {

using namespace std::chrono;

// Ticks are nanoseconds, and the last two rows are the ends of the 64-bit range. The negative end
// reaches one nanosecond further, so its digits cannot be parsed as a positive number and then
// negated.
TEST(ParseDuration, AcceptsTheFlagSyntax) {
  struct Case {
    const char* in;
    Duration want;
  } cases[] = {
      {"0", Duration(0)},
      {"-0", Duration(0)},
      {"500ms", milliseconds(500)},
      {"10s", seconds(10)},
      {"2m", minutes(2)},
      {"1h30m", minutes(90)},
      {"1.5s", milliseconds(1500)},
      {".5s", milliseconds(500)},
      {"5.s", seconds(5)},
      {"-2m", minutes(-2)},
      {"+3s", seconds(3)},
      {"1h2m3s4ms5us6ns", hours(1) + minutes(2) + seconds(3) + milliseconds(4) +
                              microseconds(5) + nanoseconds(6)},
      {"7\xC2\xB5s", microseconds(7)},
      {"7\xCE\xBCs", microseconds(7)},
      {"2562047h47m16.854775807s", Duration(INT64_MAX)},
      {"-2562047h47m16.854775808s", Duration(INT64_MIN)},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_TRUE(d.ok()) << c.in << ": " << d.error().text();
    EXPECT_EQ(d->count(), c.want.count()) << c.in;
  }
}

// The value ending in 808s is one nanosecond past the maximum, and must fail instead of wrapping.
TEST(ParseDuration, RefusesEverythingElse) {
  for (const char* in : {"", "-", "s", "10x", "10 s", "1h 30m", "ms", ".s", "1e3s", "3S",
                         "2562047h47m16.854775808s", "99999999999999999999h", "--1s"}) {
    auto d = ParseDuration(in);
    EXPECT_FALSE(d.ok()) << in;
    // EXPECT_FALSE does not stop the loop, so this guards the read of an error that may be absent.
    if (!d.ok()) {
      EXPECT_EQ(d.error().text(),
                "invalid duration \"" + std::string(in) + "\" (for example 1m30s)");
    }
  }
}

// A number without its unit is the usual slip; the error says what to add.
TEST(ParseDuration, NamesAMissingUnit) {
  // The hint appends s to the whole input, so "1h30" suggests "1h30s". Zero is exempt and parses
  // bare.
  for (const char* in : {"5", "1.5", "1h30", "-2"}) {
    auto d = ParseDuration(in);
    ASSERT_FALSE(d.ok()) << in;
    EXPECT_EQ(d.error().text(), "missing unit in duration \"" + std::string(in) +
                                    "\" (for example " + std::string(in) + "s)");
  }
}

TEST(FormatDuration, ReadsBack) {
  for (Duration d : {Duration(0), Duration(milliseconds(500)), Duration(minutes(90)),
                     Duration(milliseconds(1500)), Duration(seconds(-3)), Duration(7)}) {
    auto back = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(back.ok()) << FormatDuration(d);
    EXPECT_EQ(back->count(), d.count());
  }
  EXPECT_EQ(FormatDuration(minutes(90)), "1h30m0s");
  EXPECT_EQ(FormatDuration(milliseconds(1500)), "1.5s");
}

}  // namespace
}  // namespace corvane::base
