/*
 * Checks the viewer's command line from raw words to final settings. RegisterFlags binds the flags
 * to an Options, Parse fills it or stops with an error, and ApplyFlags then lays what was given
 * over a Config that already holds the defaults or the file's values. Values with a limited range
 * or form are refused during Parse, so those tests need no Config to see the error. ManualSender
 * is tested apart from the flags: it turns a typed address into a sender with a host and a port.
 */
#include "cmd/options.h"

#include <gtest/gtest.h>

namespace corvane::cmd {
namespace {

struct Parsed {
  base::FlagSet::ParseResult result;
  Options opts;
};

// The flags write into p.opts, so Parse must run before p is returned; the set itself ends with
// the call, and the filled options live on.
Parsed ParseArgs(std::vector<std::string> args) {
  Parsed p;
  base::FlagSet fs("corvane");
  RegisterFlags(&fs, &p.opts);
  p.result = fs.Parse(args);
  return p;
}

// Looks for each piece anywhere in the help text, so the order of the options is not checked here.
// Options such as --webcam-size are matched by their first line alone, which leaves their help
// wording free to change.
TEST(RegisterFlags, UsageListsEveryOptionWithTypeAndHelp) {
  Options o;
  base::FlagSet fs("corvane");
  RegisterFlags(&fs, &o);
  std::string u = fs.Usage();
  for (const char* line :
       {"  --mode MODE\n      output mode: display, webcam or both (default display)\n",
        "  --output PATH\n      webcam device path, or pipewire (webcam/both) (default /dev/video10)\n",
        "  --fullscreen\n      start viewer fullscreen\n",
        "  --audio\n      play the stream's audio\n",
        "  --no-audio\n      disable audio playback (overrides --audio)\n",
        "  --connect HOST[:PORT]\n      connect to host:port instead of discovery (default none: "
        "find senders by discovery)\n",
        "  --sender NAME\n      pin a discovered sender by name (default none: the sender heard "
        "most recently)\n",
        "  --config PATH\n      config file path (default $XDG_CONFIG_HOME/corvane/config.json)\n",
        "  --discover-timeout DURATION\n      how long --sender waits for its sender and --list "
        "listens; 0 is for ever (default 0)\n",
        "  --stats FILE\n      write the stream's figures to FILE, one JSON line a second; - is "
        "standard output (default none)\n",
        "  --list\n      list discovered senders and exit", "  --webcam-size WxH\n",
        "  --no-window\n", "  --mic\n      offer the stream's sound as a microphone to call apps\n",
        "Usage: corvane [options]\n       corvane doctor [--json]", "\nCommands:\n  doctor\n"}) {
    EXPECT_NE(u.find(line), std::string::npos) << line;
  }
}

// Each bad command line says what is wrong in its own words; parsing stops there.
TEST(RegisterFlags, BadCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--mode", "foo"}, "invalid mode \"foo\": display, webcam or both"},
      {{"--mode=Webcam"}, "invalid mode \"Webcam\": display, webcam or both"},
      {{"--mode="}, "invalid mode \"\": display, webcam or both"},
      {{"foo", "--connect", "H"}, "unexpected argument \"foo\""},
      {{"--audio", "doctor"}, "unexpected argument \"doctor\""},
      {{"--discover-timeout", "5"},
       "invalid value \"5\" for --discover-timeout: missing unit in duration \"5\" (for "
       "example 5s)"},
  };
  // Modes must match exactly, case included, and an empty mode is refused, though an empty
  // --connect is accepted and changes nothing. In "--audio doctor" the second word is not taken as
  // the boolean's value, so it is reported as a stray argument.
  for (const auto& c : cases) {
    auto p = ParseArgs(c.args);
    std::string what = ::testing::PrintToString(c.args);
    EXPECT_EQ(p.result.outcome, base::FlagSet::Outcome::kError) << what;
    EXPECT_EQ(p.result.error, c.error) << what;
  }
  // The closing "--" has no words after it, so it must not count as an unexpected argument.
  for (const char* mode : {"display", "webcam", "both"}) {
    auto p = ParseArgs({"--mode", mode, "--"});
    EXPECT_EQ(p.result.outcome, base::FlagSet::Outcome::kOk) << mode;
    EXPECT_EQ(p.opts.mode, mode);
  }
}

// The microphone switch is independent of audio: either, both or neither.
TEST(ApplyFlags, MicrophoneIsIndependentOfAudio) {
  struct Case {
    std::vector<std::string> args;
    bool file_mic, audio, mic;
  } cases[] = {
      {{"--mic"}, false, false, true},
      {{"--mic", "--audio"}, false, true, true},
      {{"--mic", "--no-audio"}, false, false, true},
      {{"--mic=false"}, true, false, true},  // an option only sets a value
      {{}, false, false, false},
  };
  for (const auto& c : cases) {
    Options o;
    base::FlagSet fs("corvane");
    RegisterFlags(&fs, &o);
    ASSERT_EQ(fs.Parse(c.args).outcome, base::FlagSet::Outcome::kOk);
    config::Config cfg = config::Default();
    // Stands in for the config file's setting. With true here and --mic=false on the command line
    // the result is still true, because false is treated like an option that was not given.
    cfg.mic = c.file_mic;
    ApplyFlags(&cfg, o);
    EXPECT_EQ(cfg.audio, c.audio);
    EXPECT_EQ(cfg.mic, c.mic);
  }
}

// 0 and 17 are the values just outside the range of 1 to 16. "-1" is passed as a separate word and
// still reaches the range check, since a value flag takes the next word even when it starts with a
// dash.
TEST(RegisterFlags, DecodeThreadsIsCheckedAsItIsParsed) {
  for (const char* bad : {"0", "17", "-1", "two", "", "100"}) {
    Options o;
    base::FlagSet fs("corvane");
    RegisterFlags(&fs, &o);
    auto r = fs.Parse({"--decode-threads", bad});
    ASSERT_EQ(r.outcome, base::FlagSet::Outcome::kError) << bad;
    EXPECT_EQ(r.error, "invalid value \"" + std::string(bad) + "\" for --decode-threads: want 1 to 16");
  }
  Options o;
  base::FlagSet fs("corvane");
  RegisterFlags(&fs, &o);
  config::Config cfg = config::Default();
  // Nothing has been parsed yet, so this shows that untouched options leave the setting at 0. The
  // flag itself refuses 0, so that value cannot be asked for on the command line and keeps its
  // meaning of automatic.
  ApplyFlags(&cfg, o);
  EXPECT_EQ(cfg.decode_threads, 0) << "automatic unless given";
  ASSERT_EQ(fs.Parse({"--decode-threads=2"}).outcome, base::FlagSet::Outcome::kOk);
  ApplyFlags(&cfg, o);
  EXPECT_EQ(cfg.decode_threads, 2);
}

// The limits of 1000 either way are inclusive in the message, and the rows try one past each end.
// A unit is refused because the number is already in milliseconds, and the twenty-digit number,
// too large for 64 bits, must fail instead of wrapping into range.
TEST(RegisterFlags, AvOffsetIsCheckedAsItIsParsed) {
  for (const char* bad : {"1001", "-1001", "40ms", "", "x", "99999999999999999999"}) {
    Options o;
    base::FlagSet fs("corvane");
    RegisterFlags(&fs, &o);
    auto r = fs.Parse({"--av-offset", bad});
    ASSERT_EQ(r.outcome, base::FlagSet::Outcome::kError) << bad;
    EXPECT_EQ(r.error, "invalid value \"" + std::string(bad) +
                           "\" for --av-offset: want milliseconds, -1000 to 1000");
  }
  Options o;
  base::FlagSet fs("corvane");
  RegisterFlags(&fs, &o);
  config::Config cfg = config::Default();
  cfg.av_offset_ms = 30;  // from the file
  // Parses another option without the offset, so the merge has to tell an offset that was not
  // given from one that was; 30 must survive.
  ASSERT_EQ(fs.Parse({"--low-latency"}).outcome, base::FlagSet::Outcome::kOk);
  ApplyFlags(&cfg, o);
  EXPECT_EQ(cfg.av_offset_ms, 30) << "the file's offset stays unless given";
  EXPECT_TRUE(cfg.low_latency);
  // The same set and Options are parsed into again. The new offset replaces the file's value and
  // is not added to it: 30 becomes -40, not -10.
  ASSERT_EQ(fs.Parse({"--av-offset=-40"}).outcome, base::FlagSet::Outcome::kOk);
  ApplyFlags(&cfg, o);
  EXPECT_EQ(cfg.av_offset_ms, -40);
}

// The size is kept as text, so an odd width such as 1281 passes through to the config unchanged.
// The good parse reuses the set that has just refused a value, which shows that a failed parse
// does not spoil the next one.
TEST(RegisterFlags, WebcamSizeIsCheckedAsItIsParsed) {
  Options o;
  base::FlagSet fs("corvane");
  RegisterFlags(&fs, &o);
  auto bad = fs.Parse({"--webcam-size", "1280"});
  ASSERT_EQ(bad.outcome, base::FlagSet::Outcome::kError);
  EXPECT_EQ(bad.error, "invalid value \"1280\" for --webcam-size: want WIDTHxHEIGHT");
  auto good = fs.Parse({"--webcam-size=1281x720", "--no-window"});
  ASSERT_EQ(good.outcome, base::FlagSet::Outcome::kOk) << good.error;
  config::Config cfg = config::Default();
  ApplyFlags(&cfg, o);
  EXPECT_EQ(cfg.webcam_size, "1281x720");
  EXPECT_TRUE(cfg.no_window);
}

// "10" lacks a unit and "x" is no duration, while "0s" and "999ms" are well formed but shorter
// than one second. All four get the same message, unlike --discover-timeout, whose error explains
// what is wrong with the duration. The accepted value reaches the config as the text "1h", not as
// a number.
TEST(RegisterFlags, RecordSplitIsCheckedAsItIsParsed) {
  Options o;
  base::FlagSet fs("corvane");
  RegisterFlags(&fs, &o);
  for (const char* bad_value : {"10", "0s", "999ms", "x"}) {
    auto bad = fs.Parse({"--record-split", bad_value});
    ASSERT_EQ(bad.outcome, base::FlagSet::Outcome::kError) << bad_value;
    EXPECT_EQ(bad.error, std::string("invalid value \"") + bad_value +
                             "\" for --record-split: a duration of at least 1s");
  }
  auto good = fs.Parse({"--record", "talk.mkv", "--record-split=1h"});
  ASSERT_EQ(good.outcome, base::FlagSet::Outcome::kOk) << good.error;
  config::Config cfg = config::Default();
  ApplyFlags(&cfg, o);
  EXPECT_EQ(cfg.record, "talk.mkv");
  EXPECT_EQ(cfg.record_split, "1h");
}

// Each row starts from a config and names the values expected after the merge. --no-audio beats
// --audio in either order, a boolean given as false cannot switch off what the file switched on,
// and a non-empty text replaces the file's while an empty one leaves it. In the row "texts
// replace", connect stays "host:9000" because only mode, output and sender were given.
TEST(ApplyFlags, OptionsOnlySetValues) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    config::Config file;
    bool audio, fullscreen;
    std::string mode, device, connect, sender;
  };
  config::Config file_full = config::Default();
  file_full.window.fullscreen = true;
  file_full.audio = true;
  file_full.connect = "host:9000";
  Case cases[] = {
      {"no-audio after audio",
       {"--audio", "--no-audio"},
       config::Default(),
       false,
       false,
       "display",
       "/dev/video10",
       "",
       ""},
      {"no-audio before audio",
       {"--no-audio", "--audio"},
       config::Default(),
       false,
       false,
       "display",
       "/dev/video10",
       "",
       ""},
      {"false cannot undo the file",
       {"--fullscreen=false", "--audio=false"},
       file_full,
       true,
       true,
       "display",
       "/dev/video10",
       "host:9000",
       ""},
      {"texts replace",
       {"--mode", "both", "--output", "/dev/video3", "--sender", "S"},
       file_full,
       true,
       true,
       "both",
       "/dev/video3",
       "host:9000",
       "S"},
      {"empty text leaves the file",
       {"--connect="},
       file_full,
       true,
       true,
       "display",
       "/dev/video10",
       "host:9000",
       ""},
  };
  for (const auto& c : cases) {
    auto p = ParseArgs(c.args);
    ASSERT_EQ(p.result.outcome, base::FlagSet::Outcome::kOk) << c.name;
    // Merges into a copy, so every row starts from its file values as written.
    config::Config cfg = c.file;
    ApplyFlags(&cfg, p.opts);
    EXPECT_EQ(cfg.audio, c.audio) << c.name;
    EXPECT_EQ(cfg.window.fullscreen, c.fullscreen) << c.name;
    EXPECT_EQ(cfg.mode, c.mode) << c.name;
    EXPECT_EQ(cfg.device, c.device) << c.name;
    EXPECT_EQ(cfg.connect, c.connect) << c.name;
    EXPECT_EQ(cfg.sender, c.sender) << c.name;
  }
}

// A missing port becomes 9756. An IPv6 address without brackets is taken whole as the host, so
// "fe80::1" does not lose its last group to the port; giving a port needs the form
// "[fe80::1]:9000". A port that is a number outside 1 to 65535 makes the address invalid, while
// text that is no number, or one too long to hold, is reported as an invalid port. Quoted input is
// escaped, so a newline shows as \n.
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
      // A bracket typed wrong is refused, not dialled as "[[::1]:9756".
      {"[::1", "", 0, "invalid address \"[::1\""},
      {"::1]", "", 0, "invalid address \"::1]\""},
      {"[::1]]:80", "", 0, "invalid address \"[::1]]:80\""},
      {"[[::1]]", "", 0, "invalid address \"[[::1]]\""},
  };
  for (const auto& c : cases) {
    auto s = ManualSender(c.in);
    // An empty error text marks a row that must succeed; for the others the host and port columns
    // are not compared.
    if (!c.error.empty()) {
      ASSERT_FALSE(s.ok()) << c.in;
      EXPECT_EQ(s.error().text(), c.error) << c.in;
      continue;
    }
    ASSERT_TRUE(s.ok()) << c.in << ": " << s.error().text();
    // A typed address has no announced name, so the host serves as both name and address, with its
    // brackets removed.
    EXPECT_EQ(s->name, c.host) << c.in;
    EXPECT_EQ(s->address, c.host) << c.in;
    EXPECT_EQ(s->port, c.port) << c.in;
    // The address alone says nothing about the sender's abilities or version, so both keep their
    // empty values.
    EXPECT_FALSE(s->audio_and_video);
    EXPECT_EQ(s->version, "");
  }
}

}  // namespace
}  // namespace corvane::cmd
