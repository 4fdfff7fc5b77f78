/*
 * Exercises command-line parsing through a FlagSet: flags are bound to variables or a callback,
 * Parse works through the words from left to right, and its result carries an outcome, an error
 * line and the words left over. The first four tests go through ParseArgs, which builds a fresh
 * set and fresh values per call, so nothing leaks from one table row to the next. The last two
 * build their own set and compare the whole help text, so a change in its spacing, order or
 * wording breaks them.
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

struct Parsed {
  FlagSet::ParseResult result;
  Values v;
};

// The set is given pointers into p.v and a callback that captures p by reference, so p is declared
// before fs and outlives it. Parse has finished writing before p is returned.
Parsed ParseArgs(std::vector<std::string> args, bool take_arguments = false) {
  Parsed p;
  FlagSet fs("corvane");
  // Without this call a leftover word is an error; with it, that word and those after it come back
  // in rest.
  if (take_arguments) fs.TakeArguments();
  fs.AddString(&p.v.mode, "mode", "output mode");
  fs.AddString(&p.v.connect, "connect", "host:port");
  fs.AddBool(&p.v.audio, "audio", "play audio");
  fs.AddBool(&p.v.list, "list", "list senders");
  fs.AddDuration(&p.v.timeout, "discover-timeout", "how long");
  // The callback stores the text once its check passes. Its error becomes the whole line, without
  // the "invalid value ... for" frame that duration and boolean flags put around theirs.
  fs.AddValue("size", "WxH", "picture size", [&p](const std::string& v) -> Status {
    if (v.find('x') == std::string::npos) return Error("invalid --size " + v);
    p.v.size = v;
    return Ok();
  });
  p.result = fs.Parse(args);
  return p;
}

// One dash or two mean the same, and a text or duration value may be the next word or follow an
// equals sign. A repeated flag keeps its last value, and an attached empty text counts as a value.
TEST(Flags, Forms) {
  struct Case {
    std::vector<std::string> args;
    std::string mode, connect;
    bool audio, list;
    Duration timeout;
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
      {{"--discover-timeout", "1h30m"}, "", "", false, false, 90min, {}},
      {{"-discover-timeout=-2m"}, "", "", false, false, -2min, {}},
      {{"--discover-timeout=0"}, "", "", false, false, 0s, {}},
      {{"--list", "--"}, "", "", false, true, 0s, {}},
      {{"--mode", "a", "--mode", "b"}, "b", "", false, false, 0s, {}},
  };
  for (const auto& c : cases) {
    auto p = ParseArgs(c.args);
    std::string what = ::testing::PrintToString(c.args);
    ASSERT_EQ(p.result.outcome, Outcome::kOk) << what << ": " << p.result.error;
    EXPECT_EQ(p.v.mode, c.mode) << what;
    EXPECT_EQ(p.v.connect, c.connect) << what;
    EXPECT_EQ(p.v.audio, c.audio) << what;
    EXPECT_EQ(p.v.list, c.list) << what;
    EXPECT_EQ(p.v.timeout, c.timeout) << what;
    EXPECT_EQ(p.result.rest, c.rest) << what;
  }
}

// Parsing stops at the first word that settles the outcome: in "-help --bogus" help wins before
// the unknown flag is reached. "--size=" hands an empty text to the callback, while a bare
// "--size" at the end has no value to hand over. Names are case-sensitive, so --Mode is unknown.
TEST(Flags, HelpAndErrors) {
  struct Case {
    std::vector<std::string> args;
    Outcome outcome;
    std::string error;
  } cases[] = {
      {{"-h"}, Outcome::kHelp, ""},
      {{"--help"}, Outcome::kHelp, ""},
      {{"-help", "--bogus"}, Outcome::kHelp, ""},
      {{"--bogus"}, Outcome::kError, "unknown option --bogus"},
      {{"--Mode", "x"}, Outcome::kError, "unknown option --Mode"},
      {{"--mode"}, Outcome::kError, "option --mode needs a value"},
      {{"--discover-timeout", "10"},
       Outcome::kError,
       "invalid value \"10\" for --discover-timeout: missing unit in duration \"10\" (for "
       "example 10s)"},
      {{"--discover-timeout=5 s"},
       Outcome::kError,
       "invalid value \"5 s\" for --discover-timeout: invalid duration \"5 s\" (for example "
       "1m30s)"},
      {{"--audio=yes"}, Outcome::kError, "invalid value \"yes\" for --audio: want true or false"},
      {{"---audio"}, Outcome::kError, "bad option syntax: ---audio"},
      {{"-=x"}, Outcome::kError, "bad option syntax: -=x"},
      // A stray word would otherwise end the flags and silently drop those after it; after a
      // lone "--" every word is an argument, and none is taken.
      {{"extra", "--audio"}, Outcome::kError, "unexpected argument \"extra\""},
      {{"--audio", "false", "--list"}, Outcome::kError, "unexpected argument \"false\""},
      {{"--audio", "-", "--list"}, Outcome::kError, "unexpected argument \"-\""},
      {{"--list", "--", "--mode", "x"}, Outcome::kError, "unexpected argument \"--mode\""},
      {{"--mode", "x", "a\x1b]0;b"}, Outcome::kError, "unexpected argument \"a\\x1b]0;b\""},
      // A caller's own check: its text is the whole line, and parsing stops there.
      {{"--size", "12", "--bogus"}, Outcome::kError, "invalid --size 12"},
      {{"--size=", "--audio"}, Outcome::kError, "invalid --size "},
      {{"--size"}, Outcome::kError, "option --size needs a value"},
  };
  for (const auto& c : cases) {
    auto p = ParseArgs(c.args);
    std::string what = ::testing::PrintToString(c.args);
    EXPECT_EQ(p.result.outcome, c.outcome) << what;
    EXPECT_EQ(p.result.error, c.error) << what;
  }
}

// A plain word or a lone "-" that ends the flags stays as the first entry of rest, but the "--"
// marker is dropped: "--list -- --mode x" hands back "--mode" and "x".
TEST(Flags, ASetThatTakesArgumentsHandsThemBack) {
  struct Case {
    std::vector<std::string> args;
    bool audio, list;
    std::vector<std::string> rest;
  } cases[] = {
      // A word after a boolean is not its value: it ends the flags.
      {{"--audio", "false", "--list"}, true, false, {"false", "--list"}},
      {{"--list", "--", "--mode", "x"}, false, true, {"--mode", "x"}},
      {{"extra", "--audio"}, false, false, {"extra", "--audio"}},
      {{"--audio", "-", "--list"}, true, false, {"-", "--list"}},
  };
  for (const auto& c : cases) {
    auto p = ParseArgs(c.args, /*take_arguments=*/true);
    std::string what = ::testing::PrintToString(c.args);
    ASSERT_EQ(p.result.outcome, Outcome::kOk) << what << ": " << p.result.error;
    EXPECT_EQ(p.v.audio, c.audio) << what;
    EXPECT_EQ(p.v.list, c.list) << what;
    EXPECT_EQ(p.result.rest, c.rest) << what;
  }
}

TEST(Flags, ValueFlagTakesTheNextWordOrAnAttachedOne) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"--size", "64x48", "--audio"},
                                                                {"-size=64x48", "--audio"}}) {
    auto p = ParseArgs(args);
    ASSERT_EQ(p.result.outcome, Outcome::kOk) << p.result.error;
    EXPECT_EQ(p.v.size, "64x48");
    // Audio being set shows that the value flag used up its own value and nothing more, and that
    // parsing went on.
    EXPECT_TRUE(p.v.audio);
  }
}

// Flags are registered out of order on purpose of the sort below. A default appears for a
// non-empty text, a true boolean and a non-zero duration; size is bound to a callback instead of a
// variable and shows none.
TEST(Flags, UsageSortsByNameAndShowsSetDefaults) {
  std::string name = "cam", empty;
  bool on = true, off = false;
  Duration every = 1500ms, zero{0};
  FlagSet fs("prog");
  fs.AddString(&name, "name", "a name");
  fs.AddString(&empty, "empty", "no default");
  fs.AddBool(&on, "on", "set");
  fs.AddBool(&off, "off", "unset");
  fs.AddDuration(&every, "every", "period");
  fs.AddDuration(&zero, "zero", "no period");
  fs.AddValue("size", "WxH", "picture size", [](const std::string&) { return Ok(); });
  EXPECT_EQ(fs.Usage(),
            "Usage of prog:\n"
            "  --empty string\n      no default\n"
            "  --every duration\n      period (default 1.5s)\n"
            "  --name string\n      a name (default \"cam\")\n"
            "  --off\n      unset\n"
            "  --on\n      set (default true)\n"
            "  --size WxH\n      picture size\n"
            "  --zero duration\n      no period\n");
}

// A flag whose target starts empty (so a merge can see it was not given) still shows the
// value that applies, under the word the caller picked; head and tail frame the list.
TEST(Flags, UsageShowsTheCallersValueNamesDefaultsHeadAndTail) {
  std::string mode;
  bool on = false;
  FlagSet fs("prog");
  fs.AddString(&mode, "mode", "output mode");
  fs.AddBool(&on, "on", "switch");
  fs.SetValueName("mode", "MODE");
  fs.SetValueName("on", "X");  // a switch takes no value word
  fs.SetDefaultText("mode", "display");
  fs.SetDefaultText("missing", "ignored");
  // The head replaces the "Usage of prog:" line. Head and tail are printed as given, so they carry
  // their own line breaks.
  fs.SetUsageHead("usage: prog [options]\n\n");
  fs.SetUsageTail("\nSee also: man prog\n");
  EXPECT_EQ(fs.Usage(),
            "usage: prog [options]\n\n"
            "  --mode MODE\n      output mode (default display)\n"
            "  --on\n      switch\n"
            "\nSee also: man prog\n");
  // The texts set above change the help, not the parsing: --on still takes no value and --mode
  // takes the next word.
  auto r = fs.Parse({"--on", "--mode", "both"});
  EXPECT_EQ(r.outcome, Outcome::kOk);
  EXPECT_EQ(mode, "both");
  EXPECT_TRUE(on);
}

}  // namespace
}  // namespace corvane::base
