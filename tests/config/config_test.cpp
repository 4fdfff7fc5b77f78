/*
 * Loads configuration files and compares the resulting record, or the exact error text, with fixed
 * expectations. Most tests write a body into a temporary directory and pass its path to LoadFrom,
 * which gives the record alone; Load also tells whether a file was found and which keys were
 * unknown. Loading covers both decoding, whose errors begin with "json: ", and the rules on
 * values, whose errors name the key. The remaining tests call Validate, ParseWebcamSize and
 * DefaultPathFrom directly, without a file.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace corvane::config {
namespace {

// Gives each test a new directory of its own, removed with its contents afterwards, so no test
// sees a file left by another.
class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/corvane-config-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The path is the same on each call, so a second Write replaces the first file and earlier
  // results must not depend on it still being there. Binary mode and std::string keep the body
  // byte for byte, including a NUL.
  std::string Write(const std::string& body) {
    std::string path = dir_ + "/config.json";
    std::ofstream(path, std::ios::binary) << body;
    return path;
  }

  std::string dir_;
};

TEST_F(ConfigFile, MissingFileGivesDefaults) {
  auto cfg = LoadFrom(dir_ + "/absent.json");
  ASSERT_TRUE(cfg.ok()) << cfg.error().text();
  // The defaults are spelled out here rather than taken from Default(). The table of decoding
  // rules builds on Default() and would follow a changed default without notice; this test would
  // fail.
  EXPECT_EQ(cfg->mode, "display");
  EXPECT_EQ(cfg->device, "/dev/video10");
  EXPECT_EQ(cfg->window.width, 1280);
  EXPECT_EQ(cfg->window.height, 720);
  EXPECT_FALSE(cfg->window.fullscreen);
  EXPECT_FALSE(cfg->audio);
  EXPECT_EQ(cfg->sender, "");
  EXPECT_EQ(cfg->connect, "");
}

// A path the user named must exist; the default one may be missing, and an empty one is none.
TEST_F(ConfigFile, MissingFileIsAnErrorOnlyWhenAsked) {
  auto quiet = Load(dir_ + "/absent.json", IfMissing::kDefaults);
  ASSERT_TRUE(quiet.ok()) << quiet.error().text();
  EXPECT_FALSE(quiet->found);
  auto named = Load(dir_ + "/absent.json", IfMissing::kError);
  ASSERT_FALSE(named.ok());
  EXPECT_EQ(named.error().sys_errno(), ENOENT);
  EXPECT_EQ(named.error().text(), "open " + dir_ + "/absent.json: No such file or directory");
  // An empty path means that no file is wanted, so even kError gives success with found false.
  auto none = Load("", IfMissing::kError);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->found);
  auto present = Load(Write("{}"), IfMissing::kError);
  ASSERT_TRUE(present.ok());
  EXPECT_TRUE(present->found);
}

// Unknown keys are still ignored, but named, once each, so a misspelt key is found.
TEST_F(ConfigFile, NamesUnknownKeysOnce) {
  // "volume" occurs twice but is listed once, at its first place. "Mode" is known, since case does
  // not matter. A key inside window is listed with its parent, as in "window.widht", while nothing
  // below an unknown key is listed: neither the y in x nor the mode in extra, which must not
  // change the real mode either.
  auto loaded = Load(Write(R"({"volume": 3, "Mode": "both", "window": {"widht": 5, "x": {"y": 1}},
                               "volume": [1], "extra": {"mode": "x"}})"),
                     IfMissing::kDefaults);
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  EXPECT_EQ(loaded->config.mode, "both");
  EXPECT_EQ(loaded->unknown_keys,
            (std::vector<std::string>{"volume", "window.widht", "window.x", "extra"}));
  EXPECT_EQ(loaded->unknown_key_count, 4u);

  // With 100 different unknown keys the list stops at kMaxUnknownKeys, but the count still reaches
  // 100, so a caller can tell how many names were left out.
  std::string many = "{";
  for (int i = 0; i < 100; ++i) many += "\"k" + std::to_string(i) + "\": 1,";
  many += "\"mode\": \"display\"}";
  auto flood = Load(Write(many), IfMissing::kDefaults);
  ASSERT_TRUE(flood.ok()) << flood.error().text();
  EXPECT_EQ(flood->unknown_keys.size(), kMaxUnknownKeys);
  EXPECT_EQ(flood->unknown_key_count, 100u);
}

// Files that load: what each key does to the record.
TEST_F(ConfigFile, DecodingRules) {
  struct Case {
    const char* name;
    const char* body;
    Config want;
  };
  // Builds the expected record from the defaults plus the changes f makes, so a case states just
  // the fields its body should alter.
  auto with = [](auto f) {
    Config c = Default();
    f(c);
    return c;
  };
  // Repeated keys apply in document order whatever their case: webcam, then both, then display
  // ends at display, which is the default. A null leaves its field as it was, even for the whole
  // window object. Sizes of 0 and -5 load unchanged, as no range is enforced on the window, and an
  // unknown key is skipped whatever value it holds.
  Case cases[] = {
      {"empty object", " {} \n", Default()},
      {"complete file",
       R"({"mode":"both","device":"/dev/video2","window":{"width":1920,"height":1080,
           "fullscreen":true},"audio":true,"sender":"Studio","connect":""})",
       with([](Config& c) {
         c.mode = "both", c.device = "/dev/video2", c.window = {1920, 1080, true};
         c.audio = true, c.sender = "Studio";
       })},
      {"key in capitals", R"({"MODE":"webcam"})", with([](Config& c) { c.mode = "webcam"; })},
      {"mixed case nested", R"({"Window":{"Width":5}})",
       with([](Config& c) { c.window.width = 5; })},
      {"last of repeated keys", R"({"mode":"webcam","mode":"both"})",
       with([](Config& c) { c.mode = "both"; })},
      {"case variants in document order", R"({"mode":"webcam","Mode":"both","MODE":"display"})",
       Default()},
      {"null leaves the field", R"({"device":null,"window":null,"audio":null})", Default()},
      {"window with only fullscreen", R"({"window":{"fullscreen":true}})",
       with([](Config& c) { c.window.fullscreen = true; })},
      {"zero and negative sizes", R"({"window":{"width":0,"height":-5}})",
       with([](Config& c) { c.window.width = 0, c.window.height = -5; })},
      {"largest int64", R"({"window":{"width":9223372036854775807}})",
       with([](Config& c) { c.window.width = INT64_MAX; })},
      {"unknown keys with any value",
       R"({"volume":3,"extra":{"a":[1,{"mode":"x"}],"b":null},"list":[1,2.5,"x"],"mode":"webcam"})",
       with([](Config& c) { c.mode = "webcam"; })},
      {"unknown key inside window", R"({"window":{"depth":[1,2],"width":7}})",
       with([](Config& c) { c.window.width = 7; })},
      {"webcam without device key keeps the default", R"({"mode":"webcam"})",
       with([](Config& c) { c.mode = "webcam"; })},
      {"display with empty device", R"({"mode":"display","device":""})",
       with([](Config& c) { c.device = ""; })},
      {"connect and sender", R"({"connect":"host:9000","sender":"A"})",
       with([](Config& c) { c.connect = "host:9000", c.sender = "A"; })},
      {"headless webcam", R"({"mode":"webcam","webcam_size":"1280x720","no_window":true})",
       with([](Config& c) { c.mode = "webcam", c.webcam_size = "1280x720", c.no_window = true; })},
      {"microphone", R"({"Mic":true})", with([](Config& c) { c.mic = true; })},
      {"decode threads", R"({"decode_threads":3})", with([](Config& c) { c.decode_threads = 3; })},
      {"recording", R"({"record":"/tmp/a.mkv","record_split":"30m"})",
       with([](Config& c) { c.record = "/tmp/a.mkv", c.record_split = "30m"; })},
      {"picture and sound", R"({"av_offset_ms":-40,"low_latency":true})",
       with([](Config& c) { c.av_offset_ms = -40, c.low_latency = true; })},
  };
  // Each field is compared by itself so that a failure shows which one differs and in which case.
  // A new field of Config needs a line here, or the table will not notice it.
  for (const auto& c : cases) {
    auto cfg = LoadFrom(Write(c.body));
    ASSERT_TRUE(cfg.ok()) << c.name << ": " << cfg.error().text();
    EXPECT_EQ(cfg->mode, c.want.mode) << c.name;
    EXPECT_EQ(cfg->device, c.want.device) << c.name;
    EXPECT_EQ(cfg->window.width, c.want.window.width) << c.name;
    EXPECT_EQ(cfg->window.height, c.want.window.height) << c.name;
    EXPECT_EQ(cfg->window.fullscreen, c.want.window.fullscreen) << c.name;
    EXPECT_EQ(cfg->audio, c.want.audio) << c.name;
    EXPECT_EQ(cfg->sender, c.want.sender) << c.name;
    EXPECT_EQ(cfg->connect, c.want.connect) << c.name;
    EXPECT_EQ(cfg->webcam_size, c.want.webcam_size) << c.name;
    EXPECT_EQ(cfg->no_window, c.want.no_window) << c.name;
    EXPECT_EQ(cfg->mic, c.want.mic) << c.name;
    EXPECT_EQ(cfg->decode_threads, c.want.decode_threads) << c.name;
    EXPECT_EQ(cfg->record, c.want.record) << c.name;
    EXPECT_EQ(cfg->record_split, c.want.record_split) << c.name;
    EXPECT_EQ(cfg->av_offset_ms, c.want.av_offset_ms) << c.name;
    EXPECT_EQ(cfg->low_latency, c.want.low_latency) << c.name;
  }
}

// Ranges are kept as the text given, IPv4 and IPv6 alike, and in file order. A null leaves the
// list empty.
TEST_F(ConfigFile, AllowIsAListOfRanges) {
  auto cfg = LoadFrom(Write(R"({"allow": ["10.77.0.0/24", "fd00::/8"]})"));
  ASSERT_TRUE(cfg.ok()) << cfg.error().text();
  EXPECT_EQ(cfg->allow, (std::vector<std::string>{"10.77.0.0/24", "fd00::/8"}));
  EXPECT_TRUE(LoadFrom(Write(R"({"allow": null})"))->allow.empty());
  // The first three fail on the JSON type, and the message names the type that was found: for the
  // nested list that is the inner array, not the string in it. The last has the right type but 33
  // bits, one more than an IPv4 address has, so its message starts with the key instead of
  // "json:".
  const struct {
    const char* body;
    const char* error;
  } bad[] = {
      {R"({"allow": "10.0.0.0/8"})",
       R"(json: cannot use a JSON string as a list of strings for key "allow")"},
      {R"({"allow": [8]})",
       R"(json: cannot use a JSON number as a list of strings for key "allow")"},
      {R"({"allow": [["10.0.0.0/8"]]})",
       R"(json: cannot use a JSON array as a list of strings for key "allow")"},
      {R"({"allow": ["10.0.0.0/33"]})",
       R"(allow: invalid address range "10.0.0.0/33", want ADDRESS/BITS such as 10.77.0.0/24)"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.body);
    auto r = LoadFrom(Write(c.body));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST_F(ConfigFile, RefusedFiles) {
  // The body is a std::string, unlike in the table above, because one case holds a NUL byte: a
  // plain C string would end there and leave a valid "{}", hiding the data after it.
  struct Case {
    const char* name;
    std::string body;
    const char* want;  // exact text, or a prefix ending in '*'
  } cases[] = {
      {"mode with capital letter", R"({"mode":"Display"})",
       "mode must be display, webcam, or both"},
      {"webcam with empty device", R"({"mode":"webcam","device":""})",
       "device required in webcam/both mode"},
      {"both with empty device", R"({"device":"","mode":"both"})",
       "device required in webcam/both mode"},
      {"webcam size without height", R"({"webcam_size":"1280"})",
       "webcam_size must be WIDTHxHEIGHT, each 16 to 16384"},
      {"webcam size as a number", R"({"webcam_size":1280})", "json: *"},
      {"17 decode threads", R"({"decode_threads":17})",
       "decode_threads must be 0 (automatic) to 16"},
      {"negative decode threads", R"({"decode_threads":-1})",
       "decode_threads must be 0 (automatic) to 16"},
      {"offset beyond a second", R"({"av_offset_ms":1001})", "av_offset_ms must be -1000 to 1000"},
      {"record split without unit", R"({"record_split":"30"})",
       "record_split must be a duration of at least 1s, such as 30m"},
      {"record split under a second", R"({"record_split":"500ms"})",
       "record_split must be a duration of at least 1s, such as 30m"},
      {"no_window as text", R"({"no_window":"yes"})", "json: *"},
      {"empty file", "", "json: *"},
      {"white space only", "  \n", "json: *"},
      {"not JSON", "mode=display", "json: *"},
      {"trailing data", R"({"mode":"display"} x)", "json: *"},
      {"two objects", R"({} {})", "json: *"},
      {"top-level array", R"([])", "json: *"},
      {"top-level string", R"("display")", "json: *"},
      {"top-level null", "null", "json: *"},
      {"text for width", R"({"window":{"width":"1280"}})", "json: *"},
      {"fraction for width", R"({"window":{"width":1280.0}})", "json: *"},
      {"exponent for width", R"({"window":{"width":1e3}})", "json: *"},
      {"width beyond int64", R"({"window":{"width":9223372036854775808}})", "json: *"},
      {"string for boolean", R"({"audio":"true"})", "json: *"},
      {"number for boolean", R"({"window":{"fullscreen":1}})", "json: *"},
      {"number for string", R"({"mode":1})", "json: *"},
      {"object for string", R"({"device":{}})", "json: *"},
      {"array for window", R"({"window":[]})", "json: *"},
      {"string for window", R"({"window":"big"})", "json: *"},
      {"truncated", R"({"mode":"display")", "json: *"},
      {"data after a NUL byte", std::string("{}\0 {}", 5), "json: *"},
  };
  // Numbers are not converted to fit: 1280.0 and 1e3 are refused for a width although both are
  // whole, and so is 9223372036854775808, one above the largest int64 accepted in the decoding
  // table. Text is not taken for a number or a boolean either.
  for (const auto& c : cases) {
    auto cfg = LoadFrom(Write(c.body));
    ASSERT_FALSE(cfg.ok()) << c.name;
    std::string want = c.want;
    // A trailing '*' compares just the part before it, so "json: *" checks the six characters
    // "json: " and leaves the decoder's own wording free.
    if (want.back() == '*') {
      EXPECT_EQ(cfg.error().text().substr(0, want.size() - 1), want.substr(0, want.size() - 1))
          << c.name << ": " << cfg.error().text();
    } else {
      EXPECT_EQ(cfg.error().text(), want) << c.name;
    }
  }
}

// What is not a plain, small file is refused before it is read: a device that never ends, a FIFO
// that would block for ever, a file too large to be a configuration.
TEST_F(ConfigFile, RefusesWhatIsNotASmallRegularFile) {
  auto zero = LoadFrom("/dev/zero");
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().text(), "read /dev/zero: not a regular file");

  const std::string fifo = dir_ + "/fifo.json";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto pipe = LoadFrom(fifo);  // returns at once although no writer ever comes
  ASSERT_FALSE(pipe.ok());
  EXPECT_EQ(pipe.error().text(), "read " + fifo + ": not a regular file");

  // Exactly 1 MiB of valid JSON is still read; one byte more is not.
  std::string body = "{\"sender\":\"" + std::string((1 << 20) - 13, 'x') + "\"}";
  // The text around the name takes 13 bytes, 11 before it and 2 after, so 1048563 letters bring
  // the body to exactly 1048576 bytes.
  ASSERT_EQ(body.size(), size_t{1} << 20);
  auto limit = LoadFrom(Write(body));
  ASSERT_TRUE(limit.ok()) << limit.error().text();
  EXPECT_EQ(limit->sender.size(), (size_t{1} << 20) - 13);
  // A space after the object is valid JSON, so the size is the sole reason for this refusal.
  auto over = LoadFrom(Write(body + " "));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().text(), "read " + dir_ + "/config.json: larger than 1 MiB");
}

TEST_F(ConfigFile, UnreadableFileReportsTheSystemError) {
  // On Linux a directory can be opened for reading and fails at the read, so the message begins
  // with "read". The file without permissions below fails earlier, and its message begins with
  // "open".
  auto dir = LoadFrom(dir_);
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().text(), "read " + dir_ + ": Is a directory");

  if (geteuid() != 0) {  // root reads anything
    std::string path = Write("{}");
    chmod(path.c_str(), 0);
    auto denied = LoadFrom(path);
    ASSERT_FALSE(denied.ok());
    EXPECT_EQ(denied.error().text(), "open " + path + ": Permission denied");
  }
}

// Changes the record in memory and calls Validate on it, which shows that the mode rule holds
// without a file. Unlike keys, mode values are case-sensitive: "Display" is refused. An empty mode
// is refused too and does not fall back to the default.
TEST(ConfigValidate, Modes) {
  Config c = Default();
  for (const char* m : {"display", "webcam", "both"}) {
    c.mode = m;
    EXPECT_TRUE(c.Validate().ok()) << m;
  }
  for (const char* m : {"", "Display", "foo"}) {
    c.mode = m;
    EXPECT_EQ(c.Validate().error().text(), "mode must be display, webcam, or both") << m;
  }
  // "both" has to turn on webcam and display together; the other two modes turn on one and leave
  // the other off.
  c.mode = "both";
  EXPECT_TRUE(c.UsesWebcam());
  EXPECT_TRUE(c.UsesDisplay());
  c.mode = "webcam";
  EXPECT_TRUE(c.UsesWebcam());
  EXPECT_FALSE(c.UsesDisplay());
  c.mode = "display";
  EXPECT_FALSE(c.UsesWebcam());
  EXPECT_TRUE(c.UsesDisplay());
}

// The sizes lie on both sides of the limits: 16 and 16384 pass, 15 and 16385 do not. The whole
// text must match, so a sign, a space, a capital X or a third number is refused, and a width of
// twenty digits is an error rather than a wrapped number.
TEST(ParseWebcamSize, SizesAndRefusals) {
  struct Case {
    const char* text;
    int64_t w, h;  // 0 x 0: refused
  } cases[] = {
      {"1280x720", 1280, 720},   {"1281x720", 1282, 720},  // an odd width is made even
      {"16x16", 16, 16},         {"16384x16384", 16384, 16384},
      {"15x720", 0, 0},          {"1280x16385", 0, 0},     {"16385x16", 0, 0},
      {"1280", 0, 0},            {"1280x", 0, 0},          {"x720", 0, 0},
      {"1280X720", 0, 0},        {" 1280x720", 0, 0},      {"1280x720 ", 0, 0},
      {"+1280x720", 0, 0},       {"-1280x720", 0, 0},      {"1280x720x1", 0, 0},
      {"99999999999999999999x720", 0, 0},                  {"", 0, 0},
  };
  for (const Case& c : cases) {
    auto size = ParseWebcamSize(c.text);
    // Zero can mark a refusal because no accepted size is below 16.
    if (c.w == 0) {
      EXPECT_FALSE(size.ok()) << c.text;
      continue;
    }
    ASSERT_TRUE(size.ok()) << c.text << ": " << size.error().text();
    EXPECT_EQ(size->first, c.w) << c.text;
    EXPECT_EQ(size->second, c.h) << c.text;
  }
}

// A null pointer stands for an unset variable, and an empty one is treated the same. An absolute
// xdg wins over home and is normalised, so "/xdg//a/../b/" becomes "/xdg/b"; otherwise ".config"
// under home is used. With neither the result is empty, which Load takes as no file.
TEST(ConfigDefaultPath, FromTheEnvironment) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* want;
  } cases[] = {
      {nullptr, "/home/d", "/home/d/.config/corvane/config.json"},
      {"", "/home/d/", "/home/d/.config/corvane/config.json"},
      {"/xdg", "/home/d", "/xdg/corvane/config.json"},
      {"/xdg//a/../b/", nullptr, "/xdg/b/corvane/config.json"},
      // Relative: ignored, as the XDG base directory rules say, not read from the working folder.
      {"cfg/dir", "/home/d", "/home/d/.config/corvane/config.json"},
      {"./x", nullptr, ""},
      {nullptr, nullptr, ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DefaultPathFrom(c.xdg, c.home), c.want)
        << (c.xdg ? c.xdg : "(unset)") << " " << (c.home ? c.home : "(unset)");
  }
}

}  // namespace
}  // namespace corvane::config
