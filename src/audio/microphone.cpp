/*
 * Offers received audio to other programs as a microphone: a null sink is loaded into the sound
 * server, a remapped source exposes its monitor, and converted blocks are played into the sink.
 * Create connects, clears leftovers, loads the modules and opens the playback in that order, as
 * each step uses the connection or devices of earlier ones; the destructor undoes them. libpulse
 * runs its callbacks on its own thread, where they store a result and call Notify while the
 * requesting thread sleeps in Await. The mainloop's lock guards libpulse objects and those
 * results; wake_mu_ guards just the wake counter.
 */
#include "audio/microphone.h"

#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/quote.h"

namespace corvane::audio {

namespace {

using Clock = std::chrono::steady_clock;

// Holds the mainloop's lock: every libpulse call outside its own callbacks needs it.
class Locked {
 public:
  // End this scope before calling Await or Finish. The loop's thread needs the same lock to run
  // callbacks, so waiting with it held would block the very callback being waited for until the
  // deadline.
  explicit Locked(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~Locked() { pa_threaded_mainloop_unlock(loop_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// Once the loop's thread runs, call this with the lock held, since the context keeps just its
// latest error and the text must belong to the call that failed.
std::string ServerError(pa_context* ctx) { return pa_strerror(pa_context_errno(ctx)); }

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

// The invalid index stands for "not loaded"; Unload returns at once for it, so the destructor can
// run after a failure at any step.
Microphone::Microphone() : sink_module_(PA_INVALID_INDEX), source_module_(PA_INVALID_INDEX) {}

base::Result<std::unique_ptr<Microphone>> Microphone::Create() {
  // Owned from the start: when a later step fails, the early return destroys the object, and its
  // destructor releases whatever the earlier steps made.
  std::unique_ptr<Microphone> mic(new Microphone());
  auto deadline = Clock::now() + kServerLimit;
  if (base::Status st = mic->Connect(deadline); !st.ok()) return st.error();
  // Each later step gets a limit of its own: connecting may have used most of the first.
  if (base::Status st = mic->RemoveLeftovers(Clock::now() + kServerLimit); !st.ok()) {
    return st.error();
  }
  if (base::Status st = mic->LoadModules(Clock::now() + kServerLimit); !st.ok()) {
    return st.error();
  }
  if (base::Status st = mic->OpenPlayback(Clock::now() + kServerLimit); !st.ok()) {
    return st.error();
  }
  return mic;
}

// Called by the callbacks on the loop's thread. A counter, unlike a bare signal, also records a
// wake that comes while nobody is waiting.
void Microphone::Notify() {
  {
    base::MutexLock lock(&wake_mu_);
    ++wakes_;
  }
  wake_.notify_all();
}

bool Microphone::WaitForWake(uint64_t seen, Clock::time_point deadline) {
  base::MutexLock lock(&wake_mu_);
  while (wakes_ == seen) {
    // The counter is compared once more after a timeout, because a wake may have come just at the
    // deadline. Spurious wakeups go round the loop again.
    if (wake_.wait_until(wake_mu_, deadline) == std::cv_status::timeout) return wakes_ != seen;
  }
  return true;
}

// Waits until ready() holds or the deadline passes. The predicate runs with the mainloop's lock
// held, so it may read what callbacks write; the caller must not hold that lock.
template <typename Pred>
bool Microphone::Await(Pred ready, Clock::time_point deadline) {
  for (;;) {
    uint64_t seen;
    {
      base::MutexLock lock(&wake_mu_);
      // Must be read before ready() is checked. With 4 seen here and a callback moving the counter
      // to 5 after a failed check, the wait returns at once; read after the check, 5 would look
      // old and the wait would run to the deadline.
      seen = wakes_;
    }
    {
      Locked locked(loop_);
      if (ready()) return true;
    }
    // A callback between the check and this wait has already moved wakes_ on.
    if (!WaitForWake(seen, deadline)) {
      Locked locked(loop_);
      return ready();
    }
  }
}

// Waits for a request's callback to set done, which is taken by reference because it changes
// during the wait. A null operation was not started and gives false immediately.
bool Microphone::Finish(pa_operation* op, const bool& done, Clock::time_point deadline) {
  if (op == nullptr) return false;
  bool ok = Await([&] { return done; }, deadline);
  Locked locked(loop_);
  // After a cancel the callback is never called, so its state on the caller's stack may go.
  if (!ok) pa_operation_cancel(op);
  // Drops the caller's reference on success and timeout alike, so op must not be used after this
  // call.
  pa_operation_unref(op);
  return ok;
}

base::Status Microphone::Connect(Clock::time_point deadline) {
  owner_ = OwnerTag();
  loop_ = pa_threaded_mainloop_new();
  if (loop_ == nullptr) return base::Error("connect: cannot make a main loop");
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Corvane");
  pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "corvane");
  ctx_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "Corvane", props);
  pa_proplist_free(props);
  if (ctx_ == nullptr) return base::Error("connect: cannot make a context");
  // Installed before connecting so that no state change goes unnoticed. Up to the start of the
  // loop's thread nothing else touches the context, which is why these calls take no lock.
  pa_context_set_state_callback(
      ctx_, [](pa_context*, void* self) { static_cast<Microphone*>(self)->Notify(); }, this);
  // No autospawn: a missing server is reported, never started behind the user's back.
  if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return base::Error("connect: " + ServerError(ctx_));
  }
  if (pa_threaded_mainloop_start(loop_) < 0) return base::Error("connect: cannot start a thread");
  pa_context_state_t state = PA_CONTEXT_UNCONNECTED;
  bool settled = Await(
      [&] {
        state = pa_context_get_state(ctx_);
        // A failed or terminated context ends the wait as well, so a refused connection is
        // reported at once and not after the whole limit.
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
      },
      deadline);
  if (!settled) return base::Error("connect: timed out");
  if (state != PA_CONTEXT_READY) {
    Locked locked(loop_);
    return base::Error("connect: " + ServerError(ctx_));
  }
  return base::Ok();
}

// Removes the modules of corvane processes that ended without unloading them. One deadline covers
// the listing and the unloads together.
base::Status Microphone::RemoveLeftovers(Clock::time_point deadline) {
  struct Module {
    uint32_t index;
    bool is_source;
  };
  struct Listing {
    Microphone* self = nullptr;
    std::vector<Module> found;
    bool done = false;
  } listing;
  listing.self = this;
  pa_operation* op;
  {
    Locked locked(loop_);
    op = pa_context_get_module_info_list(
        ctx_,
        [](pa_context*, const pa_module_info* info, int eol, void* data) {
          auto* l = static_cast<Listing*>(data);
          // Nonzero marks the end of the list or an error; either way no further entry comes, and
          // the modules found so far are used.
          if (eol != 0) {
            l->done = true;
            l->self->Notify();
            return;
          }
          if (info == nullptr || info->argument == nullptr || info->name == nullptr) return;
          std::string_view name = info->name;
          // These are the two kinds LoadModules loads; a module of another kind is left alone
          // whatever its arguments say.
          if (name != "module-null-sink" && name != "module-remap-source") return;
          std::string owner = OwnerIn(info->argument);
          if (owner.empty() || OwnerRunning(owner)) return;
          // Only noted here: unloading waits for a reply, and this callback occupies the thread
          // that would deliver it.
          l->found.push_back({info->index, name == "module-remap-source"});
        },
        &listing);
  }
  if (!Finish(op, listing.done, deadline)) return base::Error("list modules: timed out");
  // The sources hang on the sinks' monitors, so they go first.
  std::stable_partition(listing.found.begin(), listing.found.end(),
                        [](const Module& m) { return m.is_source; });
  for (const Module& m : listing.found) Unload(m.index, deadline);
  return base::Ok();
}

// Waits for the reply but ignores whether the server agreed, so one module that cannot be removed
// does not stop the caller's remaining cleanup.
void Microphone::Unload(uint32_t module, Clock::time_point deadline) {
  if (module == PA_INVALID_INDEX) return;
  struct Done {
    Microphone* self = nullptr;
    bool done = false;
  } done;
  done.self = this;
  pa_operation* op;
  {
    Locked locked(loop_);
    op = pa_context_unload_module(
        ctx_, module,
        [](pa_context*, int, void* data) {
          auto* d = static_cast<Done*>(data);
          d->done = true;
          d->self->Notify();
        },
        &done);
  }
  (void)Finish(op, done.done, deadline);
}

namespace {

// Results of the requests below, kept on the requesting method's stack. The callbacks capture
// nothing, so self is their way to Notify; Finish keeps the struct in use until the callback has
// run or been cancelled.
struct ServerInfo {
  Microphone* self = nullptr;
  std::string default_sink, default_source;
  bool done = false;
};

struct Loaded {
  Microphone* self = nullptr;
  uint32_t index = PA_INVALID_INDEX;
  bool done = false;
};

// The device a module made, found by its owner module.
struct Device {
  Microphone* self = nullptr;
  uint32_t module = PA_INVALID_INDEX;
  std::string name, monitor;
  bool done = false;
};

}  // namespace

// Returns the default sink first and the default source second. A name the server does not give is
// empty, which LoadModules treats as nothing to restore.
base::Result<std::pair<std::string, std::string>> Microphone::Defaults(Clock::time_point deadline) {
  ServerInfo info;
  info.self = this;
  pa_operation* op;
  {
    Locked locked(loop_);
    op = pa_context_get_server_info(
        ctx_,
        [](pa_context*, const pa_server_info* i, void* data) {
          auto* d = static_cast<ServerInfo*>(data);
          if (i != nullptr) {
            d->default_sink = i->default_sink_name ? i->default_sink_name : "";
            d->default_source = i->default_source_name ? i->default_source_name : "";
          }
          d->done = true;
          d->self->Notify();
        },
        &info);
  }
  if (!Finish(op, info.done, deadline)) return base::Error("server info: timed out");
  return std::pair{info.default_sink, info.default_source};
}

base::Result<uint32_t> Microphone::Load(const char* module, const std::string& args,
                                        Clock::time_point deadline) {
  Loaded loaded;
  loaded.self = this;
  pa_operation* op;
  {
    Locked locked(loop_);
    op = pa_context_load_module(
        ctx_, module, args.c_str(),
        [](pa_context*, uint32_t index, void* data) {
          auto* d = static_cast<Loaded*>(data);
          d->index = index;
          d->done = true;
          d->self->Notify();
        },
        &loaded);
  }
  std::string what = std::string("load ") + module + ": ";
  if (!Finish(op, loaded.done, deadline)) return base::Error(what + "timed out");
  // The reply came but carries no module, so the server refused to load it; the context's error
  // says why.
  if (loaded.index == PA_INVALID_INDEX) {
    Locked locked(loop_);
    return base::Error(what + ServerError(ctx_));
  }
  return loaded.index;
}

// Looks the device up by the module that owns it and takes the name the server reports, not the
// one requested. The outputs are written on success only; monitor is null when looking for a
// source.
base::Status Microphone::FindDevice(bool source, uint32_t module, std::string& name,
                                    std::string* monitor, Clock::time_point deadline) {
  Device dev;
  dev.self = this;
  dev.module = module;
  pa_operation* op;
  {
    Locked locked(loop_);
    if (source) {
      op = pa_context_get_source_info_list(
          ctx_,
          [](pa_context*, const pa_source_info* i, int eol, void* data) {
            auto* d = static_cast<Device*>(data);
            if (eol != 0) {
              d->done = true;
              d->self->Notify();
            } else if (i != nullptr && i->owner_module == d->module && i->name != nullptr) {
              // Copied into a string, because libpulse's info is valid only during the callback.
              d->name = i->name;
            }
          },
          &dev);
    } else {
      op = pa_context_get_sink_info_list(
          ctx_,
          [](pa_context*, const pa_sink_info* i, int eol, void* data) {
            auto* d = static_cast<Device*>(data);
            if (eol != 0) {
              d->done = true;
              d->self->Notify();
            } else if (i != nullptr && i->owner_module == d->module && i->name != nullptr) {
              d->name = i->name;
              d->monitor = i->monitor_source_name ? i->monitor_source_name : "";
            }
          },
          &dev);
    }
  }
  const char* what = source ? "find source: " : "find sink: ";
  if (!Finish(op, dev.done, deadline)) return base::Error(std::string(what) + "timed out");
  if (dev.name.empty() || (monitor != nullptr && dev.monitor.empty())) {
    return base::Error(std::string(what) + "not made by its module");
  }
  name = dev.name;
  if (monitor != nullptr) *monitor = dev.monitor;
  return base::Ok();
}

// Best effort: neither a refusal nor a timeout is reported, so a default that cannot be restored
// does not make Create fail.
void Microphone::SetDefault(bool source, const std::string& name, Clock::time_point deadline) {
  struct Done {
    Microphone* self = nullptr;
    bool done = false;
  } done;
  done.self = this;
  auto cb = [](pa_context*, int, void* data) {
    auto* d = static_cast<Done*>(data);
    d->done = true;
    d->self->Notify();
  };
  pa_operation* op;
  {
    Locked locked(loop_);
    op = source ? pa_context_set_default_source(ctx_, name.c_str(), cb, &done)
                : pa_context_set_default_sink(ctx_, name.c_str(), cb, &done);
  }
  (void)Finish(op, done.done, deadline);
}

base::Status Microphone::LoadModules(Clock::time_point deadline) {
  // Taken before anything is loaded, since the comparison at the end needs the user's defaults as
  // they were.
  base::Result<std::pair<std::string, std::string>> before = Defaults(deadline);
  if (!before.ok()) return before.error();

  // Goes into the arguments of both modules, where OwnerIn of a later run finds it.
  std::string owner = std::string(kOwnerProperty) + "=" + owner_;
  base::Result<uint32_t> sink = Load("module-null-sink",
                                     std::string("sink_name=") + kMicrophoneSinkName +
                                         " rate=" + std::to_string(kOutputRate) +
                                         " channels=" + std::to_string(kOutputChannels) +
                                         " sink_properties='device.description=\"" +
                                         kMicrophoneDescription + " feed\" " + owner + "'",
                                     deadline);
  if (!sink.ok()) return sink.error();
  // Stored before the next step can fail, so that the destructor unloads the sink even then. The
  // same holds for the source below.
  sink_module_ = *sink;
  std::string monitor;
  if (base::Status st = FindDevice(false, sink_module_, sink_name_, &monitor, deadline); !st.ok()) {
    return st;
  }

  // The sink's monitor is the master, so whatever is played into the sink comes out of this
  // source. That is why the sink must exist and its monitor be known first.
  base::Result<uint32_t> source =
      Load("module-remap-source",
           std::string("source_name=") + kMicrophoneSourceName +
               " master=" + ArgumentText(monitor) + " source_properties='device.description=\"" +
               kMicrophoneDescription + "\" device.icon_name=audio-input-microphone " + owner + "'",
           deadline);
  if (!source.ok()) return source.error();
  source_module_ = *source;
  if (base::Status st = FindDevice(true, source_module_, source_name_, nullptr, deadline);
      !st.ok()) {
    return st;
  }

  // Some servers make a new device the default by themselves; the user's choice stays.
  base::Result<std::pair<std::string, std::string>> after = Defaults(deadline);
  if (!after.ok()) return after.error();
  if (after->first != before->first && !before->first.empty()) {
    SetDefault(false, before->first, deadline);
  }
  if (after->second != before->second && !before->second.empty()) {
    SetDefault(true, before->second, deadline);
  }
  return base::Ok();
}

base::Status Microphone::OpenPlayback(Clock::time_point deadline) {
  const pa_sample_spec spec{PA_SAMPLE_S16LE, kOutputRate, kOutputChannels};
  pa_stream_state_t state = PA_STREAM_UNCONNECTED;
  {
    Locked locked(loop_);
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_MEDIA_NAME, kMicrophoneDescription);
    // Its own key for the server's remembered volume, apart from the speakers' playback.
    pa_proplist_sets(props, "module-stream-restore.id", "corvane-microphone");
    stream_ = pa_stream_new_with_proplist(ctx_, kMicrophoneDescription, &spec, nullptr, props);
    pa_proplist_free(props);
    if (stream_ == nullptr) return base::Error("playback: " + ServerError(ctx_));
    pa_stream_set_state_callback(stream_, &Microphone::StreamNotify, this);
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    // The playing time wanted in the server's buffer, in bytes. At 48000 frames of 4 bytes a
    // second, 20 ms would be 3840. The fields set to -1 are left to the server.
    attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(
        std::chrono::duration_cast<std::chrono::microseconds>(kMicrophoneBuffer).count(), &spec));
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(-1);
    // Never moved: the playback belongs in the microphone's sink and nowhere else.
    auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                       PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_DONT_MOVE);
    // Names the sink explicitly; without a name the server would choose one, and the sender's
    // sound could come out of the speakers.
    if (pa_stream_connect_playback(stream_, sink_name_.c_str(), &attr, flags, nullptr, nullptr) <
        0) {
      return base::Error("playback: " + ServerError(ctx_));
    }
  }
  bool settled = Await(
      [&] {
        state = pa_stream_get_state(stream_);
        return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
      },
      deadline);
  if (!settled) return base::Error("playback: timed out");
  if (state != PA_STREAM_READY) {
    Locked locked(loop_);
    return base::Error("playback: " + ServerError(ctx_));
  }
  // A null sink without clients renders seconds ahead, and the playback's first sound would wait
  // behind that. Suspending and resuming the sink restarts its clock at the playback's latency.
  for (int suspend : {1, 0}) {
    struct Done {
      Microphone* self = nullptr;
      bool done = false;
    } done;
    done.self = this;
    pa_operation* op;
    {
      Locked locked(loop_);
      op = pa_context_suspend_sink_by_name(
          ctx_, sink_name_.c_str(), suspend,
          [](pa_context*, int, void* data) {
            auto* d = static_cast<Done*>(data);
            d->done = true;
            d->self->Notify();
          },
          &done);
    }
    // Waiting inside the loop makes sure the suspend has been answered before the resume is sent.
    // Only a missing reply is an error, not a refusal.
    if (!Finish(op, done.done, deadline)) return base::Error("resume sink: timed out");
  }
  return base::Ok();
}

void Microphone::StreamNotify(pa_stream*, void* self) { static_cast<Microphone*>(self)->Notify(); }

Microphone::~Microphone() {
  // Without a loop Connect stopped at its first step, and there is nothing to release.
  if (loop_ == nullptr) return;
  bool connected = false;
  if (ctx_ != nullptr) {
    Locked locked(loop_);
    if (stream_ != nullptr) {
      // The callback goes first, so that disconnecting does not call back into an object being
      // destroyed.
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      stream_ = nullptr;
    }
    // Modules can be unloaded only over a working connection; on a dead one the requests could not
    // succeed.
    connected = pa_context_get_state(ctx_) == PA_CONTEXT_READY;
  }
  if (connected) {
    // One limit for both: a server that hangs must not hold the program's exit long.
    auto deadline = Clock::now() + kUnloadLimit;
    Unload(source_module_, deadline);
    Unload(sink_module_, deadline);
  }
  if (ctx_ != nullptr) {
    Locked locked(loop_);
    pa_context_set_state_callback(ctx_, nullptr, nullptr);
    pa_context_disconnect(ctx_);
  }
  // Called with the lock released, because it waits for the loop's thread to end. After that no
  // callback can run, and the context and loop are freed without locking.
  pa_threaded_mainloop_stop(loop_);
  if (ctx_ != nullptr) pa_context_unref(ctx_);
  pa_threaded_mainloop_free(loop_);
}

void Microphone::SetEnabled(bool on) {
  // Cleared before the flush: the other way round, a block written between the two steps would
  // stay queued and still be heard.
  enabled_ = on;
  if (on) return;
  Locked locked(loop_);
  if (stream_ == nullptr || pa_stream_get_state(stream_) != PA_STREAM_READY) return;
  // Discards what the server has not played yet, so the microphone falls silent at once. The reply
  // is not waited for.
  if (pa_operation* op = pa_stream_flush(stream_, nullptr, nullptr)) pa_operation_unref(op);
}

void Microphone::SetSenderName(std::string_view name) {
  std::string title = kMicrophoneDescription;
  if (!name.empty()) {
    // Quoted the way log lines are, without the outer quotes: the name is the sender's text.
    std::string quoted = base::Quote(name.substr(0, kMaxShownName));
    // Drops the first and last character, the outer quotes: a quoted Ann is 5 characters long, and
    // the 3 from position 1 remain.
    title += ": " + quoted.substr(1, quoted.size() - 2);
  }
  Locked locked(loop_);
  if (stream_ == nullptr || pa_stream_get_state(stream_) != PA_STREAM_READY) return;
  if (pa_operation* op = pa_stream_set_name(stream_, title.c_str(), nullptr, nullptr)) {
    pa_operation_unref(op);
  }
}

// Fails only when the block cannot be converted. Trouble with the sound server is logged and
// reported as success, and the audio is dropped.
base::Status Microphone::WriteFrame(const media::AudioFrame& frame) {
  if (!enabled_ || frame.sample_rate <= 0 || frame.speakers <= 0) return base::Ok();
  // Guards the converter, whose resampler carries state between blocks. It is taken before the
  // mainloop's lock, and other code needing both must keep that order. Converting outside the
  // mainloop's lock leaves the loop's thread free meanwhile.
  base::MutexLock lock(&write_mu_);
  base::Result<Pcm> pcm = converter_.Convert(frame);
  if (!pcm.ok()) return pcm.error();
  if (pcm->cut_ms > 0) log_.Log("audio: microphone: block longer than 500 ms cut short");
  std::span<const uint8_t> bytes = pcm->bytes();
  if (bytes.empty()) return base::Ok();

  Locked locked(loop_);
  if (stream_ == nullptr || pa_stream_get_state(stream_) != PA_STREAM_READY) {
    log_.Log("audio: microphone: the sound server has closed the playback");
    return base::Ok();
  }
  // What the server still holds for this playback: the written position less the position
  // being played, which libpulse interpolates between the server's timing updates.
  int64_t held = 0;
  pa_usec_t played = 0;
  // If there is no usable timing yet, held stays 0 and the block gets the full allowance.
  if (const pa_timing_info* t = pa_stream_get_timing_info(stream_);
      t != nullptr && !t->write_index_corrupt && pa_stream_get_time(stream_, &played) == 0) {
    // Playing time becomes bytes at 192000 a second: with 384000 written and 1500000 microseconds
    // played, 384000 - 288000 = 96000 are held, half a second. The interpolated time can run past
    // what was written, hence the floor of 0.
    held = std::max<int64_t>(
        0, t->write_index - static_cast<int64_t>(played) * kOutputBytesPerSecond / 1'000'000);
  }
  const int64_t max_held = kOutputBytesPerSecond * kMaxLag.count() / 1000;
  // Rounded down to whole 4-byte frames, since a partial one would shift the channels of
  // everything after it: 4098 free bytes give 4096. Testing for a full buffer first keeps the
  // difference from going negative and wrapping as size_t.
  size_t room = held >= max_held
                    ? 0
                    : static_cast<size_t>(max_held - held) / kOutputFrameBytes * kOutputFrameBytes;
  if (room < bytes.size()) {
    log_.Log("audio: microphone: the sound server is behind; dropping audio");
    // Keeps the start of the block, which continues what is already queued, and drops its end.
    bytes = bytes.first(room);
    if (bytes.empty()) return base::Ok();
  }
  // With no free callback given, libpulse copies the bytes, so the converted buffer or the
  // borrowed frame may go once this returns.
  if (pa_stream_write(stream_, bytes.data(), bytes.size(), nullptr, 0, PA_SEEK_RELATIVE) < 0) {
    log_.Log("audio: microphone: write: " + ServerError(ctx_));
  }
  return base::Ok();
}

}  // namespace corvane::audio
