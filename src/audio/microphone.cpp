#include "audio/microphone.h"

#include <pulse/def.h>
#include <pulse/subscribe.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

#include "audio/pulse_client.h"
#include "base/log.h"
#include "base/quote.h"

namespace corvane::audio {

namespace {

using Clock = std::chrono::steady_clock;

// A text placed inside double quotes in a module argument: the sound server's parser takes
// backslashes and both quote characters specially, so they are left out.
std::string ArgumentText(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '"' && c != '\'' && c != '\\') out += c;
  }
  return out;
}

// The host name reduced to characters that need no quoting in a module argument.
std::string HostName() {
  // The last byte is kept out of the call and stays zero, so the scan below ends even if a long
  // name was cut without a terminator.
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "localhost";
  std::string host;
  for (const char* p = buf; *p != '\0'; ++p) {
    char c = *p;
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.';
    // Colons are replaced too, which OwnerRunning depends on: it takes the text before the first
    // colon as the host. A host named "pc:1" becomes "pc_1".
    host += plain ? c : '_';
  }
  return host.empty() ? "localhost" : host;
}

// Field 22 of /proc/<pid>/stat, the process's start time; empty when there is no such process.
std::string StartTime(long pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The process name may contain spaces and parentheses itself, as in "12 (a) b) S 1", so the
  // fields are counted from the last parenthesis. A process that is gone leaves the text empty,
  // and the search finds nothing.
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return "";
  std::istringstream rest(stat.substr(paren + 1));
  std::string field;
  for (int i = 3; i <= 22; ++i) {  // fields 1 and 2 are the pid and the parenthesised name
    if (!(rest >> field)) return "";
  }
  return field;
}

// The owner tag in a module's argument string, empty when the module is not corvane's.
std::string OwnerIn(std::string_view argument) {
  std::string key = std::string(kOwnerProperty) + "=";
  size_t at = argument.find(key);
  if (at == std::string_view::npos) return "";
  std::string_view rest = argument.substr(at + key.size());
  // The tag ends at a space, tab or quote, or at the end of the text. In "...=pc:12:345'" the
  // closing quote of the property list stops it, giving "pc:12:345".
  size_t end = rest.find_first_of(" \"'\t");
  return std::string(rest.substr(0, end));
}

}  // namespace

// Host, pid and start time joined by colons. The start time tells this process from a later one
// that was given the same pid.
std::string OwnerTag() {
  return HostName() + ":" + std::to_string(getpid()) + ":" + StartTime(getpid());
}

// Decides whether tagged modules may be removed, so true means they are kept. Processes on another
// host cannot be looked up here, and their tags count as running.
bool OwnerRunning(std::string_view tag) {
  size_t a = tag.find(':');
  size_t b = tag.rfind(':');
  if (a == std::string_view::npos || a == b) return false;  // not a tag corvane writes
  if (tag.substr(0, a) != HostName()) return true;
  std::string pid_text(tag.substr(a + 1, b - a - 1));
  char* end = nullptr;
  long pid = std::strtol(pid_text.c_str(), &end, 10);
  // Rejects a middle part that is not wholly a positive number. For "pc:1:2:345" the part between
  // the first and last colon is "1:2", where parsing stops early.
  if (pid_text.empty() || *end != '\0' || pid <= 0) return false;
  std::string start = StartTime(pid);
  // A different start time means the pid now belongs to another process. The emptiness test
  // matters for a tag such as "pc:12:", which would otherwise match a process that no longer
  // exists.
  return !start.empty() && start == tag.substr(b + 1);
}

// One connection to the server and what corvane made on it. Destroyed with the microphone, or
// when the server went away (then there is nothing left to unload).
struct Microphone::Session {
  std::unique_ptr<PulseClient> client;
  uint32_t sink_module = PA_INVALID_INDEX;
  uint32_t source_module = PA_INVALID_INDEX;
  std::string sink_name, source_name;
  std::string default_sink, default_source;  // the user's, before the modules were loaded
  PulseClock::time_point made;
  std::unique_ptr<PulsePlayback> playback;

  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    playback.reset();
    if (client == nullptr || !client->Connected()) return;
    // One limit for both, and no stop token: a stop request is why this runs, and a server that
    // hangs must not hold the program's exit long. The source hangs on the sink's monitor, so it
    // goes first.
    auto deadline = PulseClock::now() + kUnloadLimit;
    for (uint32_t module : {source_module, sink_module}) {
      if (module != PA_INVALID_INDEX) (void)client->UnloadModule(module, deadline);
    }
  }
};

namespace {

// Removes the modules of corvanes that no longer run.
base::Status RemoveLeftovers(PulseClient& client, PulseClock::time_point deadline,
                             const std::stop_token& stop) {
  base::Result<std::vector<PulseModule>> modules = client.Modules(deadline, stop);
  if (!modules.ok()) return modules.error();
  std::vector<uint32_t> sources, sinks;
  for (const PulseModule& m : *modules) {
    if (m.name != "module-null-sink" && m.name != "module-remap-source") continue;
    std::string owner = OwnerIn(m.argument);
    if (owner.empty() || OwnerRunning(owner)) continue;
    (m.name == "module-remap-source" ? sources : sinks).push_back(m.index);
  }
  // The sources hang on the sinks' monitors, so they go first.
  for (const std::vector<uint32_t>* list : {&sources, &sinks}) {
    for (uint32_t index : *list) {
      if (base::Status st = client.UnloadModule(index, deadline, stop);
          !st.ok() && st.error().code() != base::ErrorCode::kFailed) {
        return st;  // timed out, canceled or lost; a refused unload (already gone) is fine
      }
    }
  }
  return base::Ok();
}

// The device `module` made, once the server lists it: pipewire-pulse answers a module load
// before the module's device is listed, so the listing is repeated after each change until the
// deadline.
base::Result<PulseDevice> AwaitDevice(PulseClient& client, bool source, uint32_t module,
                                      PulseClock::time_point deadline,
                                      const std::stop_token& stop) {
  const char* what = source ? "find source: " : "find sink: ";
  for (;;) {
    uint64_t seen = client.Events();
    base::Result<std::vector<PulseDevice>> devices =
        source ? client.Sources(deadline, stop) : client.Sinks(deadline, stop);
    if (!devices.ok()) return devices.error();
    for (const PulseDevice& d : *devices) {
      if (d.owner_module == module && !d.name.empty() && (source || !d.monitor.empty())) return d;
    }
    if (!client.AwaitEvent(seen, deadline, stop)) {
      if (stop.stop_requested()) return base::Error(base::ErrorCode::kCanceled, "canceled");
      return base::Error(base::ErrorCode::kTimedOut, std::string(what) + "not listed within " +
                                                         std::to_string(kServerLimit.count()) +
                                                         " s of its module's load");
    }
  }
}

}  // namespace

Microphone::Microphone() : owner_(OwnerTag()) {}

base::Result<std::unique_ptr<Microphone>> Microphone::Create(std::stop_token stop,
                                                             media::MicrophoneCounters* counters) {
  std::unique_ptr<Microphone> mic(new Microphone());
  mic->counters_ = counters;
  base::Result<std::unique_ptr<Session>> session = mic->MakeSession(stop);
  if (!session.ok()) return session.error();
  mic->Install(std::move(*session));
  mic->keeper_ = std::jthread([m = mic.get()](std::stop_token st) { m->Keep(st); });
  return mic;
}

base::Result<std::unique_ptr<Microphone::Session>> Microphone::MakeSession(
    const std::stop_token& stop) {
  auto session = std::make_unique<Session>();
  PulseClientOptions options;
  options.on_lost = [this] { OnLost(); };
  options.on_event = [this](pa_subscription_event_type_t event, uint32_t) {
    if ((event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SERVER) {
      OnServerChange();
    }
  };
  base::Result<std::unique_ptr<PulseClient>> client =
      PulseClient::Connect(std::move(options), PulseClock::now() + kServerLimit, stop);
  if (!client.ok()) return client.error();
  session->client = std::move(*client);
  PulseClient& c = *session->client;

  // Each step gets a limit of its own: connecting may have used most of the first.
  if (base::Status st = RemoveLeftovers(c, PulseClock::now() + kServerLimit, stop); !st.ok()) {
    return st.error();
  }
  auto deadline = PulseClock::now() + kServerLimit;
  base::Result<PulseServerInfo> before = c.ServerInfo(deadline, stop);
  if (!before.ok()) return before.error();
  session->default_sink = before->default_sink;
  session->default_source = before->default_source;

  std::string owner = std::string(kOwnerProperty) + "=" + owner_;
  base::Result<uint32_t> sink = c.LoadModule("module-null-sink",
                                             std::string("sink_name=") + kMicrophoneSinkName +
                                                 " rate=" + std::to_string(kOutputRate) +
                                                 " channels=" + std::to_string(kOutputChannels) +
                                                 " sink_properties='device.description=\"" +
                                                 kMicrophoneDescription + " feed\" " + owner + "'",
                                             deadline, stop);
  if (!sink.ok()) return sink.error();
  session->sink_module = *sink;
  base::Result<PulseDevice> sink_device = AwaitDevice(c, false, *sink, deadline, stop);
  if (!sink_device.ok()) return sink_device.error();
  session->sink_name = sink_device->name;

  deadline = PulseClock::now() + kServerLimit;
  base::Result<uint32_t> source =
      c.LoadModule("module-remap-source",
                   std::string("source_name=") + kMicrophoneSourceName +
                       " master=" + ArgumentText(sink_device->monitor) +
                       " source_properties='device.description=\"" + kMicrophoneDescription +
                       "\" device.icon_name=audio-input-microphone " + owner + "'",
                   deadline, stop);
  if (!source.ok()) return source.error();
  session->source_module = *source;
  base::Result<PulseDevice> source_device = AwaitDevice(c, true, *source, deadline, stop);
  if (!source_device.ok()) return source_device.error();
  session->source_name = source_device->name;
  session->made = PulseClock::now();

  // No suspend and resume of the sink here: on pipewire-pulse a playback whose sink was
  // suspended under it stays linked on the left channel only.
  PulsePlaybackOptions playback;
  playback.name = kMicrophoneDescription;
  playback.sink = session->sink_name;
  // Its own key for the server's remembered volume, apart from the speakers' playback.
  playback.restore_id = "corvane-microphone";
  playback.rate = kOutputRate;
  playback.channels = kOutputChannels;
  playback.buffer = kMicrophoneBuffer;
  // Never moved: the playback belongs in the microphone's sink and nowhere else.
  playback.dont_move = true;
  base::Result<std::unique_ptr<PulsePlayback>> opened =
      PulsePlayback::Open(session->client.get(), playback, PulseClock::now() + kServerLimit, stop);
  if (!opened.ok()) return opened.error();
  session->playback = std::move(*opened);
  return session;
}

void Microphone::Install(std::unique_ptr<Session> session) {
  {
    base::MutexLock lock(&mu_);
    session_ = std::move(session);
    if (!sender_name_.empty()) session_->playback->SetName(Title());
    if (!enabled_) session_->playback->Flush();
  }
  present_ = true;
  PublishState();
  // Some servers make a new device the default by themselves, now or a moment later; the
  // user's choice stays.
  OnServerChange();
}

void Microphone::OnLost() {
  {
    base::MutexLock lock(&keep_mu_);
    lost_ = true;
  }
  keep_.notify_all();
}

void Microphone::OnServerChange() {
  {
    base::MutexLock lock(&keep_mu_);
    server_changed_ = true;
  }
  keep_.notify_all();
}

void Microphone::PutBackDefaults(const std::stop_token& stop) {
  // The keeper is the only thread that replaces the session, so it may use it without mu_.
  Session* s;
  {
    base::MutexLock lock(&mu_);
    s = session_.get();
  }
  if (s == nullptr || PulseClock::now() - s->made > kDefaultsGuard) return;
  auto deadline = PulseClock::now() + kServerLimit;
  base::Result<PulseServerInfo> now = s->client->ServerInfo(deadline, stop);
  if (!now.ok()) return;
  std::string own_monitor = s->sink_name + ".monitor";
  if (now->default_sink == s->sink_name && !s->default_sink.empty() &&
      s->default_sink != s->sink_name) {
    (void)s->client->SetDefaultSink(s->default_sink, deadline, stop);
  }
  if ((now->default_source == s->source_name || now->default_source == own_monitor) &&
      !s->default_source.empty() && s->default_source != now->default_source) {
    (void)s->client->SetDefaultSource(s->default_source, deadline, stop);
  }
}

void Microphone::Keep(const std::stop_token& stop) {
  std::stop_callback wake(stop, [this] {
    base::MutexLock lock(&keep_mu_);
    keep_.notify_all();
  });
  for (;;) {
    bool lost, changed;
    {
      base::MutexLock lock(&keep_mu_);
      while (!lost_ && !server_changed_ && !stop.stop_requested()) keep_.wait(keep_mu_);
      if (stop.stop_requested()) return;
      lost = lost_;
      changed = server_changed_;
      lost_ = server_changed_ = false;
    }
    if (!lost) {
      if (changed) PutBackDefaults(stop);
      continue;
    }
    std::unique_ptr<Session> gone;
    {
      base::MutexLock lock(&mu_);
      // The end of a connection that a failed attempt made, while the current one still stands.
      if (session_ && session_->client->Connected()) continue;
      gone = std::move(session_);
    }
    present_ = false;
    PublishState();
    gone.reset();  // outside mu_: a write meanwhile finds no microphone instead of waiting
    base::Log(
        "audio: microphone: the sound server has gone; making the microphone again once "
        "it is back");
    std::string last_error;
    while (!stop.stop_requested()) {
      base::Result<std::unique_ptr<Session>> made = MakeSession(stop);
      if (made.ok()) {
        Install(std::move(*made));
        base::Log("audio: microphone: back as " + base::Quote(SourceName()));
        break;
      }
      if (made.error().text() != last_error && !stop.stop_requested()) {
        // Only a change of reason is worth a line: the server is usually just not back yet.
        last_error = made.error().text();
        if (!last_error.starts_with("connect: ")) {
          base::Log("audio: microphone: making it again: " + last_error);
        }
      }
      base::MutexLock lock(&keep_mu_);
      keep_.wait_until(keep_mu_, PulseClock::now() + kRetryInterval,
                       [&] { return stop.stop_requested(); });
    }
  }
}

Microphone::~Microphone() {
  if (keeper_.joinable()) {
    keeper_.request_stop();
    keeper_.join();
  }
  std::unique_ptr<Session> session;
  {
    base::MutexLock lock(&mu_);
    session = std::move(session_);
  }
  session.reset();
  if (counters_ != nullptr)
    counters_->state.Set(static_cast<int64_t>(media::MicrophoneState::kOff));
}

std::string Microphone::SourceName() const {
  base::MutexLock lock(&mu_);
  return session_ ? session_->source_name : std::string();
}

std::string Microphone::SinkName() const {
  base::MutexLock lock(&mu_);
  return session_ ? session_->sink_name : std::string();
}

void Microphone::PublishState() {
  if (counters_ == nullptr) return;
  media::MicrophoneState state = !enabled_  ? media::MicrophoneState::kOff
                                 : present_ ? media::MicrophoneState::kOn
                                            : media::MicrophoneState::kGone;
  counters_->state.Set(static_cast<int64_t>(state));
}

void Microphone::SetEnabled(bool on) {
  enabled_ = on;
  PublishState();
  if (on) return;
  base::MutexLock lock(&mu_);
  if (session_) session_->playback->Flush();
}

std::string Microphone::Title() const {
  std::string title = kMicrophoneDescription;
  if (!sender_name_.empty()) {
    // Quoted the way log lines are, without the outer quotes: the name is the sender's text.
    std::string quoted = base::Quote(std::string_view(sender_name_).substr(0, kMaxShownName));
    title += ": " + quoted.substr(1, quoted.size() - 2);
  }
  return title;
}

void Microphone::SetSenderName(std::string_view name) {
  base::MutexLock lock(&mu_);
  sender_name_ = std::string(name);
  if (session_) session_->playback->SetName(Title());
}

base::Status Microphone::WriteFrame(const media::AudioFrame& frame) {
  if (!enabled_ || frame.sample_rate <= 0 || frame.speakers <= 0) return base::Ok();
  base::MutexLock write_lock(&write_mu_);
  base::Result<Pcm> pcm = converter_.Convert(frame);
  if (!pcm.ok()) return pcm.error();
  if (pcm->cut_ms > 0) log_.Log("audio: microphone: block longer than 500 ms cut short");
  std::span<const uint8_t> bytes = pcm->bytes();
  if (bytes.empty()) return base::Ok();

  base::MutexLock lock(&mu_);
  if (!session_) return base::Ok();  // gone with the server; the keeper makes it again
  PulsePlayback& playback = *session_->playback;
  if (!playback.Ready()) {
    log_.Log("audio: microphone: the sound server has closed the playback");
    return base::Ok();
  }
  int64_t held = playback.HeldBytes();
  // A standing excess over the playback's buffer is delay that would stay for the rest of the
  // call (PulseAudio's new null sink leaves one: it reads nothing during its first idle block,
  // up to 2 s); once it has lasted kExcessLimit, what the server holds is dropped, in one cut.
  const auto now = std::chrono::steady_clock::now();
  const int64_t buffer = kOutputBytesPerSecond * (kMicrophoneBuffer + kExcessSlack).count() / 1000;
  if (held <= buffer) {
    excess_since_.reset();
  } else if (!excess_since_) {
    excess_since_ = now;
  } else if (now - *excess_since_ >= kExcessLimit) {
    log_.Log("audio: microphone: the sound server held too much; dropped what it held");
    playback.Flush();
    excess_since_.reset();
    held = 0;
  }
  const int64_t max_held = kOutputBytesPerSecond * kMaxLag.count() / 1000;
  size_t room = held >= max_held
                    ? 0
                    : static_cast<size_t>(max_held - held) / kOutputFrameBytes * kOutputFrameBytes;
  if (room < bytes.size()) {
    log_.Log("audio: microphone: the sound server is behind; dropping audio");
    bytes = bytes.first(room);
    if (bytes.empty()) return base::Ok();
  }
  if (base::Status st = playback.Write(bytes); !st.ok()) {
    log_.Log("audio: microphone: " + st.error().text());
  } else if (counters_ != nullptr) {
    counters_->written_blocks.Add();
  }
  return base::Ok();
}

}  // namespace corvane::audio
