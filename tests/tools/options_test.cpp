/*
 * Feeds argument lists to the sender's command-line parser and checks the outcome, error text and
 * options that come back. Some tests pass the parsed options on, with a port, to the function that
 * builds the announcement body, so they cover the path from arguments to announced text. The usage
 * text is checked on its own, against a list of flags kept by hand. The tests share no fixture,
 * and each builds its own arguments.
 */
#include "tools/options.h"

#include <gtest/gtest.h>

#include "tools/announcer.h"

namespace corvane::tools {
namespace {

using namespace std::chrono_literals;
using Outcome = base::FlagSet::Outcome;

// Takes the list by value so that a braced list at the call builds it. The list starts with the
// first option, not a program name: a lone "extra" is expected to be reported, not skipped.
CommandLine Parse(std::vector<std::string> args) { return ParseCommandLine(args); }

TEST(SendOptions, DefaultsAndTheFormsTheTestsUse) {
  CommandLine d = Parse({});
  // Stops the test here, since the field checks below mean nothing after a failed parse.
  ASSERT_EQ(d.outcome, Outcome::kOk) << d.error;
  EXPECT_EQ(d.options.listen, "127.0.0.1");
  EXPECT_EQ(d.options.port, 9756);
  EXPECT_EQ(d.options.width, 1280);
  EXPECT_EQ(d.options.height, 720);
  EXPECT_EQ(d.options.quality, 80);
  EXPECT_EQ(d.options.subsamp, 420);
  EXPECT_TRUE(d.options.video);
  // Not given is a state apart from an empty name, which --announce-body leaves behind in a later
  // test.
  EXPECT_FALSE(d.options.announce);
  EXPECT_EQ(d.options.announce_interval, 1s);

  // Where a default is checked above, the value here differs from it, so an ignored option cannot
  // pass. Both "--port=0" and "--size 640x480" forms appear in one line.
  CommandLine c = Parse({"--listen",
                         "::",
                         "--port=0",
                         "--size",
                         "640x480",
                         "--solid",
                         "2060e0",
                         "--fps",
                         "20",
                         "--audio-format",
                         "4",
                         "--audio-rate",
                         "8000",
                         "--audio-channels",
                         "1",
                         "--tone",
                         "100",
                         "--audio-level",
                         "0.25",
                         "--frames",
                         "3",
                         "--duration",
                         "1m30s",
                         "--stall-after",
                         "0",
                         "--fault",
                         "close-mid-packet",
                         "--announce",
                         "Studio",
                         "--announce-address",
                         "10.0.0.5",
                         "--announce-if",
                         "10.0.0.1",
                         "--announce-interval",
                         "200ms",
                         "--no-video",
                         "--jpeg-dir",
                         "/tmp/j"});
  ASSERT_EQ(c.outcome, Outcome::kOk) << c.error;
  const Options& o = c.options;
  EXPECT_EQ(o.listen, "::");
  // Zero is the low end of the accepted range; 65536, one past the high end, is refused in the
  // error table.
  EXPECT_EQ(o.port, 0);
  EXPECT_EQ(o.width, 640);
  EXPECT_EQ(o.height, 480);
  EXPECT_EQ(o.solid, 0x2060e0u);
  EXPECT_EQ(o.fps, 20);
  EXPECT_EQ(o.audio_format, 4);
  EXPECT_EQ(o.audio_rate, 8000);
  EXPECT_EQ(o.audio_channels, 1);
  EXPECT_EQ(o.tone, 100);
  // Exact comparison works because 0.25 has an exact binary form.
  EXPECT_EQ(o.level, 0.25);
  EXPECT_EQ(o.frames, 3);
  // The units add up: 1m30s is 60 + 30 = 90 seconds.
  EXPECT_EQ(o.duration, 90s);
  EXPECT_EQ(o.stall_after, 0);
  EXPECT_EQ(o.fault, Fault::kCloseMidPacket);
  EXPECT_EQ(o.announce, "Studio");
  EXPECT_EQ(o.announce_address, "10.0.0.5");
  EXPECT_EQ(o.announce_if, "10.0.0.1");
  EXPECT_EQ(o.announce_interval, 200ms);
  EXPECT_FALSE(o.video);
  // Also shows that --no-video takes no value, as the --jpeg-dir right after it is still read as
  // an option.
  EXPECT_EQ(o.jpeg_dir, "/tmp/j");
}

// With --solid, quality goes from 80 to 95 and subsampling from 420 to 444, each on its own:
// giving one leaves the other raised.
TEST(SendOptions, SolidRaisesQualityAndSubsamplingUnlessGiven) {
  struct Case {
    std::vector<std::string> args;
    // In the third row --subsamp comes before --solid and 422 must still win, so the raise cannot
    // depend on argument order. The last row has no --solid and keeps both given values.
    int quality, subsamp;
  } cases[] = {
      {{"--solid", "FF8000"}, 95, 444},
      {{"--solid", "ff8000", "--quality", "50"}, 50, 444},
      {{"--subsamp=422", "--solid=000000"}, 95, 422},
      {{"--quality", "70", "--subsamp", "444"}, 70, 444},
  };
  for (const auto& c : cases) {
    CommandLine cl = Parse(c.args);
    std::string what = ::testing::PrintToString(c.args);
    // A failure here ends the whole loop, so the rows after it are not tried.
    ASSERT_EQ(cl.outcome, Outcome::kOk) << what << ": " << cl.error;
    EXPECT_EQ(cl.options.quality, c.quality) << what;
    EXPECT_EQ(cl.options.subsamp, c.subsamp) << what;
  }
}

TEST(SendOptions, RawBodyAnnouncesWithoutAName) {
  CommandLine cl = Parse({"--no-video", "--announce-body", "hi"});
  ASSERT_EQ(cl.outcome, Outcome::kOk) << cl.error;
  EXPECT_EQ(cl.options.announce, "");
  // The raw body is sent on as given: port 1234 appears nowhere in it.
  EXPECT_EQ(AnnouncementBody(cl.options, 1234), "hi");
}

TEST(SendOptions, AnnouncementBodyNamesPortAndContent) {
  CommandLine cl = Parse({"--announce", "Two", "--audio-format", "2"});
  ASSERT_EQ(cl.outcome, Outcome::kOk) << cl.error;
  // The port comes from the argument, not from options.port, which is still 9756 here. The text is
  // compared as a string, so key order and spacing count. AudioAndVideo is true because an audio
  // format was given.
  EXPECT_EQ(AnnouncementBody(cl.options, 21001),
            R"({"Name":"Two","Port":21001,"AudioAndVideo":true,"Version":"1.0"})");
  cl = Parse({"--announce", "One", "--announce-address", "10.0.0.5"});
  // Without an audio format AudioAndVideo is false, even though video is on by default. Address
  // appears only now that --announce-address is given.
  EXPECT_EQ(
      AnnouncementBody(cl.options, 9),
      R"({"Name":"One","Port":9,"AudioAndVideo":false,"Version":"1.0","Address":"10.0.0.5"})");
}

TEST(SendOptions, HelpAndErrors) {
  struct Case {
    std::vector<std::string> args;
    Outcome outcome;
    // The message repeats the value as typed, and is empty for help. Several rows sit just outside
    // a limit, such as 15 for a width of at least 16. "--port=" has an empty value and "--port"
    // has none, which give different messages. The last row expects the stray word to be reported
    // even with a valid option after it.
    std::string error;
  } cases[] = {
      {{"--help"}, Outcome::kHelp, ""},
      {{"-h"}, Outcome::kHelp, ""},
      {{"--size=12"}, Outcome::kError, "invalid --size 12 (want WxH, 16 to 16384 each)"},
      {{"--size", "15x100"}, Outcome::kError, "invalid --size 15x100 (want WxH, 16 to 16384 each)"},
      {{"--size", "64x48x"}, Outcome::kError, "invalid --size 64x48x (want WxH, 16 to 16384 each)"},
      {{"--subsamp=411"}, Outcome::kError, "invalid --subsamp 411"},
      {{"--subsamp", "x"}, Outcome::kError, "invalid --subsamp x"},
      {{"--fault=nope"}, Outcome::kError, "unknown --fault nope"},
      {{"--port", "65536"}, Outcome::kError, "invalid --port 65536"},
      {{"--port="}, Outcome::kError, "invalid --port "},
      {{"--quality", "0"}, Outcome::kError, "invalid --quality 0"},
      {{"--fps", "-1"}, Outcome::kError, "invalid --fps -1"},
      {{"--audio-level", "nan"}, Outcome::kError, "invalid --audio-level nan"},
      {{"--audio-format", "5"}, Outcome::kError, "invalid --audio-format 5"},
      {{"--solid", "12345"}, Outcome::kError, "invalid --solid 12345"},
      {{"--solid", "0x1234"}, Outcome::kError, "invalid --solid 0x1234"},
      {{"--solid", "12345g"}, Outcome::kError, "invalid --solid 12345g"},
      {{"--duration", "0s"}, Outcome::kError, "invalid --duration 0s"},
      {{"--announce-interval", "10"}, Outcome::kError, "invalid --announce-interval 10"},
      {{"--frames", "-1"}, Outcome::kError, "invalid --frames -1"},
      {{"--bogus"}, Outcome::kError, "unknown option --bogus"},
      {{"--port"}, Outcome::kError, "option --port needs a value"},
      {{"extra"}, Outcome::kError, "unexpected argument \"extra\""},
      {{"--port", "1", "extra", "--size", "64x48"},
       Outcome::kError,
       "unexpected argument \"extra\""},
  };
  for (const auto& c : cases) {
    CommandLine cl = Parse(c.args);
    std::string what = ::testing::PrintToString(c.args);
    // A mismatch does not stop the loop, so one run shows each failing row.
    EXPECT_EQ(cl.outcome, c.outcome) << what;
    EXPECT_EQ(cl.error, c.error) << what;
  }
}

TEST(SendOptions, UsageNamesEveryOption) {
  const std::string usage(kUsage);
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(usage.rfind("usage: corvane-send [options]\n", 0), 0u);
  // Nothing ties this list to the parser, so a new option needs a new entry here.
  for (const char* flag : {"--listen ",
                           "--port ",
                           "--size ",
                           "--fps ",
                           "--quality ",
                           "--subsamp ",
                           "--solid ",
                           "--jpeg-dir ",
                           "--no-video ",
                           "--audio-format ",
                           "--audio-rate ",
                           "--audio-channels ",
                           "--tone ",
                           "--audio-level ",
                           "--frames ",
                           "--duration ",
                           "--fault accept-close ",
                           "--fault close-mid-packet ",
                           "--fault bad-tag ",
                           "--fault negative-size ",
                           "--fault bad-jpeg ",
                           "--stall-after ",
                           "--announce ",
                           "--announce-address ",
                           "--announce-if ",
                           "--announce-interval ",
                           "--announce-body ",
                           "--help "}) {
    // The two spaces in front and the one after the flag keep matches exact: "--announce " is not
    // satisfied by "--announce-if ".
    EXPECT_NE(usage.find(std::string("  ") + flag), std::string::npos) << flag;
  }
}

}  // namespace
}  // namespace corvane::tools
