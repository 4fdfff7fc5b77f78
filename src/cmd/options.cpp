/*
 * Turns the command line's text into settings in three steps the entry point runs in order.
 * RegisterFlags binds each option to a field of Options, ApplyFlags lays the options that were
 * given over the loaded configuration, and ManualSender turns a --connect address into a Sender.
 * Between the first two, the flag parser runs the value checks registered here, so a bad value
 * ends the start with a usage error before the configuration file is read. The parts share no
 * state beyond the Options object, whose empty or unset fields mean "not given".
 */
#include "cmd/options.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <optional>

#include "base/cidr.h"
#include "base/quote.h"

namespace corvane::cmd {

// The checking callbacks capture o as a plain pointer and write through it during Parse, so the
// Options object must still be alive when fs parses. Each callback writes its field only after the
// value has passed, so a refused value leaves the field as it was.
void RegisterFlags(base::FlagSet* fs, Options* o) {
  fs->AddValue(
      "mode", "MODE", "output mode: display, webcam or both",
      [o](const std::string& v) -> base::Status {
        // Checked here, not when the stream starts: a slip such as "Webcam" would
        // otherwise run as display without a word.
        if (v != "display" && v != "webcam" && v != "both") {
          return base::Error("invalid mode " + base::Quote(v) + ": display, webcam or both");
        }
        o->mode = v;
        return base::Ok();
      });
  fs->AddString(&o->output, "output", "webcam device path, or pipewire (webcam/both)");
  fs->AddBool(&o->fullscreen, "fullscreen", "start viewer fullscreen");
  fs->AddBool(&o->audio, "audio", "play the stream's audio");
  // A field of its own rather than a false written to audio: ApplyFlags looks at it after audio,
  // which makes it win whatever the order on the command line.
  fs->AddBool(&o->no_audio, "no-audio", "disable audio playback (overrides --audio)");
  fs->AddString(&o->connect, "connect", "connect to host:port instead of discovery");
  fs->AddString(&o->sender, "sender", "pin a discovered sender by name");
  fs->AddBool(&o->list, "list",
              "list discovered senders and exit (with --discover-timeout 0: until interrupted)");
  fs->AddString(&o->config, "config", "config file path");
  fs->AddDuration(&o->discover_timeout, "discover-timeout",
                  "how long --sender waits for its sender and --list listens; 0 is for ever");
  fs->AddValue("webcam-size", "WxH",
               "fixed webcam size, opened at start-up (default: the first frame's)",
               [o](const std::string& v) -> base::Status {
                 // The size is parsed only to check it. The text is what gets stored, because the
                 // configuration holds text too and the entry point parses the merged value again.
                 if (auto size = config::ParseWebcamSize(v); !size.ok()) {
                   return base::Error("invalid value " + base::Quote(v) +
                                      " for --webcam-size: " + size.error().text());
                 }
                 o->webcam_size = v;
                 return base::Ok();
               });
  fs->AddBool(&o->no_window, "no-window", "no window: run the webcam (and audio) only");
  fs->AddString(&o->stats, "stats",
                "write the stream's figures to FILE, one JSON line a second; - is standard output");
  fs->AddBool(&o->json, "json", "with list: print each sender as one JSON object a line");
  fs->AddBool(&o->version, "version", "print the version and exit");
  fs->AddBool(&o->mic, "mic", "offer the stream's sound as a microphone to call apps");
  fs->AddString(&o->record, "record",
                "record the stream into FILE (Matroska) from the first frame; R starts and stops");
  fs->AddValue("record-split", "D", "start a new recording file every D (at least 1s)",
               [o](const std::string& v) -> base::Status {
                 auto d = base::ParseDuration(v);
                 // The ok() test has to come first, as *d may be read only when the parse
                 // succeeded. "500ms" parses but falls under the one second minimum, so it gets
                 // the same error as text that is no duration.
                 if (!d.ok() || *d < std::chrono::seconds(1)) {
                   return base::Error("invalid value " + base::Quote(v) +
                                      " for --record-split: a duration of at least 1s");
                 }
                 o->record_split = v;
                 return base::Ok();
               });
  fs->AddValue("decode-threads", "N",
               "decode with N threads, 1 to 16 (default: as many as the frame rate needs, at "
               "most 3, 1 on two cores)",
               [o](const std::string& v) -> base::Status {
                 // Parsed into a local, so decode_threads keeps its -1, meaning not given, when
                 // the value is refused.
                 int64_t n = 0;
                 if (!config::ParseDecodeThreads(v, &n)) {
                   return base::Error("invalid value " + base::Quote(v) +
                                      " for --decode-threads: want 1 to 16");
                 }
                 o->decode_threads = n;
                 return base::Ok();
               });

  fs->AddValue("av-offset", "MS",
               "with sound, show pictures MS milliseconds later (earlier when negative) than "
               "their sound's measured delay; [ and ] in the window step by 10",
               [o](const std::string& v) -> base::Status {
                 char* end = nullptr;
                 // strtoll sets errno on overflow but never clears it, so a value left by an
                 // earlier call would make a good number look out of range.
                 errno = 0;
                 const long long n = std::strtoll(v.c_str(), &end, 10);
                 // Empty text needs its own test: strtoll returns 0 for it with end at the
                 // terminator, which would pass as an offset of 0. A tail such as the "ms" in
                 // "20ms" leaves end on the "m" and is refused. The limits in the message below
                 // are written out, so they must change together with kMaxAvOffsetMs.
                 if (v.empty() || *end != '\0' || errno != 0 || n < -config::kMaxAvOffsetMs ||
                     n > config::kMaxAvOffsetMs) {
                   return base::Error("invalid value " + base::Quote(v) +
                                      " for --av-offset: want milliseconds, -1000 to 1000");
                 }
                 o->av_offset_ms = n;
                 return base::Ok();
               });
  fs->AddBool(&o->low_latency, "low-latency",
              "show pictures at once, letting the sound trail (a live camera)");
  fs->AddValue("allow", "CIDR[,CIDR...]",
               "hear announcements only from these address ranges, and dial only into them",
               [o](const std::string& v) -> base::Status {
                 auto ranges = base::ParseCidrList(v);
                 if (!ranges.ok()) {
                   return base::Error("invalid value " + base::Quote(v) +
                                      " for --allow: " + ranges.error().text());
                 }
                 // Cleared first, so a further --allow replaces the ranges of the one before
                 // instead of adding to them.
                 o->allow.clear();
                 for (const base::Cidr& c : *ranges) o->allow.push_back(c.text);
                 return base::Ok();
               });

  // The targets start empty so that ApplyFlags can tell a given option from one left alone;
  // the usage shows what applies when neither the option nor the file says otherwise.
  const config::Config d = config::Default();
  // Each row is option name, value placeholder, default text. The names must match those
  // registered above. An empty default text sets none, as for webcam-size, whose help already
  // states it. The entry point sets the text for config again afterwards, with the path it worked
  // out.
  for (const auto& [name, value_name, default_text] :
       std::initializer_list<std::array<std::string, 3>>{
           {"mode", "MODE", d.mode},
           {"output", "PATH", d.device},
           {"connect", "HOST[:PORT]", "none: find senders by discovery"},
           {"sender", "NAME", "none: the sender heard most recently"},
           {"config", "PATH", "$XDG_CONFIG_HOME/corvane/config.json"},
           {"discover-timeout", "DURATION", "0"},
           {"webcam-size", "WxH", ""},
           {"stats", "FILE", "none"},
           {"record", "FILE", "none"},
           {"record-split", "D", "none: one file"},
           {"allow", "CIDR[,CIDR...]", "any source"},
           {"av-offset", "MS", "0"},
       }) {
    fs->SetValueName(name, value_name);
    if (!default_text.empty()) fs->SetDefaultText(name, default_text);
  }
  fs->SetUsageHead(
      "Usage: corvane [options]\n"
      "       corvane doctor [--json] [--timeout D] [--mode MODE] [--output PATH] [--audio]\n"
      "                      [--no-window] [--config PATH]\n"
      "\n"
      "Shows the video of a sender on the local network in a window, as a webcam, or both, and\n"
      "plays its sound. Options take one or two dashes and a value as the next word or after\n"
      "\"=\"; a switch is off unless given. The options override the configuration file.\n"
      "\n"
      "Options:\n");
  fs->SetUsageTail(
      "\n"
      "Commands:\n"
      "  doctor\n"
      "      check the webcam module and device, discovery, sound and the display, one line\n"
      "      each, with a command to copy below a problem (corvane doctor --help)\n"
      "\n"
      "Keys in the window: M or Escape settings menu, F11 full screen, I statistics,\n"
      "S screenshot, R recording, [ and ] picture 10 ms earlier or later. More in man corvane.\n");
}

// Each line leaves the configuration's value alone unless its option was given. Switches can only
// turn a setting on, apart from no_audio, which must stay below audio to override it.
void ApplyFlags(config::Config* cfg, const Options& o) {
  if (!o.mode.empty()) cfg->mode = o.mode;
  if (!o.output.empty()) cfg->device = o.output;
  if (o.fullscreen) cfg->window.fullscreen = true;
  if (o.audio) cfg->audio = true;
  if (o.no_audio) cfg->audio = false;
  if (!o.connect.empty()) cfg->connect = o.connect;
  if (!o.sender.empty()) cfg->sender = o.sender;
  if (!o.webcam_size.empty()) cfg->webcam_size = o.webcam_size;
  if (o.no_window) cfg->no_window = true;
  if (o.mic) cfg->mic = true;
  if (!o.record.empty()) cfg->record = o.record;
  if (!o.record_split.empty()) cfg->record_split = o.record_split;
  // Tested against the -1 default rather than for non-zero, since -1 is what marks the option as
  // not given.
  if (o.decode_threads >= 0) cfg->decode_threads = o.decode_threads;
  // The option's ranges replace the file's list as a whole; the two are not joined.
  if (!o.allow.empty()) cfg->allow = o.allow;
  // Tests whether the optional holds a value, not the value itself, so --av-offset 0 still
  // overrides a non-zero offset from the file.
  if (o.av_offset_ms) cfg->av_offset_ms = *o.av_offset_ms;
  if (o.low_latency) cfg->low_latency = true;
}

namespace {

// The two halves of an address, still as text: host has lost its brackets, and port may be empty
// or not a number, which ManualSender checks.
struct HostPort {
  std::string host;
  std::string port;
};

// The usual host:port split: the port follows the last colon; a host with colons must be in
// brackets. Returns nullopt when the text does not split that way.
std::optional<HostPort> SplitHostPort(const std::string& s) {
  size_t colon = s.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host;
  if (!s.empty() && s[0] == '[') {
    size_t end = s.find(']');
    // The closing bracket must stand right before the last colon. In "[::1]:80" they are at 4 and
    // 5, so the host is "::1"; in "[::1]" the last colon is at 2, inside the literal, so there is
    // no port to split off.
    if (end == std::string::npos || end + 1 != colon) return std::nullopt;
    host = s.substr(1, end - 1);
  } else {
    host = s.substr(0, colon);
    // This is how a bare IPv6 literal is told apart: "::1" splits at its second colon, leaving ":"
    // as the host, so the caller takes the whole text as a host without a port.
    if (host.find(':') != std::string::npos) return std::nullopt;  // too many colons
  }
  if (host.find_first_of("[]") != std::string::npos) return std::nullopt;
  std::string port = s.substr(colon + 1);
  if (port.find_first_of("[]") != std::string::npos) return std::nullopt;
  return HostPort{host, port};
}

// A decimal integer with an optional sign, as a whole text.
std::optional<int64_t> ParseInt(const std::string& s) {
  size_t i = 0;
  bool neg = false;
  // The index moves past the sign whichever it is; only a minus sets neg.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  // Refuses empty text and a lone sign, so "host:" is reported as an invalid port instead of being
  // given the default one.
  if (i == s.size()) return std::nullopt;
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (neg ? 1 : 0)) {
      return std::nullopt;
    }
  }
  // The negation is done on the unsigned value, because the magnitude of the lowest int64_t does
  // not fit in the signed type.
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

}  // namespace

base::Result<media::Sender> ManualSender(const std::string& text) {
  auto hp = SplitHostPort(text);
  if (!hp) {
    // No port: the whole text is the host. A bracketed literal without a port loses its
    // brackets here, or it would be dialled as "[[v6]]:9756".
    std::string host = text;
    // The search from index 1 must find its first bracket at the very end, so only one outer pair
    // is removed. "[::1]" becomes "::1", while "[[::1]]" keeps its brackets and is refused below.
    // "[]" becomes an empty host, refused there too.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']' &&
        host.find_first_of("[]", 1) == host.size() - 1) {
      host = host.substr(1, host.size() - 2);
    }
    // The default port goes in as text so that both paths run through the same port and host
    // checks.
    hp = HostPort{host, std::to_string(kDefaultPort)};
  }
  auto port = ParseInt(hp->port);
  if (!port) return base::Error("invalid port in " + base::Quote(text));
  // A bracket left in the host ("[::1", "::1]") is a literal typed wrong, not a name to dial.
  if (hp->host.empty() || hp->host.find_first_of("[]") != std::string::npos || *port < 1 ||
      *port > 65535) {
    // A port that is a number but outside 1 to 65535 ends here, so "host:70000" is an invalid
    // address while "host:http" is an invalid port.
    return base::Error("invalid address " + base::Quote(text));
  }
  media::Sender s;
  // No announcement supplies a name here, so the host stands in for it as well as being the
  // address.
  s.name = hp->host;
  s.address = hp->host;
  s.port = *port;
  return s;
}

}  // namespace corvane::cmd
