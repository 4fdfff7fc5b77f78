// The command line's values, how they are merged into the loaded configuration, and the
// --connect address turned into a Sender. Used by the entry point on the main thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/flags.h"
#include "base/result.h"
#include "config/config.h"
#include "media/sender.h"

namespace corvane::cmd {

inline constexpr int64_t kDefaultPort = 9756;

// Every option defaults to empty, false or zero, so a set option can be told from one left alone.
struct Options {
  std::string mode;
  std::string output;
  bool fullscreen = false;
  bool audio = false;
  bool no_audio = false;
  std::string connect;
  std::string sender;
  bool list = false;
  std::string config;
  base::Duration discover_timeout{0};
  std::string webcam_size;  // checked as it is parsed
  bool no_window = false;
  std::string stats;  // --stats FILE: one JSON line of figures a second; "-" is stdout
  bool json = false;     // --list prints JSON lines
  bool version = false;  // print the version and exit
  bool mic = false;
  std::string record;        // --record FILE
  std::string record_split;  // --record-split D, checked as it is parsed
  int64_t decode_threads = -1;  // --decode-threads N; -1 when not given
  std::vector<std::string> allow;  // --allow CIDR[,CIDR...], checked as it is parsed
  std::optional<int64_t> av_offset_ms;  // --av-offset MS
  bool low_latency = false;
};

// Registers the options on fs, bound to the fields of opts.
void RegisterFlags(base::FlagSet* fs, Options* opts);

// Options override the file: each acts only when it holds a non-empty text or true, in a fixed
// order, so --no-audio wins over --audio. Nothing can be cleared back to empty or false.
void ApplyFlags(config::Config* cfg, const Options& opts);

// "host:port", "host", "[v6]:port", "[v6]" or a bare IPv6 literal as a Sender (port 9756 when
// none is given). No lookup is made here.
base::Result<media::Sender> ManualSender(const std::string& text);

}  // namespace corvane::cmd
