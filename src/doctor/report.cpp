/*
 * Turns a finished list of checks into output, either aligned text or one JSON document, and
 * derives the overall level from it. Worst is the single source for that level: Failed and the
 * JSON status both come from it. The functions only read the report, so they can be called in any
 * order and more than once.
 */
#include "doctor/report.h"

#include <algorithm>

namespace corvane::doctor {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kOk:
      return "ok";
    case Level::kWarn:
      return "warn";
    case Level::kFail:
      return "fail";
  }
  return "fail";
}

Level Report::Worst() const {
  Level worst = Level::kOk;
  // Compares by enumerator value, so Level must stay ordered from best to worst. A report without
  // checks is ok.
  for (const Check& c : checks) worst = std::max(worst, c.level);
  return worst;
}

bool Report::Failed() const { return Worst() == Level::kFail; }

namespace {

// The checks quote what came from outside; this only makes sure no control byte of any origin
// reaches the terminal.
std::string Printable(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    // The cast keeps bytes from 0x80 up, and so UTF-8, intact where char is signed. Newlines are
    // replaced too, so one entry stays on one line.
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = '?';
  }
  return out;
}

}  // namespace

std::string FormatText(const Report& report) {
  size_t width = 0;
  for (const Check& c : report.checks) width = std::max(width, c.name.size());
  std::string out;
  int warns = 0, fails = 0;
  for (const Check& c : report.checks) {
    std::string level(LevelName(c.level));
    // The level column is 6 wide: "ok" gets 4 spaces, "warn" and "fail" get 2. Names are padded to
    // the longest plus 2, and the indent below adds up the same widths.
    out += level + std::string(6 - level.size(), ' ') + c.name +
           std::string(width + 2 - c.name.size(), ' ') + Printable(c.found) + "\n";
    const std::string indent(6 + width + 2, ' ');
    if (!c.fix.empty()) out += indent + "fix: " + Printable(c.fix) + "\n";
    for (const std::string& n : c.notes) out += indent + Printable(n) + "\n";
    warns += c.level == Level::kWarn;
    fails += c.level == Level::kFail;
  }
  out += std::to_string(report.checks.size()) + " checks: " + std::to_string(fails) + " failed, " +
         std::to_string(warns) + " warned\n";
  return out;
}

std::string FormatJson(const Report& report, std::string_view version) {
  nlohmann::json checks = nlohmann::json::array();
  for (const Check& c : report.checks) {
    checks.push_back({{"name", c.name},
                      {"status", LevelName(c.level)},
                      {"found", c.found},
                      {"fix", c.fix},
                      {"notes", c.notes},
                      {"data", c.data}});
  }
  nlohmann::json doc = {
      {"version", version}, {"status", LevelName(report.Worst())}, {"checks", std::move(checks)}};
  // With the default handler dump throws on bytes that are not UTF-8; an indent of -1 keeps the
  // document on one line.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace corvane::doctor
