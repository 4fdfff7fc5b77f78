/*
 * Turns the program's arguments into a CommandLine. ParseCommandLine registers the flags with a
 * base::FlagSet, either with a plain target or with a setter that checks one value form and stores
 * it, so the parse writes straight into the result. Choices that depend on more than one flag are
 * settled after the parse, when everything typed is known. The usage text at the end repeats
 * defaults and ranges by hand and has to be kept in step.
 */
#include "tools/options.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace corvane::tools {
namespace {

using base::Error;
using base::Ok;
using base::Status;
using Outcome = base::FlagSet::Outcome;

// Read in both directions, by SetFault and FaultName. kNone has no row, so it cannot be typed and
// its name comes out empty; a new fault needs a row here before the command line accepts it.
constexpr std::pair<Fault, std::string_view> kFaults[] = {
    {Fault::kAcceptClose, "accept-close"},
    {Fault::kCloseMidPacket, "close-mid-packet"},
    {Fault::kStallMidPacket, "stall-mid-packet"},
    {Fault::kBadTag, "bad-tag"},
    {Fault::kNegativeSize, "negative-size"},
    {Fault::kBadJpeg, "bad-jpeg"},
    {Fault::kSshBanner, "ssh-banner"},
};

Error Invalid(const std::string& name, const std::string& value) {
  return Error("invalid --" + name + " " + value);
}

// Each of these checks one value form and stores it; the error names the flag as typed.
base::FlagSet::Setter IntIn(std::string name, int64_t lo, int64_t hi,
                            std::function<void(int64_t)> store) {
  // Captures by copy because the setter runs later, inside Parse, when the arguments of IntIn are
  // gone. Whatever store refers to must still be alive then.
  return [=](const std::string& s) -> Status {
    char* end = nullptr;
    // strtoll reports overflow through errno and does not clear it on success, so a leftover error
    // would make a good number fail.
    errno = 0;
    long long v = std::strtoll(s.c_str(), &end, 10);
    // end == s.c_str() means no digits were read, as with an empty value; *end catches a tail, as
    // in 80x. Both bounds are allowed values.
    if (errno != 0 || end == s.c_str() || *end != '\0' || v < lo || v > hi) {
      return Invalid(name, s);
    }
    store(v);
    return Ok();
  };
}

base::FlagSet::Setter DoubleIn(std::string name, double lo, double hi, double* target) {
  return [=](const std::string& s) -> Status {
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    // Written as a negated range test so that nan fails too: each comparison with it is false, and
    // v < lo || v > hi would let it through.
    if (end == s.c_str() || *end != '\0' || !(v >= lo && v <= hi)) return Invalid(name, s);
    *target = v;
    return Ok();
  };
}

template <typename Target>
base::FlagSet::Setter PositiveDuration(std::string name, Target* target) {
  return [=](const std::string& s) -> Status {
    base::Result<base::Duration> d = base::ParseDuration(s);
    if (!d.ok() || *d <= base::Duration::zero()) return Invalid(name, s);
    *target = *d;
    return Ok();
  };
}

// Stores into an optional so that a flag given with an empty value still differs from one that was
// not given.
base::FlagSet::Setter Text(std::optional<std::string>* target) {
  return [target](const std::string& s) {
    *target = s;
    return Ok();
  };
}

Status SetSize(const std::string& s, Options* o) {
  int w = 0, h = 0;
  char tail = 0;
  // The %c is there to catch a tail: 1280x720 converts two fields and passes, 1280x720p converts
  // three and 1280 just one, and both fail.
  if (std::sscanf(s.c_str(), "%dx%d%c", &w, &h, &tail) != 2 || w < 16 || h < 16 || w > 16384 ||
      h > 16384) {
    return Error("invalid --size " + s + " (want WxH, 16 to 16384 each)");
  }
  o->width = w, o->height = h;
  return Ok();
}

Status SetSolid(const std::string& s, Options* o) {
  // Needs exactly six hex digits. The digit test also keeps out forms strtoul would take, such as
  // 0xff00, a sign or leading spaces, so the conversion below cannot fail.
  bool hex = s.size() == 6;
  for (char c : s) hex = hex && std::isxdigit(static_cast<unsigned char>(c)) != 0;
  if (!hex) return Invalid("solid", s);
  o->solid = static_cast<uint32_t>(std::strtoul(s.c_str(), nullptr, 16));
  return Ok();
}

Status SetFault(const std::string& s, Options* o) {
  for (const auto& [fault, name] : kFaults) {
    if (s == name) {
      o->fault = fault;
      return Ok();
    }
  }
  return Error("unknown --fault " + s);
}

}  // namespace

std::string_view FaultName(Fault fault) {
  for (const auto& [f, name] : kFaults) {
    if (f == fault) return name;
  }
  return "";
}

// The setters hold references to cl and to the local flags, so they may run only while this call
// is active; fs ends with it.
CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  Options& o = cl.options;
  // quality_set and subsamp_set record that the flag was typed, which the value cannot show:
  // --quality 80 looks the same as the default.
  bool quality_set = false, subsamp_set = false, no_video = false;

  base::FlagSet fs("corvane-send");
  fs.AddString(&o.listen, "listen", "address to listen on");
  fs.AddValue("port", "N", "TCP port",
              IntIn("port", 0, 65535, [&o](int64_t v) { o.port = static_cast<int>(v); }));
  fs.AddValue("size", "WxH", "picture size", [&o](const std::string& s) { return SetSize(s, &o); });
  fs.AddValue("fps", "N", "frames per second", DoubleIn("fps", 0, 10000, &o.fps));
  fs.AddValue("quality", "N", "JPEG quality", IntIn("quality", 1, 100, [&](int64_t v) {
                o.quality = static_cast<int>(v);
                quality_set = true;
              }));
  fs.AddValue("subsamp", "420|422|444", "chroma subsampling", [&](const std::string& s) -> Status {
    // IntIn stores the number before the three allowed values are checked, so after a refusal such
    // as 421 o.subsamp holds the refused number; options count only with kOk.
    Status st = IntIn("subsamp", 0, 999, [&o](int64_t v) { o.subsamp = static_cast<int>(v); })(s);
    if (!st.ok()) return st;
    if (o.subsamp != 420 && o.subsamp != 422 && o.subsamp != 444) {
      return Invalid("subsamp", s);
    }
    subsamp_set = true;
    return Ok();
  });
  fs.AddValue("solid", "RRGGBB", "flat colour",
              [&o](const std::string& s) { return SetSolid(s, &o); });
  fs.AddString(&o.jpeg_dir, "jpeg-dir", "folder of JPEG files");
  fs.AddBool(&no_video, "no-video", "send no video");
  fs.AddValue("audio-format", "N", "audio format", IntIn("audio-format", 0, 4, [&o](int64_t v) {
                o.audio_format = static_cast<int>(v);
              }));
  // The lower bound of 100 gives a 10 ms block at least one sample frame: 100 / 100 = 1.
  fs.AddValue("audio-rate", "N", "sample rate", IntIn("audio-rate", 100, 1000000, [&o](int64_t v) {
                o.audio_rate = static_cast<int>(v);
              }));
  fs.AddValue("audio-channels", "N", "channels", IntIn("audio-channels", 1, 64, [&o](int64_t v) {
                o.audio_channels = static_cast<int>(v);
              }));
  fs.AddValue("tone", "HZ", "sine frequency", DoubleIn("tone", 0, 1e6, &o.tone));
  fs.AddValue("audio-level", "L", "amplitude", DoubleIn("audio-level", 0, 1, &o.level));
  // Negative counts cannot be typed, so the default of -1 keeps meaning no limit; the same holds
  // for stall-after.
  fs.AddValue("frames", "N", "stop after N frames",
              IntIn("frames", 0, INT64_MAX, [&o](int64_t v) { o.frames = v; }));
  fs.AddValue("duration", "D", "stop after D", PositiveDuration("duration", &o.duration));
  fs.AddValue("fault", "NAME", "fault mode",
              [&o](const std::string& s) { return SetFault(s, &o); });
  fs.AddValue("stall-after", "N", "stall after N packets",
              IntIn("stall-after", 0, INT64_MAX, [&o](int64_t v) { o.stall_after = v; }));
  fs.AddValue("announce", "NAME", "announce by multicast", Text(&o.announce));
  fs.AddValue("announce-address", "HOST", "announced address", Text(&o.announce_address));
  fs.AddString(&o.announce_if, "announce-if", "interface address to announce from");
  fs.AddValue("announce-interval", "D", "time between announcements",
              PositiveDuration("announce-interval", &o.announce_interval));
  fs.AddValue("announce-body", "JSON", "raw announcement body", Text(&o.announce_body));
  fs.AddBool(&cl.version, "version", "print the version and exit");

  base::FlagSet::ParseResult r = fs.Parse(args);
  cl.outcome = r.outcome;
  cl.error = r.error;
  if (cl.outcome != Outcome::kOk) return cl;

  o.video = !no_video;
  // Done after the parse so that flag order does not matter: --solid ff0000 --quality 50 and the
  // reverse both give quality 50 with subsampling 444.
  if (o.solid) {
    if (!quality_set) o.quality = 95;
    if (!subsamp_set) o.subsamp = 444;
  }
  // A raw body alone also turns announcing on, because main starts the announcer when announce has
  // a value.
  if (o.announce_body && !o.announce) o.announce = "";
  return cl;
}

// The extern declaration in options.h gives this const external linkage; without it the name would
// be local to this file and main could not link to it.
const std::string_view kUsage = R"(usage: corvane-send [options]

Serves a corvane packet stream (JPEG video, WAVE audio) on TCP to every client that connects.

Network:
  --listen ADDR            address to listen on (default 127.0.0.1; use 0.0.0.0 or :: for all)
  --port N                 TCP port (default 9756; 0 picks a free one, shown in the start line)

Video:
  --size WxH               picture size of the test pattern (default 1280x720)
  --fps N                  frames per second (default 30); 0 sends as fast as each client reads
  --quality N              JPEG quality 1-100 (default 80; 95 with --solid)
  --subsamp 420|422|444    chroma subsampling (default 420; 444 with --solid)
  --solid RRGGBB           send a flat picture of this colour instead of the pattern
  --jpeg-dir DIR           send the .jpg/.jpeg files of DIR in name order, in a loop
  --no-video               send no video

Audio:
  --audio-format N         0 none (default), 1 u8, 2 s16le, 3 s32le, 4 f32le
  --audio-rate N           sample rate in Hz (default 48000)
  --audio-channels N       channels (default 2)
  --tone HZ                sine frequency (default 1000)
  --audio-level L          amplitude 0-1 (default 0.5); audio goes in 10 ms blocks

Ending:
  --frames N               stop after N video frames (after N audio blocks without video);
                           with --fps 0 each client gets N frames, then its connection closes
  --duration D             stop after D (e.g. 10s, 1m30s)

Faults, for tests (per connection):
  --fault accept-close     accept each connection and close it at once
  --fault close-mid-packet send half of the first packet, then close
  --fault stall-mid-packet send half of packet N+1 (N from --stall-after, else 0), then stop
                           writing and keep the connection open
  --fault bad-tag          the first packet carries the tag ABCD
  --fault negative-size    the first packet declares Size -1
  --fault bad-jpeg         every video payload is garbage, not a JPEG
  --fault ssh-banner       no stream: each connection gets "SSH-2.0-x\r\n", as from an SSH
                           server, and is held until the client closes it
  --stall-after N          after N packets stop writing, keep the connection open, never read

Announcing (only when asked):
  --announce NAME          multicast {"Name","Port","AudioAndVideo","Version"} to
                           239.255.255.250:9999
  --announce-address HOST  also send "Address": HOST
  --announce-if ADDR       IPv4 address of the interface to send from (default 127.0.0.1)
  --announce-interval D    time between announcements (default 1s)
  --announce-body JSON     send this raw body instead (for malformed-announcement tests)

  --version                print the version and exit
  --help                   show this text
)";

}  // namespace corvane::tools
