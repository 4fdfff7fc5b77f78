// The settings record, its defaults, the JSON configuration file and its validation. The file
// is only read. A Config is a plain value: each holder keeps its own copy.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"

namespace corvane::config {

// Output mode: "display", "webcam" or "both". Any other text can be held (the command line is
// not validated) but Validate refuses it.
using Mode = std::string;

struct Window {
  int64_t Width = 1280;
  int64_t Height = 720;
  bool Fullscreen = false;
};

struct Config {
  std::string Mode = "display";  // a config::Mode
  std::string Device = "/dev/video10";
  struct Window Window;
  bool Audio = false;
  std::string Sender;
  std::string Connect;

  base::Status Validate() const;
  bool UsesWebcam() const { return Mode == "webcam" || Mode == "both"; }
  bool UsesDisplay() const { return Mode == "display" || Mode == "both"; }
};

Config Default();

// Loads the file at path over the defaults. A missing file gives the defaults and no error.
base::Result<Config> LoadFrom(const std::string& path);

// The default configuration path from XDG_CONFIG_HOME / HOME, worked out from the environment
// given (the process environment when both are null).
std::string DefaultPath();
std::string DefaultPathFrom(const char* xdg_config_home, const char* home);

}  // namespace corvane::config
