/*
 * Parses argument lists through a FlagSet bound to local variables and compares the outcome, the
 * error text, the stored values and the leftover words. ParseArgs builds a fresh set for every
 * row, so nothing carries over from one row to the next. The usage test builds its own set and
 * parses nothing.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

namespace corvane::base {
namespace {

using namespace std::chrono_literals;
using Outcome = FlagSet::Outcome;

// A flag of every kind, named as the viewer names its own.
struct Values {
  std::string mode, connect;
  bool audio = false, list = false;
  Duration timeout{0};
  std::string size;  // kept by a caller-checked value flag
};

// Keeps the parse result beside the variables the flags write to, so a test can look at both after
// the FlagSet is gone.
struct Parsed {
  FlagSet::ParseResult result;
  Values v;
};

// The flags hold pointers into p, and the size callback holds a reference to it, so p has to
// outlive every use of fs. Parsing is finished before p is returned, and fs ends with this
// function.
Parsed ParseArgs(std::vector<std::string> args) {
  Parsed p;
  FlagSet fs("corvane");
  fs.AddString(&p.v.mode, "mode", "output mode");
  fs.AddString(&p.v.connect, "connect", "host:port");
  fs.AddBool(&p.v.audio, "audio", "play audio");
  fs.AddBool(&p.v.list, "list", "list senders");
  fs.AddDuration(&p.v.timeout, "discover-timeout", "how long");
  fs.AddValue("size", "WxH", "picture size", [&p](const std::string& v) -> Status {
    // The check runs before the store, so a refused text leaves size as it was: "64x48" is kept,
    // while "12" and the empty text return an error.
    if (v.find('x') == std::string::npos) return Error("invalid --size " + v);
    p.v.size = v;
    return Ok();
  });
  p.result = fs.Parse(args);
  return p;
}

// Each row gives the state of every variable, so a flag that wrote to the wrong one would show.
// Flags end at the first word that is not one, and that word stays in rest, a lone "-" included.
// "--" ends them too but is dropped: "--list -- --mode x" leaves "--mode" and "x", and mode stays
// empty.
TEST(Flags, Forms) {
  struct Case {
    std::vector<std::string> args;
    std::string mode, connect;
    bool audio, list;
    Duration timeout;
    // Words left over once the flags have ended, in their original order.
    std::vector<std::string> rest;
  } cases[] = {
      {{"-mode", "webcam"}, "webcam", "", false, false, 0s, {}},
      {{"--mode", "webcam"}, "webcam", "", false, false, 0s, {}},
      {{"-mode=both"}, "both", "", false, false, 0s, {}},
      {{"--mode=both"}, "both", "", false, false, 0s, {}},
      {{"--mode="}, "", "", false, false, 0s, {}},
      {{"--connect", "-x"}, "", "-x", false, false, 0s, {}},  // a text flag takes the next word
      {{"--audio"}, "", "", true, false, 0s, {}},
      {{"-audio=true"}, "", "", true, false, 0s, {}},
      {{"--audio=false"}, "", "", false, false, 0s, {}},
      {{"--audio=1", "--list=T"}, "", "", true, true, 0s, {}},
      // A word after a boolean is not its value: it ends the flags.
      {{"--audio", "false", "--list"}, "", "", true, false, 0s, {"false", "--list"}},
      {{"--discover-timeout", "1h30m"}, "", "", false, false, 90min, {}},
      {{"-discover-timeout=-2m"}, "", "", false, false, -2min, {}},
      {{"--discover-timeout=0"}, "", "", false, false, 0s, {}},
      {{"--list", "--", "--mode", "x"}, "", "", false, true, 0s, {"--mode", "x"}},
      {{"extra", "--audio"}, "", "", false, false, 0s, {"extra", "--audio"}},
      {{"--audio", "-", "--list"}, "", "", true, false, 0s, {"-", "--list"}},
      {{"--mode", "a", "--mode", "b"}, "b", "", false, false, 0s, {}},
  };
  for (const auto& c : cases) {
    auto p = ParseArgs(c.args);
    std::string what = ::testing::PrintToString(c.args);
    // Values after a failed parse mean nothing, so a wrong outcome ends the test here with the
    // parser's own error.
    ASSERT_EQ(p.result.outcome, Outcome::kOk) << what << ": " << p.result.error;
    EXPECT_EQ(p.v.mode, c.mode) << what;
    EXPECT_EQ(p.v.connect, c.connect) << what;
    EXPECT_EQ(p.v.audio, c.audio) << what;
    EXPECT_EQ(p.v.list, c.list) << what;
    EXPECT_EQ(p.v.timeout, c.timeout) << what;
    EXPECT_EQ(p.result.rest, c.rest) << what;
  }
}

// Messages name the flag with a single dash however it was typed, so "--mode" is reported as
// "-mode". Help ends the parse at once: the "--bogus" after "-help" raises no error. Names are
// case-sensitive, which makes "--Mode" unknown.
TEST(Flags, HelpAndErrors) {
  struct Case {
    std::vector<std::string> args;
    Outcome outcome;
    // Empty for help, which is an outcome of its own and not a failure.
    std::string error;
  } cases[] = {
      {{"-h"}, Outcome::kHelp, ""},
      {{"--help"}, Outcome::kHelp, ""},
      {{"-help", "--bogus"}, Outcome::kHelp, ""},
      {{"--bogus"}, Outcome::kError, "flag provided but not defined: -bogus"},
      {{"--Mode", "x"}, Outcome::kError, "flag provided but not defined: -Mode"},
      {{"--mode"}, Outcome::kError, "flag needs an argument: -mode"},
      {{"--discover-timeout", "10"},
       Outcome::kError,
       "invalid value \"10\" for flag -discover-timeout: parse error"},
      {{"--discover-timeout=5 s"},
       Outcome::kError,
       "invalid value \"5 s\" for flag -discover-timeout: parse error"},
      {{"--audio=yes"}, Outcome::kError, "invalid boolean value \"yes\" for -audio: parse error"},
      {{"---audio"}, Outcome::kError, "bad flag syntax: ---audio"},
      {{"-=x"}, Outcome::kError, "bad flag syntax: -=x"},
      // A caller's own check: its text is the whole line, and parsing stops there.
      {{"--size", "12", "--bogus"}, Outcome::kError, "invalid --size 12"},
      {{"--size=", "--audio"}, Outcome::kError, "invalid --size "},
      {{"--size"}, Outcome::kError, "flag needs an argument: -size"},
  };
  for (const auto& c : cases) {
    auto p = ParseArgs(c.args);
    std::string what = ::testing::PrintToString(c.args);
    EXPECT_EQ(p.result.outcome, c.outcome) << what;
    EXPECT_EQ(p.result.error, c.error) << what;
  }
}

// The "--audio" behind the size shows how much was consumed: a flag that took one word too many
// would swallow it and leave audio false, and one that took too few would end the flags at
// "64x48".
TEST(Flags, ValueFlagTakesTheNextWordOrAnAttachedOne) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"--size", "64x48", "--audio"},
                                                                {"-size=64x48", "--audio"}}) {
    auto p = ParseArgs(args);
    ASSERT_EQ(p.result.outcome, Outcome::kOk) << p.result.error;
    EXPECT_EQ(p.v.size, "64x48");
    EXPECT_TRUE(p.v.audio);
  }
}

TEST(Flags, UsageSortsByNameAndShowsSetDefaults) {
  // What the variables hold at registration is what the usage text shows as defaults, so half of
  // them are set and half are empty, false or zero.
  std::string name = "cam", empty;
  bool on = true, off = false;
  Duration every = 1500ms, zero{0};
  FlagSet fs("prog");
  // Registered out of alphabetical order, so the expected text can match only if Usage sorts.
  fs.AddString(&name, "name", "a name");
  fs.AddString(&empty, "empty", "no default");
  fs.AddBool(&on, "on", "set");
  fs.AddBool(&off, "off", "unset");
  fs.AddDuration(&every, "every", "period");
  fs.AddDuration(&zero, "zero", "no period");
  // The second argument stands where the other kinds print their type, and no default is shown.
  // The callback does not run, as nothing is parsed.
  fs.AddValue("size", "WxH", "picture size", [](const std::string&) { return Ok(); });
  EXPECT_EQ(fs.Usage(),
            "Usage of prog:\n"
            "  -empty string\n    \tno default\n"
            "  -every duration\n    \tperiod (default 1.5s)\n"
            "  -name string\n    \ta name (default \"cam\")\n"
            "  -off\n    \tunset\n"
            "  -on\n    \tset (default true)\n"
            "  -size WxH\n    \tpicture size\n"
            "  -zero duration\n    \tno period\n");
}

}  // namespace
}  // namespace corvane::base
