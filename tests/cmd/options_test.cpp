#include "cmd/options.h"

#include <gtest/gtest.h>

namespace corvane::cmd {
namespace {

using namespace std::chrono_literals;

struct Parsed {
  FlagSet::ParseResult result;
  Options opts;
};

Parsed ParseArgs(std::vector<std::string> args) {
  Parsed p;
  FlagSet fs("corvane");
  RegisterFlags(&fs, &p.opts);
  p.result = fs.Parse(args);
  return p;
}

TEST(Flags, Forms) {
  struct Case {
    std::vector<std::string> args;
    std::string mode, connect;
    bool audio, list;
    base::Duration timeout;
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
    ASSERT_EQ(p.result.outcome, FlagSet::Outcome::kOk) << what << ": " << p.result.error;
    EXPECT_EQ(p.opts.mode, c.mode) << what;
    EXPECT_EQ(p.opts.connect, c.connect) << what;
    EXPECT_EQ(p.opts.audio, c.audio) << what;
    EXPECT_EQ(p.opts.list, c.list) << what;
    EXPECT_EQ(p.opts.discover_timeout, c.timeout) << what;
    EXPECT_EQ(p.result.rest, c.rest) << what;
  }
}

TEST(Flags, HelpAndErrors) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string error;
  } cases[] = {
      {{"-h"}, FlagSet::Outcome::kHelp, ""},
      {{"--help"}, FlagSet::Outcome::kHelp, ""},
      {{"-help", "--bogus"}, FlagSet::Outcome::kHelp, ""},
      {{"--bogus"}, FlagSet::Outcome::kError, "flag provided but not defined: -bogus"},
      {{"--Mode", "x"}, FlagSet::Outcome::kError, "flag provided but not defined: -Mode"},
      {{"--mode"}, FlagSet::Outcome::kError, "flag needs an argument: -mode"},
      {{"--discover-timeout", "10"}, FlagSet::Outcome::kError,
       "invalid value \"10\" for flag -discover-timeout: parse error"},
      {{"--discover-timeout=5 s"}, FlagSet::Outcome::kError,
       "invalid value \"5 s\" for flag -discover-timeout: parse error"},
      {{"--audio=yes"}, FlagSet::Outcome::kError,
       "invalid boolean value \"yes\" for -audio: parse error"},
      {{"---audio"}, FlagSet::Outcome::kError, "bad flag syntax: ---audio"},
      {{"-=x"}, FlagSet::Outcome::kError, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    auto p = ParseArgs(c.args);
    std::string what = ::testing::PrintToString(c.args);
    EXPECT_EQ(p.result.outcome, c.outcome) << what;
    EXPECT_EQ(p.result.error, c.error) << what;
  }
}

TEST(Flags, UsageListsEveryOptionWithTypeAndHelp) {
  Options o;
  FlagSet fs("corvane");
  RegisterFlags(&fs, &o);
  std::string u = fs.Usage();
  for (const char* line : {"  -mode string\n    \toutput mode: display, webcam, both\n",
                           "  -output string\n    \twebcam device path (webcam/both)\n",
                           "  -fullscreen\n    \tstart viewer fullscreen\n",
                           "  -audio\n    \tplay the stream's audio\n",
                           "  -no-audio\n    \tdisable audio playback (overrides --audio)\n",
                           "  -connect string\n    \tconnect to host:port instead of discovery\n",
                           "  -sender string\n    \tpin a discovered sender by name\n",
                           "  -config string\n    \tconfig file path\n",
                           "  -discover-timeout duration\n    \thow long to wait for a sender "
                           "(0 = wait forever)\n"}) {
    EXPECT_NE(u.find(line), std::string::npos) << line;
  }
  EXPECT_NE(u.find("  -list\n    \tlist discovered senders and exit"), std::string::npos);
}

TEST(ApplyFlags, OptionsOnlySetValues) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    config::Config file;
    bool audio, fullscreen;
    std::string mode, device, connect, sender;
  };
  config::Config fileFull = config::Default();
  fileFull.Window.Fullscreen = true;
  fileFull.Audio = true;
  fileFull.Connect = "host:9000";
  Case cases[] = {
      {"no-audio after audio", {"--audio", "--no-audio"}, config::Default(), false, false,
       "display", "/dev/video10", "", ""},
      {"no-audio before audio", {"--no-audio", "--audio"}, config::Default(), false, false,
       "display", "/dev/video10", "", ""},
      {"false cannot undo the file", {"--fullscreen=false", "--audio=false"}, fileFull, true,
       true, "display", "/dev/video10", "host:9000", ""},
      {"texts replace", {"--mode", "foo", "--output", "/dev/video3", "--sender", "S"},
       fileFull, true, true, "foo", "/dev/video3", "host:9000", "S"},
      {"empty text leaves the file", {"--connect="}, fileFull, true, true, "display",
       "/dev/video10", "host:9000", ""},
  };
  for (const auto& c : cases) {
    auto p = ParseArgs(c.args);
    ASSERT_EQ(p.result.outcome, FlagSet::Outcome::kOk) << c.name;
    config::Config cfg = c.file;
    applyFlags(&cfg, p.opts);
    EXPECT_EQ(cfg.Audio, c.audio) << c.name;
    EXPECT_EQ(cfg.Window.Fullscreen, c.fullscreen) << c.name;
    EXPECT_EQ(cfg.Mode, c.mode) << c.name;
    EXPECT_EQ(cfg.Device, c.device) << c.name;
    EXPECT_EQ(cfg.Connect, c.connect) << c.name;
    EXPECT_EQ(cfg.Sender, c.sender) << c.name;
  }
}

TEST(ManualSender, Addresses) {
  struct Case {
    std::string in, host;
    int64_t port;
    std::string error;
  } cases[] = {
      {"myhost:9000", "myhost", 9000, ""},
      {"myhost", "myhost", 9756, ""},
      {"192.168.1.20", "192.168.1.20", 9756, ""},
      {"[fe80::1]:9000", "fe80::1", 9000, ""},
      {"fe80::1", "fe80::1", 9756, ""},
      {"[fe80::1]", "fe80::1", 9756, ""},
      {"host:+80", "host", 80, ""},
      {"host:65535", "host", 65535, ""},
      {"host:1", "host", 1, ""},
      {"host:0", "", 0, "invalid address \"host:0\""},
      {"host:65536", "", 0, "invalid address \"host:65536\""},
      {"host:-1", "", 0, "invalid address \"host:-1\""},
      {":9000", "", 0, "invalid address \":9000\""},
      {"", "", 0, "invalid address \"\""},
      {"[]:9000", "", 0, "invalid address \"[]:9000\""},
      {"host:abc", "", 0, "invalid port in \"host:abc\""},
      {"host:", "", 0, "invalid port in \"host:\""},
      {"host:99999999999999999999", "", 0, "invalid port in \"host:99999999999999999999\""},
      {"host:80\n", "", 0, "invalid port in \"host:80\\n\""},
  };
  for (const auto& c : cases) {
    auto s = manualSender(c.in);
    if (!c.error.empty()) {
      ASSERT_FALSE(s.ok()) << c.in;
      EXPECT_EQ(s.error().text(), c.error) << c.in;
      continue;
    }
    ASSERT_TRUE(s.ok()) << c.in << ": " << s.error().text();
    EXPECT_EQ(s->Name, c.host) << c.in;
    EXPECT_EQ(s->Address, c.host) << c.in;
    EXPECT_EQ(s->Port, c.port) << c.in;
    EXPECT_FALSE(s->AudioAndVideo);
    EXPECT_EQ(s->Version, "");
  }
}

}  // namespace
}  // namespace corvane::cmd
