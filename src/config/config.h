// The settings record, its defaults, the JSON configuration file and its validation. The file
// is only read. A Config is a plain value: each holder keeps its own copy.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace corvane::config {

// Output mode: "display", "webcam" or "both". Any other text can be held (the command line is
// not validated) but Validate refuses it.
using Mode = std::string;

struct Window {
  int64_t width = 1280;
  int64_t height = 720;
  bool fullscreen = false;
};

struct Config {
  std::string mode = "display";  // a config::Mode
  std::string device = "/dev/video10";
  Window window;
  bool audio = false;
  std::string sender;
  std::string connect;
  // The webcam device's fixed size as "WIDTHxHEIGHT"; empty: the first frame's size.
  std::string webcam_size;
  bool no_window = false;  // no window, menu or display connection at all
  bool mic = false;        // offer the stream's sound as a microphone (virtual source)
  std::string record;        // record from the first frame into this file; empty: not at start
  // Address ranges ("10.77.0.0/24") announcements are heard from and announced addresses are
  // dialled in; empty: any source, with the rules of the discoverer.
  std::vector<std::string> allow;
  std::string record_split;  // a duration ("30m"): a new recording file every so long; empty: none
  // Decoder threads, 1 to kMaxDecodeThreads; 0: as many as the frame rate needs, at most 3
  // (1 on a machine of two cores).
  int64_t decode_threads = 0;
  // With sound playing, the window's pictures wait for their sound; this shifts that wait, in
  // milliseconds (positive: pictures later), within +-kMaxAvOffsetMs.
  int64_t av_offset_ms = 0;
  bool low_latency = false;  // pictures at once, the sound trailing them

  base::Status Validate() const;
  bool UsesWebcam() const { return mode == "webcam" || mode == "both"; }
  bool UsesDisplay() const { return mode == "display" || mode == "both"; }
};

Config Default();

// The smallest and largest side a webcam size may have.
inline constexpr int64_t kMinWebcamSide = 16;
inline constexpr int64_t kMaxWebcamSide = 16384;

// "WIDTHxHEIGHT" (decimal, kMinWebcamSide to kMaxWebcamSide each) as a width and height, the
// width made even: YUYV pairs pixels.
base::Result<std::pair<int64_t, int64_t>> ParseWebcamSize(std::string_view text);

inline constexpr int64_t kMaxDecodeThreads = 16;
inline constexpr int64_t kMaxAvOffsetMs = 1000;

// "N" for --decode-threads: decimal 1 to kMaxDecodeThreads.
bool ParseDecodeThreads(std::string_view text, int64_t* n);

// What a missing file means: the default path may well have none; a path the user named must.
enum class IfMissing { kDefaults, kError };

// A file read over the defaults, and what in it was not understood.
struct Loaded {
  Config config;
  bool found = false;  // false: there was no file and the defaults apply
  // Keys that name no setting ("window.x" inside the window object), each once, in file order,
  // at most kMaxUnknownKeys of them; unknown_key_count counts them all.
  std::vector<std::string> unknown_keys;
  size_t unknown_key_count = 0;
};
inline constexpr size_t kMaxUnknownKeys = 8;

// Loads the file at path over the defaults and validates the result. An empty path is no file.
base::Result<Loaded> Load(const std::string& path, IfMissing if_missing);
// Load with IfMissing::kDefaults, keeping the configuration only.
base::Result<Config> LoadFrom(const std::string& path);

// The default configuration path: $XDG_CONFIG_HOME/corvane/config.json when XDG_CONFIG_HOME is
// an absolute path, else under HOME's (or the password database's) home folder in .config. A
// relative XDG_CONFIG_HOME is ignored, as the XDG base directory rules say; with no home at all
// the path is empty: there is no default file, rather than one in whatever folder corvane was
// started from.
std::string DefaultPath();
std::string DefaultPathFrom(const char* xdg_config_home, const char* home);

}  // namespace corvane::config
