/*
 * Builds the doctor's report and turns it into an exit status. Command-line options are parsed
 * first, then the configuration is loaded and overlaid with them, and the result becomes the
 * settings for doctor::Run. Two checks are made here rather than there: one on the configuration
 * file, placed first in the report, and one that dials remembered senders, placed last. Problems
 * found along the way become checks with a level, a finding and often a command to copy, so one
 * bad input does not keep the rest from being reported.
 */
#include "cmd/doctor_command.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "base/cidr.h"
#include "base/flags.h"
#include "base/quote.h"
#include "base/version.h"
#include "config/config.h"
#include "doctor/doctor.h"
#include "receive/dial.h"
#include "receive/remembered.h"

namespace corvane::cmd {
namespace {

// Targets of the flags. An empty string means the option was not given, so the configuration's
// value or the default path stands; the two bools can only switch something on.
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
  // The empty path is tested separately because find_first_not_of also returns npos for it;
  // unquoted, it would vanish from the command line instead of being an empty word.
  if (!path.empty() && path.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                              "0123456789/._-+:@%,") == std::string::npos) {
    return path;
  }
  std::string out = "'";
  // A single quote cannot be escaped inside single quotes, so each one closes the string, adds an
  // escaped quote and opens it again: a'b becomes 'a'\''b'.
  for (char ch : path) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return out + "'";
}

// The configuration the checks hold the machine against, and a check saying where it came from.
doctor::Check ConfigCheck(const std::string& path, bool named, config::Config* cfg) {
  // With named set, the user chose the path, so a missing file is an error; a missing file at the
  // default path just yields the defaults. Either way *cfg is filled on return, and the caller can
  // go on with it.
  doctor::Check c;
  c.name = "config";
  c.data["path"] = path;
  auto loaded =
      config::Load(path, named ? config::IfMissing::kError : config::IfMissing::kDefaults);
  if (!loaded.ok()) {
    // A file that fails to load fails this check only; cfg gets the defaults so that the remaining
    // checks still have settings to work from.
    c.level = doctor::Level::kFail;
    c.found = base::Quote(path) + ": " + loaded.error().text() + "; checked with the defaults";
    c.fix = "editor " + ShellWord(path);
    c.notes = {"every key with its form: /usr/share/doc/corvane/examples/config.json, man corvane"};
    c.data["error"] = loaded.error().text();
    *cfg = config::Default();
    return c;
  }
  *cfg = std::move(loaded->config);
  const bool exists = loaded->found;
  c.data["exists"] = exists;
  std::string where = exists ? "read " + base::Quote(path)
                      : path.empty()
                          ? std::string("no home folder, the defaults are used")
                          : "no file at " + base::Quote(path) + ", the defaults are used";
  // These are the values as loaded. RunDoctor applies the command-line overrides later, so --mode
  // or --output does not show up in this line.
  c.found = where + ": mode " + base::Quote(cfg->mode) + ", device " + base::Quote(cfg->device) +
            ", audio " + (cfg->audio ? "on" : "off");
  if (!loaded->unknown_keys.empty()) {
    // Ignored, so nothing breaks; but a misspelt key silently does nothing.
    c.level = doctor::Level::kWarn;
    std::string keys;
    for (const std::string& k : loaded->unknown_keys)
      keys += (keys.empty() ? "" : ", ") + base::Quote(k);
    c.found += "; unknown keys ignored: " + keys;
    c.fix = "editor " + ShellWord(path);
    c.notes = {"every key with its form: /usr/share/doc/corvane/examples/config.json, man corvane"};
    c.data["unknown_keys"] = loaded->unknown_keys;
  }
  return c;
}

// The senders streamed from before, each dialled once by unicast (all at once, each within
// 2 s, so that senders that are off do not hold the report up): those that answer can be
// reached by name even where multicast does not pass.
doctor::Check RememberedCheck(const receive::SenderMemory& memory) {
  doctor::Check c;
  c.name = "senders.remembered";
  c.data["path"] = memory.path();
  const std::vector<receive::RememberedSender> list = memory.List();
  nlohmann::json senders = nlohmann::json::array();
  if (!memory.problem().empty()) {
    // An unreadable list is only a warning and ends the check here, before any dial, with an empty
    // senders array so that the key is present in the JSON on every path.
    c.level = doctor::Level::kWarn;
    c.found = base::Quote(memory.path()) + " cannot be read: " + memory.problem() +
              "; corvane replaces it with an empty list when it starts";
    c.data["error"] = memory.problem();
    c.data["senders"] = std::move(senders);
    return c;
  }
  if (list.empty()) {
    c.found = "none remembered yet" +
              (memory.path().empty() ? std::string() : " (" + base::Quote(memory.path()) + ")");
    c.data["senders"] = std::move(senders);
    return c;
  }
  // Sized before the threads start and never resized while they run: each thread writes only its
  // own element, so no lock is needed.
  std::vector<std::string> errors(list.size());  // empty: answered
  {
    // The inner scope is what waits for the dials: destroying the jthreads joins them, so errors
    // may be read below without a race. errors has to outlive this block because the threads hold
    // references to it.
    std::vector<std::jthread> dials;
    dials.reserve(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
      dials.emplace_back([&list, &errors, i] {
        auto fd = receive::DialTcp(list[i].address, list[i].port, std::chrono::seconds(2), -1);
        if (!fd.ok()) errors[i] = fd.error().text();
      });
    }
  }  // joined here
  size_t answered = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    const bool ok = errors[i].empty();
    // Adds 1 for true and 0 for false.
    answered += ok;
    c.notes.push_back(list[i].ToSender().String() +
                      (ok ? ": answered a unicast dial" : ": no answer (" + errors[i] + ")"));
    senders.push_back({{"name", list[i].name},
                       {"address", list[i].address},
                       {"port", list[i].port},
                       {"last_seen", list[i].last_seen},
                       {"answered", ok},
                       {"error", errors[i]}});
  }
  c.data["senders"] = std::move(senders);
  c.found = std::to_string(list.size()) + " remembered, " + std::to_string(answered) +
            " answered a unicast dial";
  // Senders are switched off now and then; only none answering at all is worth a look.
  if (answered == 0) c.level = doctor::Level::kWarn;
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
  fs.SetValueName("timeout", "DURATION");
  fs.SetValueName("mode", "MODE");
  fs.SetValueName("output", "PATH");
  fs.SetValueName("config", "PATH");
  fs.SetValueName("root", "DIR");
  fs.SetDefaultText("mode", "the configuration's, else display");
  fs.SetDefaultText("output", "the configuration's, else /dev/video10");
  fs.SetDefaultText("config",
                    default_config_path.empty() ? "none: no home folder" : default_config_path);
  fs.SetUsageHead(
      "Usage: corvane doctor [options]\n"
      "\n"
      "Checks the machine for corvane and prints one line per check, ok, warn or fail, with a\n"
      "command to copy below a problem. Changes nothing. Exit status 1 when a check fails.\n"
      "\n"
      "Options:\n");
  auto parsed = fs.Parse(args);
  if (parsed.outcome == base::FlagSet::Outcome::kError) {
    parsed.error = "corvane doctor: " + parsed.error;
  }
  // Tested only after a successful parse, so that an earlier error or other outcome is not
  // overwritten. Zero is refused along with negative durations.
  if (parsed.outcome == base::FlagSet::Outcome::kOk && o.timeout <= base::Duration::zero()) {
    parsed.outcome = base::FlagSet::Outcome::kError;
    parsed.error = "corvane doctor: --timeout must be more than 0";
  }
  if (parsed.outcome != base::FlagSet::Outcome::kOk) return fs.ReportNotOk(parsed);

  config::Config cfg;
  doctor::Check config_check =
      ConfigCheck(o.config.empty() ? default_config_path : o.config, !o.config.empty(), &cfg);
  // The overrides must follow ConfigCheck, which assigns the whole of cfg and would wipe them out.
  if (!o.mode.empty()) cfg.mode = o.mode;
  if (!o.output.empty()) cfg.device = o.output;
  if (o.audio) cfg.audio = true;
  if (o.no_window) cfg.no_window = true;

  doctor::Settings s;
  s.roots = doctor::Roots::Under(o.root);
  s.webcam.device = cfg.device;
  // The PipeWire camera needs no loopback device; its own check takes over what can fail.
  s.pipewire_needed = cfg.UsesWebcam() && cfg.device == "pipewire";
  // At most one of webcam.needed and pipewire_needed is true: with device "pipewire" and a webcam
  // mode it is the latter, with another device the former, and without webcam output neither.
  s.webcam.needed = cfg.UsesWebcam() && !s.pipewire_needed;
  s.discovery.listen = std::chrono::duration_cast<std::chrono::milliseconds>(o.timeout);
  for (const std::string& range : cfg.allow) {
    if (auto c = base::ParseCidr(range); c.ok()) s.discovery.allow.push_back(std::move(*c));
  }
  s.audio_needed = cfg.audio;
  s.display_needed = !cfg.no_window;
  doctor::Report report = doctor::Run(s);
  report.checks.insert(report.checks.begin(), std::move(config_check));
  // Opened without repair, since the doctor promises to change nothing; a damaged list is reported
  // and left as it is.
  receive::SenderMemory memory(receive::DefaultMemoryPath(), /*repair=*/false);
  report.checks.push_back(RememberedCheck(memory));

  const std::string out =
      o.json ? doctor::FormatJson(report, base::Version()) : doctor::FormatText(report);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  // Both checks made here were added before this point, so a configuration that failed to load
  // counts. The remembered senders never do, as that check goes no further than a warning.
  return report.Failed() ? 1 : 0;
}

}  // namespace corvane::cmd
