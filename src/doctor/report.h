// What `corvane doctor` found: one Check per thing looked at, each ok, warn or fail, with one
// line of what was found and, for warn and fail, one command to copy. A Report is a plain value
// built by the checks on one thread and printed once, as text for a person or as one JSON
// document for a script.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::doctor {

enum class Level { kOk, kWarn, kFail };

// "ok", "warn" or "fail".
std::string_view LevelName(Level level);

struct Check {
  std::string name;  // dotted, stable for scripts: "webcam.module", "discovery.listen", ...
  Level level = Level::kOk;
  std::string found;  // one line, what was found
  std::string fix;    // warn/fail: one command line to copy and paste; empty when there is none
  // Further lines for a person: why, what else to try, how to make the fix permanent.
  std::vector<std::string> notes;
  nlohmann::json data = nlohmann::json::object();  // the same facts, structured, for --json
};

struct Report {
  std::vector<Check> checks;

  // True when a check failed: the doctor's exit status is then 1.
  bool Failed() const;
  Level Worst() const;
};

// One line per check ("fail  webcam.module  v4l2loopback is not loaded"), the fix and the notes
// indented below it, and a last line summing up.
std::string FormatText(const Report& report);

// {"status":..., "checks":[{"name","status","found","fix","notes","data"}...]} on one line.
// Text that came from outside (a peer's name, a device label) is escaped by the JSON writer;
// bytes that are not UTF-8 become U+FFFD.
std::string FormatJson(const Report& report, std::string_view version);

}  // namespace corvane::doctor
