// corvane-send: a test and demo sender. Serves the packet stream on a TCP port to every client
// that connects, each client on its own thread with its own bounded queue (a client that falls
// behind loses frames instead of stalling the others or growing memory), and announces itself
// by multicast when asked. A producer thread paces the frames; the main thread accepts clients
// and waits for SIGINT/SIGTERM. Fault modes make the misbehaving peers the viewer must survive.
#include <arpa/inet.h>
#include <fcntl.h>
#include <getopt.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <list>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "base/duration.h"
#include "base/fd.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/signal.h"
#include "protocol/packet.h"
#include "tools/pattern.h"

namespace corvane::tools {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The defaults named here repeat those in Options and at the end of parse, so a change to one
// needs the same change in the other.
constexpr const char* usageText = R"(usage: corvane-send [options]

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
  --fault bad-tag          the first packet carries the tag ABCD
  --fault negative-size    the first packet declares Size -1
  --fault bad-jpeg         every video payload is garbage, not a JPEG
  --stall-after N          after N packets stop writing, keep the connection open, never read

Announcing (only when asked):
  --announce NAME          multicast {"Name","Port","AudioAndVideo","Version"} to
                           239.255.255.250:9999
  --announce-address HOST  also send "Address": HOST
  --announce-if ADDR       IPv4 address of the interface to send from (default 127.0.0.1)
  --announce-interval D    time between announcements (default 1s)
  --announce-body JSON     send this raw body instead (for malformed-announcement tests)

  --help                   show this text
)";

// In the two counts that start at -1, negative means no limit while 0 is a real value: stallAfter
// 0 stops before the first packet.
struct Options {
  std::string listen = "127.0.0.1";
  int port = 9756;
  int width = 1280, height = 720;
  double fps = 30;
  int quality = 80, subsamp = 420;
  // These tell a value given by the user from a default, since --solid replaces only defaults.
  bool qualitySet = false, subsampSet = false;
  std::optional<uint32_t> solid;
  std::string jpegDir;
  bool video = true;
  int audioFormat = 0, audioRate = 48000, audioChannels = 2;
  double tone = 1000, level = 0.5;
  std::string fault;
  int64_t stallAfter = -1;
  int64_t frames = -1;
  std::optional<base::Duration> duration;
  std::optional<std::string> announce, announceAddress, announceBody;
  std::string announceIf = "127.0.0.1";
  base::Duration announceInterval = 1s;
};

// Callers rely on this never returning: they go on to use the rejected value right after the call.
[[noreturn]] void usageError(const std::string& msg) {
  std::fprintf(stderr, "corvane-send: %s\n%s", msg.c_str(), usageText);
  std::exit(2);
}

// Accepts s only if all of it is one decimal number from lo to hi. strtoll reports overflow
// through errno, so errno is cleared first; end == s catches text without digits and *end catches
// a tail, as in 80x.
int64_t toInt(const char* name, const char* s, int64_t lo, int64_t hi) {
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(s, &end, 10);
  if (errno != 0 || end == s || *end != '\0' || v < lo || v > hi) {
    usageError(std::string("invalid --") + name + " " + s);
  }
  return v;
}

// The range test is a negated "within" so that nan, for which both comparisons are false, is
// refused too.
double toDouble(const char* name, const char* s, double lo, double hi) {
  char* end = nullptr;
  double v = std::strtod(s, &end);
  if (end == s || *end != '\0' || !(v >= lo && v <= hi)) {
    usageError(std::string("invalid --") + name + " " + s);
  }
  return v;
}

// Zero is refused along with negative values: an announcement interval of zero would make
// announceLoop send without a pause.
base::Duration toDuration(const char* name, const char* s) {
  base::Result<base::Duration> d = base::ParseDuration(s);
  if (!d.ok() || *d <= base::Duration::zero())
    usageError(std::string("invalid --") + name + " " + s);
  return *d;
}

Options parse(int argc, char** argv) {
  enum {
    // Starts above the range of a char so that no option can be mistaken for the '?' that
    // getopt_long returns on an error, which goes to the default case.
    kListen = 1000,
    kPort,
    kSize,
    kFps,
    kQuality,
    kSubsamp,
    kSolid,
    kJpegDir,
    kNoVideo,
    kAudioFormat,
    kAudioRate,
    kAudioChannels,
    kTone,
    kAudioLevel,
    kFrames,
    kDuration,
    kFault,
    kStallAfter,
    kAnnounce,
    kAnnounceAddress,
    kAnnounceIf,
    kAnnounceInterval,
    kAnnounceBody,
    kHelp,
  };
  static const option longopts[] = {
      {"listen", required_argument, nullptr, kListen},
      {"port", required_argument, nullptr, kPort},
      {"size", required_argument, nullptr, kSize},
      {"fps", required_argument, nullptr, kFps},
      {"quality", required_argument, nullptr, kQuality},
      {"subsamp", required_argument, nullptr, kSubsamp},
      {"solid", required_argument, nullptr, kSolid},
      {"jpeg-dir", required_argument, nullptr, kJpegDir},
      {"no-video", no_argument, nullptr, kNoVideo},
      {"audio-format", required_argument, nullptr, kAudioFormat},
      {"audio-rate", required_argument, nullptr, kAudioRate},
      {"audio-channels", required_argument, nullptr, kAudioChannels},
      {"tone", required_argument, nullptr, kTone},
      {"audio-level", required_argument, nullptr, kAudioLevel},
      {"frames", required_argument, nullptr, kFrames},
      {"duration", required_argument, nullptr, kDuration},
      {"fault", required_argument, nullptr, kFault},
      {"stall-after", required_argument, nullptr, kStallAfter},
      {"announce", required_argument, nullptr, kAnnounce},
      {"announce-address", required_argument, nullptr, kAnnounceAddress},
      {"announce-if", required_argument, nullptr, kAnnounceIf},
      {"announce-interval", required_argument, nullptr, kAnnounceInterval},
      {"announce-body", required_argument, nullptr, kAnnounceBody},
      {"help", no_argument, nullptr, kHelp},
      {nullptr, 0, nullptr, 0},
  };
  Options o;
  opterr = 0;
  for (int c; (c = getopt_long(argc, argv, "", longopts, nullptr)) != -1;) {
    const char* a = optarg;
    switch (c) {
      case kListen:
        o.listen = a;
        break;
      case kPort:
        o.port = static_cast<int>(toInt("port", a, 0, 65535));
        break;
      case kSize: {
        int w = 0, h = 0;
        char tail = 0;
        // %c matches only if something follows the height, so a count of exactly 2 means nothing
        // is missing or left over: 1280x720 gives 2, 1280x720p gives 3, 1280 gives 1.
        if (std::sscanf(a, "%dx%d%c", &w, &h, &tail) != 2 || w < 16 || h < 16 || w > 16384 ||
            h > 16384) {
          usageError(std::string("invalid --size ") + a + " (want WxH, 16 to 16384 each)");
        }
        o.width = w, o.height = h;
        break;
      }
      case kFps:
        o.fps = toDouble("fps", a, 0, 10000);
        break;
      case kQuality:
        o.quality = static_cast<int>(toInt("quality", a, 1, 100)), o.qualitySet = true;
        break;
      case kSubsamp:
        o.subsamp = static_cast<int>(toInt("subsamp", a, 0, 999));
        if (o.subsamp != 420 && o.subsamp != 422 && o.subsamp != 444) {
          usageError(std::string("invalid --subsamp ") + a);
        }
        o.subsampSet = true;
        break;
      case kSolid: {
        char* end = nullptr;
        unsigned long v = std::strtoul(a, &end, 16);
        if (std::strlen(a) != 6 || *end != '\0') usageError(std::string("invalid --solid ") + a);
        o.solid = static_cast<uint32_t>(v);
        break;
      }
      case kJpegDir:
        o.jpegDir = a;
        break;
      case kNoVideo:
        o.video = false;
        break;
      case kAudioFormat:
        o.audioFormat = static_cast<int>(toInt("audio-format", a, 0, 4));
        break;
      case kAudioRate:
        o.audioRate = static_cast<int>(toInt("audio-rate", a, 100, 1000000));
        break;
      case kAudioChannels:
        o.audioChannels = static_cast<int>(toInt("audio-channels", a, 1, 64));
        break;
      case kTone:
        o.tone = toDouble("tone", a, 0, 1e6);
        break;
      case kAudioLevel:
        o.level = toDouble("audio-level", a, 0, 1);
        break;
      case kFrames:
        o.frames = toInt("frames", a, 0, INT64_MAX);
        break;
      case kDuration:
        o.duration = toDuration("duration", a);
        break;
      case kFault:
        o.fault = a;
        if (o.fault != "accept-close" && o.fault != "close-mid-packet" && o.fault != "bad-tag" &&
            o.fault != "negative-size" && o.fault != "bad-jpeg") {
          usageError("unknown --fault " + o.fault);
        }
        break;
      case kStallAfter:
        o.stallAfter = toInt("stall-after", a, 0, INT64_MAX);
        break;
      case kAnnounce:
        o.announce = a;
        break;
      case kAnnounceAddress:
        o.announceAddress = a;
        break;
      case kAnnounceIf:
        o.announceIf = a;
        break;
      case kAnnounceInterval:
        o.announceInterval = toDuration("announce-interval", a);
        break;
      case kAnnounceBody:
        o.announceBody = a;
        break;
      case kHelp:
        std::fputs(usageText, stdout);
        std::exit(0);
      default:
        usageError(std::string("unknown or incomplete option ") + argv[optind - 1]);
    }
  }
  if (optind < argc) usageError(std::string("unexpected argument ") + argv[optind]);
  // Done after the loop so that the order of arguments does not matter: --quality 60 keeps 60
  // whether it stands before or after --solid.
  if (o.solid) {
    if (!o.qualitySet) o.quality = 95;
    if (!o.subsampSet) o.subsamp = 444;
  }
  // Run and describe look at announce to decide whether to announce, so a raw body alone has to
  // set it. Its value is not read then, because announceBody is preferred.
  if (o.announceBody && !o.announce) o.announce = "";
  return o;
}

// The encoded pictures of one cycle, each made the first time it is needed and then reused.
class VideoCycle {
 public:
  // Starts with n empty slots. n must not be 0, because Get takes the index modulo the size.
  VideoCycle(size_t n, std::function<base::Result<Bytes>(size_t)> make)
      : make_(std::move(make)), frames_(n) {}
  // Fills every slot, so make_ can stay empty: Get never calls it. ready must hold at least one
  // picture.
  explicit VideoCycle(std::vector<Bytes> ready) {
    for (Bytes& b : ready) frames_.push_back(std::make_shared<const Bytes>(std::move(b)));
  }

  size_t size() const { return frames_.size(); }

  // Maps a growing frame number onto the cycle: with 60 slots, frame 61 gives slot 1. make_ runs
  // with mu_ held, so clients asking for the same new picture encode it once, and the encoder,
  // which allows one thread at a time, is not entered by two. On an error the slot stays empty and
  // the next call tries again.
  base::Result<std::shared_ptr<const Bytes>> Get(uint64_t i) {
    std::lock_guard lock(mu_);
    auto& slot = frames_[i % frames_.size()];
    if (!slot) {
      base::Result<Bytes> b = make_(i % frames_.size());
      if (!b.ok()) return b.error();
      slot = std::make_shared<const Bytes>(std::move(b.value()));
    }
    return slot;
  }

 private:
  std::function<base::Result<Bytes>(size_t)> make_;
  std::mutex mu_;
  std::vector<std::shared_ptr<const Bytes>> frames_;  // guarded by mu_
};

// One packet: its headers of its own, its payload shared with every client.
struct Item {
  // Copied for each client, so send can alter it for one connection without changing what the
  // others get.
  Bytes head;
  std::shared_ptr<const Bytes> payload;
};

struct Client {
  base::UniqueFd fd;
  std::string peer;
  // At 30 fps with audio on, about 130 packets arrive a second, so 64 places cover roughly half a
  // second of a client not reading.
  base::Queue<Item> queue{64};
  // Closed by serve as its last step; accept and shutDown read it to tell whether the client has
  // finished.
  base::Signal done;
  std::jthread thread;  // last: joined before the rest goes
};

// Run drives this from the main thread: setUp prepares the pictures and the listener, then the
// producer, the announcer and one serve thread per client work until shutDown joins them. What
// setUp writes (video, audioFrames, boundPort) is not reassigned afterwards, so those threads read
// it without a lock; VideoCycle does its own locking.
class App {
 public:
  explicit App(Options o) : opt(std::move(o)) {}
  int Run();

 private:
  base::Status setUp();
  base::Status listenOn();
  std::string describe() const;
  Item videoItem(const std::shared_ptr<const Bytes>& jpeg, uint64_t ts) const;
  Item audioItem(Bytes pcm, uint64_t ts) const;
  // Microseconds since start, on a clock that never runs backwards. Video and audio packets both
  // take their timestamps from it, so the two can be lined up.
  uint64_t now() const {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
  }
  void produce();
  void serve(Client* c);
  bool send(Client* c, Item it, bool first);
  void announceLoop();
  void accept();
  void shutDown(bool drain);

  const Options opt;
  const Clock::time_point start = Clock::now();
  std::unique_ptr<VideoCycle> video;
  int audioFrames = 0;  // sample frames per 10 ms block
  base::UniqueFd listener;
  int boundPort = 0;
  base::UniqueFd wake{eventfd(0, EFD_CLOEXEC)};  // the producer says it is finished
  // Separate from stop, so that the producer can end while clients still send what is queued.
  base::Signal producerStop;
  base::Signal stop;  // everything ends
  std::mutex clientsMu;
  std::list<std::unique_ptr<Client>> clients;  // guarded by clientsMu
  std::jthread producer, announcer;
};

// Picks the picture source, garbage before files before drawn pictures. The listener comes last,
// so no client can connect until the pictures are ready.
base::Status App::setUp() {
  if (opt.video) {
    if (opt.fault == "bad-jpeg") {
      Bytes junk(4096);
      // The payload begins 3, 10, 17, whereas a JPEG has to begin with the bytes FF D8.
      for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<uint8_t>(i * 7 + 3);
      video = std::make_unique<VideoCycle>(std::vector<Bytes>{junk});
    } else if (!opt.jpegDir.empty()) {
      std::vector<std::filesystem::path> paths;
      std::error_code ec;
      // With ec passed, a directory that cannot be opened gives an empty loop instead of an
      // exception. ec is tested before paths.empty() so that the real cause is reported.
      for (const auto& e : std::filesystem::directory_iterator(opt.jpegDir, ec)) {
        std::string ext = e.path().extension().string();
        std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
        if (e.is_regular_file() && (ext == ".jpg" || ext == ".jpeg")) paths.push_back(e.path());
      }
      if (ec) return base::Error::Sys(ec.value(), opt.jpegDir);
      if (paths.empty()) return base::Error("no .jpg files in " + opt.jpegDir);
      // Directory order is unspecified, and the pictures are sent in the order of this vector.
      std::sort(paths.begin(), paths.end());
      std::vector<Bytes> files;
      for (const auto& p : paths) {
        std::ifstream f(p, std::ios::binary);
        Bytes b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        // A file that could not be opened has its fail bit set without the end-of-file bit and is
        // refused here. The contents are not examined; they go out as they are.
        if (!f.good() && !f.eof()) return base::Error("cannot read " + p.string());
        files.push_back(std::move(b));
      }
      video = std::make_unique<VideoCycle>(std::move(files));
    } else {
      base::Result<JpegEncoder> enc = JpegEncoder::New();
      if (!enc.ok()) return enc.error();
      // std::function needs a callable that can be copied, and the encoder can only be moved, so
      // the lambda holds it through a shared_ptr.
      auto shared = std::make_shared<JpegEncoder>(std::move(enc.value()));
      // A flat picture is the same every time, so one is enough. The pattern repeats after 60
      // pictures, two seconds at 30 fps.
      const size_t cycle = opt.solid ? 1 : 60;
      video = std::make_unique<VideoCycle>(cycle, [this, shared, cycle](size_t i) {
        // Shifts bind tighter than &, so each colour is one byte of the number: ff8000 gives 255,
        // 128, 0.
        Bytes rgb = opt.solid ? DrawSolid(opt.width, opt.height, *opt.solid >> 16 & 0xff,
                                          *opt.solid >> 8 & 0xff, *opt.solid & 0xff)
                              : DrawPattern(opt.width, opt.height, static_cast<int>(i),
                                            static_cast<int>(cycle));
        return shared->Encode(rgb, opt.width, opt.height, opt.quality, opt.subsamp);
      });
      // The first picture now, so that a bad size or encoder shows at start.
      if (auto first = video->Get(0); !first.ok()) return first.error();
    }
  }
  // 48000 Hz gives 480 and 11025 Hz gives 110, the fraction being dropped. produce derives the
  // block period from this count rather than from 10 ms, so the sample rate still comes out right.
  audioFrames = std::max(opt.audioRate / 100, 1);
  return listenOn();
}

// Uses the first address that getaddrinfo returns for the name; later ones are not tried.
base::Status App::listenOn() {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string port = std::to_string(opt.port);
  if (int rc = getaddrinfo(opt.listen.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return base::Error("listen " + opt.listen + ": " + gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> own(res, freeaddrinfo);
  listener.Reset(socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) return base::Error::Sys(errno, "socket");
  int on = 1;
  // Lets a restarted sender bind the port while connections of the previous run are still in
  // TIME_WAIT.
  setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(listener.get(), res->ai_addr, res->ai_addrlen) != 0) {
    return base::Error::Sys(errno, "listen " + opt.listen + ":" + port);
  }
  if (::listen(listener.get(), 64) != 0) return base::Error::Sys(errno, "listen");
  // With --port 0 the kernel picks the port, so the real number is read back for describe and
  // announceLoop. The family decides which address layout holds it.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(listener.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  boundPort = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return base::Ok();
}

std::string App::describe() const {
  // An IPv6 address needs brackets to keep its colons apart from the one before the port: :: is
  // shown as [::]:9756.
  std::string host =
      opt.listen.find(':') != std::string::npos ? "[" + opt.listen + "]" : opt.listen;
  std::string s = "corvane-send: listening on " + host + ":" + std::to_string(boundPort) + "; ";
  char buf[160];
  if (!opt.video) {
    s += "video off";
  } else {
    std::string what = opt.fault == "bad-jpeg" ? "garbage payloads"
                       : !opt.jpegDir.empty()
                           ? std::to_string(video->size()) + " files of " + opt.jpegDir
                       : opt.solid ? "solid colour"
                                   : "test pattern";
    std::snprintf(buf, sizeof buf, "video %dx%d ", opt.width, opt.height);
    // No size is shown for files, since width and height are not used for them.
    s += (opt.jpegDir.empty() ? std::string(buf) : "video ") + what;
    if (opt.fps == 0) {
      s += ", unpaced";
    } else {
      std::snprintf(buf, sizeof buf, ", %g fps", opt.fps);
      s += buf;
    }
    if (opt.jpegDir.empty() && opt.fault != "bad-jpeg") {
      std::snprintf(buf, sizeof buf, ", quality %d, %d", opt.quality, opt.subsamp);
      s += buf;
    }
  }
  if (opt.audioFormat == 0) {
    s += "; audio off";
  } else {
    std::snprintf(buf, sizeof buf, "; audio format %d, %d Hz, %d channels, %g Hz tone",
                  opt.audioFormat, opt.audioRate, opt.audioChannels, opt.tone);
    s += buf;
  }
  if (!opt.fault.empty()) s += "; fault " + opt.fault;
  if (opt.stallAfter >= 0) s += "; stall after " + std::to_string(opt.stallAfter) + " packets";
  if (opt.announce) {
    s += "; announcing " + (opt.announceBody ? std::string("a raw body") : *opt.announce) +
         " every " + base::FormatDuration(opt.announceInterval) + " from " + opt.announceIf;
  }
  return s;
}

Item App::videoItem(const std::shared_ptr<const Bytes>& jpeg, uint64_t ts) const {
  protocol::ImageHeader img;
  // Indexes 0, 5, 10 and 15 are the diagonal of a 4x4 matrix.
  for (int i = 0; i < 4; ++i) img.ColorMatrix[i * 5] = 1.0f;  // identity
  img.ColorRangeMax = {1.0f, 1.0f, 1.0f};
  Item it;
  protocol::AppendVideoHeader(&it.head, ts, static_cast<int32_t>(jpeg->size()), img);
  it.payload = jpeg;
  return it;
}

Item App::audioItem(Bytes pcm, uint64_t ts) const {
  Item it;
  protocol::AppendAudioHeader(
      &it.head, ts, static_cast<int32_t>(pcm.size()),
      protocol::WaveHeader{opt.audioFormat, opt.audioRate, opt.audioChannels, audioFrames});
  // pcm can be moved only now, since the header above needed its size.
  it.payload = std::make_shared<const Bytes>(std::move(pcm));
  return it;
}

// Paces frames and audio blocks and offers each to every client; a full client queue drops it.
void App::produce() {
  // Leaves wake unwritten, so a client reaching its frame count does not end an unpaced run; that
  // takes a signal or --duration.
  if (opt.video && opt.fps == 0) return;  // unpaced: each client makes its own packets
  const bool haveVideo = opt.video;
  const bool haveAudio = opt.audioFormat != 0;
  if (!haveVideo && !haveAudio) return;
  Tone tone(opt.audioFormat, opt.audioRate, opt.audioChannels, opt.tone, opt.level);
  const auto videoPeriod = haveVideo ? std::chrono::duration<double>(1.0 / opt.fps) : 1s;
  const auto audioPeriod = std::chrono::duration<double>(double(audioFrames) / opt.audioRate);
  uint64_t nv = 0, na = 0;
  // Due times count from start, not from the previous frame, so late wake-ups do not add up: at 30
  // fps frame 90 is due at 3 s however late frame 89 was.
  auto at = [&](uint64_t n, auto period) {
    return start + std::chrono::duration_cast<Clock::duration>(period * double(n));
  };
  // Offer must not wait here: a slow client would then hold clientsMu, and with it accept and all
  // other clients.
  auto offer = [&](const Item& it) {
    std::lock_guard lock(clientsMu);
    for (auto& c : clients) c->queue.Offer(it);
  };
  for (;;) {
    // Sleeps until the nearer of the two due times. After a delay, due lies in the past and the
    // wait returns at once; each pass sends at most one frame and one block until the schedule is
    // caught up.
    Clock::time_point due = Clock::time_point::max();
    if (haveVideo) due = at(nv, videoPeriod);
    if (haveAudio) due = std::min(due, at(na, audioPeriod));
    if (producerStop.WaitUntil(due)) return;
    const Clock::time_point t = Clock::now();
    if (haveVideo && at(nv, videoPeriod) <= t) {
      base::Result<std::shared_ptr<const Bytes>> jpeg = video->Get(nv);
      if (!jpeg.ok()) {
        base::Logf("corvane-send: %s", jpeg.error().text().c_str());
        break;
      }
      offer(videoItem(*jpeg, now()));
      ++nv;
    }
    if (haveAudio && at(na, audioPeriod) <= t) {
      offer(audioItem(tone.Next(audioFrames), now()));
      ++na;
    }
    // Counts what was offered, whether or not a client was connected, so one that joins late gets
    // only the rest.
    if (opt.frames >= 0 && (haveVideo ? nv : na) >= static_cast<uint64_t>(opt.frames)) break;
  }
  // An eventfd takes an 8-byte integer; any nonzero value makes wake readable, which ends the poll
  // in Run.
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wake.get(), &one, sizeof one);
}

// Writes one packet, continuing after partial writes, and returns false when the connection should
// end. The socket is blocking: a peer that does not read holds up this client's thread, not the
// producer, until shutDown cuts the socket.
bool App::send(Client* c, Item it, bool first) {
  if (first && opt.fault == "bad-tag") std::memcpy(it.head.data(), "ABCD", 4);
  // The four bytes at offset 12 hold Size; with all bits set they read as -1.
  if (first && opt.fault == "negative-size") std::memset(it.head.data() + 12, 0xff, 4);
  size_t total = it.head.size() + it.payload->size();
  if (first && opt.fault == "close-mid-packet") total = it.head.size() + it.payload->size() / 2;
  size_t off = 0;
  // off runs over head and payload as if they were one block. With a head of 100 bytes and a
  // payload of 1000 cut in half, total is 600; if the first call writes 150, the next starts 50
  // bytes into the payload with 450 left.
  while (off < total) {
    iovec iov[2];
    int n = 0;
    if (off < it.head.size()) {
      iov[n++] = {it.head.data() + off, it.head.size() - off};
      iov[n++] = {const_cast<uint8_t*>(it.payload->data()), total - it.head.size()};
    } else {
      iov[n++] = {const_cast<uint8_t*>(it.payload->data()) + (off - it.head.size()), total - off};
    }
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = static_cast<size_t>(n);
    ssize_t w = sendmsg(c->fd.get(), &m, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    off += static_cast<size_t>(w);
  }
  // The half packet has gone out, but false is returned so that serve closes the connection.
  return !(first && opt.fault == "close-mid-packet");
}

// One client: takes packets from its queue (or, unpaced, makes them itself) and writes them.
void App::serve(Client* c) {
  const bool unpaced = opt.video && opt.fps == 0;
  // Used only when unpaced, where each client has its own tone; paced audio comes from the
  // producer's.
  Tone tone(opt.audioFormat, opt.audioRate, opt.audioChannels, opt.tone, opt.level);
  uint64_t frame = 0;
  bool audioNext = false;
  std::string why = "closed";
  for (int64_t sent = 0;; ++sent) {
    // Tested before a packet is taken, so exactly stallAfter packets go out. In a paced run the
    // queue then fills up and later offers are dropped.
    if (opt.stallAfter >= 0 && sent >= opt.stallAfter) {
      stop.Wait();  // keep the connection open, write nothing, read nothing
      why = "stalled until exit";
      break;
    }
    std::optional<Item> it;
    if (!unpaced) {
      it = c->queue.Take();
      if (!it) break;  // the queue was closed: the run is over
    } else {
      // The frame count is tested before audio as well: --frames 2 with audio on sends video,
      // audio, video and ends.
      if (stop.IsClosed() || (opt.frames >= 0 && frame >= static_cast<uint64_t>(opt.frames))) break;
      if (audioNext) {
        it = audioItem(tone.Next(audioFrames), now());
      } else {
        base::Result<std::shared_ptr<const Bytes>> jpeg = video->Get(frame++);
        if (!jpeg.ok()) break;
        it = videoItem(*jpeg, now());
      }
      // Alternates between video and audio; with audio off it stays false and only video is made.
      audioNext = !audioNext && opt.audioFormat != 0;
    }
    if (!send(c, std::move(*it), sent == 0)) {
      why = opt.fault == "close-mid-packet" && sent == 0 ? "closed mid-packet" : "write failed";
      break;
    }
  }
  base::Logf("corvane-send: client %s done (%s)", c->peer.c_str(), why.c_str());
  // The end of the stream goes out now; the descriptor is closed when the client is reaped,
  // since the main thread may still shut it down.
  shutdown(c->fd.get(), SHUT_RDWR);
  // Must come last: once done is closed, accept may destroy the client, which joins this thread
  // first.
  c->done.Close();
}

// Runs on the announcer thread. A failed setup is logged and ends only this thread; clients are
// still served.
void App::announceLoop() {
  std::string body;
  if (opt.announceBody) {
    body = *opt.announceBody;
  } else {
    nlohmann::ordered_json j;
    j["Name"] = *opt.announce;
    j["Port"] = boundPort;
    j["AudioAndVideo"] = opt.video && opt.audioFormat != 0;
    j["Version"] = "1.0";
    if (opt.announceAddress) j["Address"] = *opt.announceAddress;
    body = j.dump();
  }
  base::UniqueFd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  in_addr ifaddr{};
  if (inet_pton(AF_INET, opt.announceIf.c_str(), &ifaddr) != 1) {
    base::Logf("corvane-send: announce: invalid interface address %s", opt.announceIf.c_str());
    return;
  }
  // Bound to the interface address so that the datagram's source is that address.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr = ifaddr;
  // A ttl of 1 keeps the datagrams on the local network, and loop lets receivers on this same
  // machine get them.
  unsigned char ttl = 1, loop = 1;
  if (bind(s.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      setsockopt(s.get(), IPPROTO_IP, IP_MULTICAST_IF, &ifaddr, sizeof ifaddr) != 0 ||
      setsockopt(s.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0 ||
      setsockopt(s.get(), IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) {
    base::Logf("corvane-send: announce: %s", base::Error::Sys(errno).text().c_str());
    return;
  }
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(9999);
  inet_pton(AF_INET, "239.255.255.250", &dst.sin_addr);
  // Only the first of a row of failures is logged: fail, fail, success, fail gives two lines.
  bool failing = false;
  // Sends before waiting, so the first announcement goes out at once. WaitFor returns true when
  // stop is closed, so shutting down does not sit out the interval.
  do {
    bool ok = sendto(s.get(), body.data(), body.size(), 0, reinterpret_cast<sockaddr*>(&dst),
                     sizeof dst) >= 0;
    if (!ok && !failing) {
      base::Logf("corvane-send: announce: %s", base::Error::Sys(errno).text().c_str());
    }
    failing = !ok;
  } while (!stop.WaitFor(opt.announceInterval));
}

// Takes one connection per call; if more are waiting, the next poll returns at once. A failed
// accept is passed over and the run goes on.
void App::accept() {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  base::UniqueFd fd(accept4(listener.get(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC));
  if (!fd.valid()) return;
  char host[NI_MAXHOST] = "?", serv[NI_MAXSERV] = "?";
  getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, serv, sizeof serv,
              NI_NUMERICHOST | NI_NUMERICSERV);
  std::string peer = std::string(host) + ":" + serv;
  if (opt.fault == "accept-close") {
    base::Logf("corvane-send: client %s accepted and closed", peer.c_str());
    // fd goes out of scope here, which closes the connection.
    return;
  }
  base::Logf("corvane-send: client %s connected", peer.c_str());
  auto c = std::make_unique<Client>();
  c->fd = std::move(fd);
  c->peer = peer;
  // c is moved into the list below, but the Client itself stays where it is, so this pointer
  // remains valid.
  Client* raw = c.get();
  std::lock_guard lock(clientsMu);
  // Destroying a finished client joins its thread with clientsMu held. That cannot deadlock,
  // because serve never takes this lock. A finished client keeps its descriptor until the next
  // connection or the end of the run.
  clients.remove_if([](const std::unique_ptr<Client>& x) { return x->done.IsClosed(); });
  clients.push_back(std::move(c));
  raw->thread = std::jthread([this, raw] { serve(raw); });
}

// The order matters: the producer is joined first, so nothing is offered to a closed queue, and
// stop is closed only after the clients had their time to drain. This runs on the same thread as
// accept, so no client can be added once the list is taken.
void App::shutDown(bool drain) {
  producerStop.Close();
  if (producer.joinable()) producer.join();
  std::list<std::unique_ptr<Client>> all;
  {
    std::lock_guard lock(clientsMu);
    all.swap(clients);
  }
  // At the planned end what is queued still goes out, for a while; then every socket is cut.
  for (auto& c : all) c->queue.Close();
  const Clock::time_point deadline = Clock::now() + (drain ? 1s : 0s);
  // All clients share one deadline, so the wait is at most 1 s in total; without drain it has
  // already passed. A stalled client ignores its closed queue and uses up the whole wait, since
  // only stop releases it.
  for (auto& c : all) c->done.WaitUntil(deadline);
  stop.Close();
  for (auto& c : all) {
    // A thread blocked in sendmsg does not notice stop; cutting its socket makes the call fail,
    // without which the join below could hang.
    if (!c->done.IsClosed()) shutdown(c->fd.get(), SHUT_RDWR);
  }
  all.clear();  // joins
  if (announcer.joinable()) announcer.join();
}

int App::Run() {
  // Signals arrive through a descriptor on the main thread; every thread started later
  // inherits the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Without the block, the default action would end the process before sigfd could be read.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  base::UniqueFd sigfd(signalfd(-1, &set, SFD_CLOEXEC));

  if (base::Status st = setUp(); !st.ok()) {
    base::Logf("corvane-send: %s", st.error().text().c_str());
    return 1;
  }
  base::Log(describe());
  producer = std::jthread([this] { produce(); });
  if (opt.announce) announcer = std::jthread([this] { announceLoop(); });

  const auto deadline = opt.duration ? Clock::now() + *opt.duration : Clock::time_point::max();
  bool drain = true;
  for (;;) {
    int timeout = -1;
    if (opt.duration) {
      // Rounded up: 0.4 ms cut down to 0 would make poll return at once and the loop spin until
      // the deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      // poll takes an int of milliseconds, about 24 days; a longer run just goes round the loop
      // again.
      timeout = static_cast<int>(std::min<int64_t>(left, INT32_MAX));
    }
    pollfd p[3] = {{listener.get(), POLLIN, 0}, {sigfd.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    int n = poll(p, 3, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    // Looked at first, so that when several descriptors are ready a signal wins and the queues are
    // not drained.
    if (p[1].revents != 0) {
      signalfd_siginfo si{};
      [[maybe_unused]] ssize_t r = read(sigfd.get(), &si, sizeof si);
      base::Logf("corvane-send: %s, stopping", strsignal(static_cast<int>(si.ssi_signo)));
      drain = false;
      break;
    }
    if (p[2].revents != 0) {
      base::Log("corvane-send: all frames sent, stopping");
      break;
    }
    if (p[0].revents != 0) accept();
  }
  shutDown(drain);
  return 0;
}

}  // namespace
}  // namespace corvane::tools

// parse exits by itself on --help or bad arguments, so App is made only from checked options.
int main(int argc, char** argv) {
  corvane::tools::App app(corvane::tools::parse(argc, argv));
  return app.Run();
}
