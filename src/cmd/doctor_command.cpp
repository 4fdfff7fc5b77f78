/*
 * Turns a command line into one doctor::Run and prints its report. RunDoctor parses the flags, has
 * ConfigCheck load the configuration, lays the given options over it and copies the result into
 * the settings for the checks. A configuration that fails to load does not end the run: the
 * defaults stand in, and the failure becomes the first check of the report.
 */
#include "cmd/doctor_command.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "base/flags.h"
#include "base/quote.h"
#include "cmd/version.h"
#include "config/config.h"
#include "doctor/doctor.h"

namespace corvane::cmd {
namespace {

// An empty string or a false means the option was not given, so the configuration's value stands.
struct DoctorOptions {
  bool json = false;
  base::Duration timeout = std::chrono::seconds(3);
  std::string mode;
  std::string output;
  bool audio = false;
  bool no_window = false;
  std::string config;
  std::string root;
};

// path as one word of a shell command line.
std::string ShellWord(const std::string& path) {
  // An empty path needs quotes too, or the word would vanish from the command line.
  if (!path.empty() && path.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                              "0123456789/._-+:@%,") == std::string::npos) {
    return path;
  }
  std::string out = "'";
  // A shell has no escape inside single quotes, so each quote in the path closes the quoting, adds
  // \' and opens it again: it's becomes 'it'\''s'.
  for (char ch : path) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return out + "'";
}

// The configuration the checks hold the machine against, and a check saying where it came from.
doctor::Check ConfigCheck(const std::string& path, config::Config* cfg) {
  doctor::Check c;
  c.name = "config";
  c.data["path"] = path;
  auto loaded = config::LoadFrom(path);
  if (!loaded.ok()) {
    c.level = doctor::Level::kFail;
    c.found = base::Quote(path) + ": " + loaded.error().text() + "; checked with the defaults";
    c.fix = "editor " + ShellWord(path);
    c.notes = {"every key with its form: /usr/share/doc/corvane/examples/config.json, man corvane"};
    c.data["error"] = loaded.error().text();
    *cfg = config::Default();
    return c;
  }
  *cfg = std::move(*loaded);
  // Loading has succeeded by now; this only tells a file that was read from defaults used for want
  // of one.
  const bool exists = access(path.c_str(), F_OK) == 0;
  c.data["exists"] = exists;
  c.found = (exists ? "read " + base::Quote(path)
                    : "no file at " + base::Quote(path) + ", the defaults are used") +
            ": mode " + base::Quote(cfg->mode) + ", device " + base::Quote(cfg->device) +
            ", audio " + (cfg->audio ? "on" : "off");
  return c;
}

}  // namespace

int RunDoctor(const std::vector<std::string>& args, const std::string& default_config_path) {
  DoctorOptions o;
  base::FlagSet fs("corvane doctor");
  fs.AddBool(&o.json, "json", "print the report as one JSON document");
  fs.AddDuration(&o.timeout, "timeout", "how long to listen for sender announcements");
  fs.AddString(&o.mode, "mode", "check for this output mode: display, webcam, both");
  fs.AddString(&o.output, "output", "check this webcam device");
  fs.AddBool(&o.audio, "audio", "check as if audio were on");
  fs.AddBool(&o.no_window, "no-window", "check for running without a window");
  fs.AddString(&o.config, "config", "config file path");
  fs.AddString(&o.root, "root", "read /sys, /proc, /dev and /lib/modules under this directory");
  auto parsed = fs.Parse(args);
  // This test and the next act only on a parse that succeeded, so an earlier error or a help
  // request keeps its own outcome.
  if (parsed.outcome == base::FlagSet::Outcome::kOk && !parsed.rest.empty()) {
    parsed.outcome = base::FlagSet::Outcome::kError;
    parsed.error = "corvane doctor: unexpected argument " + base::Quote(parsed.rest[0]);
  }
  if (parsed.outcome == base::FlagSet::Outcome::kOk && o.timeout <= base::Duration::zero()) {
    parsed.outcome = base::FlagSet::Outcome::kError;
    parsed.error = "corvane doctor: -timeout must be more than 0";
  }
  if (parsed.outcome != base::FlagSet::Outcome::kOk) return fs.ReportNotOk(parsed);

  config::Config cfg;
  doctor::Check config_check = ConfigCheck(o.config.empty() ? default_config_path : o.config, &cfg);
  // Applied after ConfigCheck, whose text therefore shows the values as loaded: with mode display
  // in the file and both on the command line, it says display while the checks run for both.
  if (!o.mode.empty()) cfg.mode = o.mode;
  if (!o.output.empty()) cfg.device = o.output;
  if (o.audio) cfg.audio = true;
  if (o.no_window) cfg.no_window = true;

  doctor::Settings s;
  s.roots = doctor::Roots::Under(o.root);
  s.webcam.device = cfg.device;
  s.webcam.needed = cfg.UsesWebcam();
  s.discovery.listen = std::chrono::duration_cast<std::chrono::milliseconds>(o.timeout);
  s.audio_needed = cfg.audio;
  s.display_needed = !cfg.no_window;
  doctor::Report report = doctor::Run(s);
  // Inserted before the report is formatted and before Failed() is asked, so that both work on the
  // complete list.
  report.checks.insert(report.checks.begin(), std::move(config_check));

  const std::string out =
      o.json ? doctor::FormatJson(report, Version()) : doctor::FormatText(report);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return report.Failed() ? 1 : 0;
}

}  // namespace corvane::cmd
