// corvane-send's command line: what it serves, how it paces and ends, which fault it plays and
// what it announces. Parsed once on the main thread with the same flag syntax as the viewer's;
// the usage text is the sender's own, grouped by topic.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/flags.h"

namespace corvane::tools {

// The misbehaving peers the viewer must survive, one per connection.
enum class Fault {
  kNone,
  kAcceptClose,
  kCloseMidPacket,
  kStallMidPacket,
  kBadTag,
  kNegativeSize,
  kBadJpeg,
  kSshBanner,
};

// The name the command line and the start line use, "" for kNone.
std::string_view FaultName(Fault fault);

struct Options {
  std::string listen = "127.0.0.1";
  int port = 9756;
  int width = 1280, height = 720;
  double fps = 30;
  int quality = 80, subsamp = 420;
  std::optional<uint32_t> solid;  // 0xRRGGBB
  std::string jpeg_dir;
  bool video = true;
  int audio_format = 0, audio_rate = 48000, audio_channels = 2;
  double tone = 1000, level = 0.5;
  Fault fault = Fault::kNone;
  int64_t stall_after = -1;  // packets; -1 never stalls
  int64_t frames = -1;       // -1 never ends
  std::optional<base::Duration> duration;
  std::optional<std::string> announce, announce_address, announce_body;
  std::string announce_if = "127.0.0.1";
  base::Duration announce_interval = std::chrono::seconds(1);
};

struct CommandLine {
  base::FlagSet::Outcome outcome = base::FlagSet::Outcome::kOk;
  bool version = false;  // kOk: print the version and exit
  Options options;       // kOk
  std::string error;     // kError: the line to print, without the program's name
};

// The arguments after the program's name.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

extern const std::string_view kUsage;

}  // namespace corvane::tools
