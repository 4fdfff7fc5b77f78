/*
 * Talks to a PulseAudio server over one connection, driven by the library's own loop thread, and
 * turns its asynchronous calls into calls that wait with a deadline and a stop token. A request is
 * sent under the loop lock (Locked), its callback fills an answer on the caller's stack and calls
 * Wake, and Finish waits through Await until the answer is in, the connection is lost, or time or
 * patience runs out. Two locks are used: the loop lock guards the library's objects, wake_mu_ only
 * the counters that waiters sleep on. A PulsePlayback borrows its client, which must outlive it.
 */
#include "audio/pulse_client.h"

#include <pulse/pulseaudio.h>

#include <utility>

namespace corvane::audio {

namespace {

// The error code tells a timeout, a cancel and a lost connection apart; the text only names the
// step, so "connect" gives "connect: timed out".
base::Error TimedOut(std::string_view what) {
  return base::Error(base::ErrorCode::kTimedOut, std::string(what) + ": timed out");
}

base::Error Canceled(std::string_view what) {
  return base::Error(base::ErrorCode::kCanceled, std::string(what) + ": canceled");
}

base::Error Lost(std::string_view what) {
  return base::Error(base::ErrorCode::kClosed, std::string(what) + ": connection lost");
}

// The library passes null for a name that is absent, and a std::string must not be built from
// null.
std::string Text(const char* s) { return s != nullptr ? s : ""; }

}  // namespace

// Holds the loop lock for its scope. Callbacks run on the loop thread with this lock held, so
// while a Locked lives on another thread no callback runs.
PulseClient::Locked::Locked(PulseClient* client) : loop_(client->loop_) {
  pa_threaded_mainloop_lock(loop_);
}

PulseClient::Locked::~Locked() { pa_threaded_mainloop_unlock(loop_); }

PulseClient::PulseClient(PulseClientOptions options) : options_(std::move(options)) {}

// Returns a client only once the connection is ready and, if events were asked for, the
// subscription is confirmed. Both steps share the one deadline, so time spent connecting is taken
// from the subscription. On failure the unique_ptr tears down whatever Start had already made.
base::Result<std::unique_ptr<PulseClient>> PulseClient::Connect(PulseClientOptions options,
                                                                PulseClock::time_point deadline,
                                                                std::stop_token stop) {
  std::unique_ptr<PulseClient> client(new PulseClient(std::move(options)));
  if (base::Status st = client->Start(deadline, stop); !st.ok()) return st.error();
  if (client->options_.events) {
    if (base::Status st = client->Subscribe(deadline, stop); !st.ok()) return st.error();
  }
  return client;
}

// Until the loop's thread is started, nothing else touches the context, so the set-up runs without
// the loop lock; after that, each access takes it.
base::Status PulseClient::Start(PulseClock::time_point deadline, std::stop_token stop) {
  loop_ = pa_threaded_mainloop_new();
  if (loop_ == nullptr) return base::Error("connect: cannot make a main loop");
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, options_.name.c_str());
  pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "corvane");
  ctx_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), options_.name.c_str(),
                                      props);
  pa_proplist_free(props);
  if (ctx_ == nullptr) return base::Error("connect: cannot make a context");
  // Set before connecting, so that no state change goes by without waking the wait below.
  pa_context_set_state_callback(ctx_, &PulseClient::OnState, this);
  // The null server name means the user's default server. NOAUTOSPAWN makes a missing server an
  // error instead of starting one.
  if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return base::Error("connect: " + LastError());
  }
  if (pa_threaded_mainloop_start(loop_) < 0) return base::Error("connect: cannot start a thread");
  pa_context_state_t state = PA_CONTEXT_UNCONNECTED;
  bool settled = Await(
      [&] {
        // A failed or terminated context also ends the wait, so a refused connection is reported
        // at once and not at the deadline.
        state = pa_context_get_state(ctx_);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
      },
      deadline, stop);
  if (!settled) return stop.stop_requested() ? Canceled("connect") : TimedOut("connect");
  if (state != PA_CONTEXT_READY) {
    Locked locked(this);
    return base::Error("connect: " + LastError());
  }
  return base::Ok();
}

base::Status PulseClient::Subscribe(PulseClock::time_point deadline, std::stop_token stop) {
  {
    // The callback goes in before the request is sent, so the first event after the server agrees
    // already finds it.
    Locked locked(this);
    pa_context_set_subscribe_callback(ctx_, &PulseClient::OnEvent, this);
  }
  return Simple("subscribe", deadline, stop, [&](auto cb, void* data) {
    auto mask = static_cast<pa_subscription_mask_t>(
        PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER);
    return pa_context_subscribe(ctx_, mask, cb, data);
  });
}

PulseClient::~PulseClient() {
  // Start may have failed at any step, so each object is released only if it was made.
  if (loop_ == nullptr) return;
  if (ctx_ != nullptr) {
    Locked locked(this);
    // Cleared before disconnecting, since the disconnect itself changes the state and would
    // otherwise report a deliberate close through on_lost.
    pa_context_set_subscribe_callback(ctx_, nullptr, nullptr);
    pa_context_set_state_callback(ctx_, nullptr, nullptr);
    pa_context_disconnect(ctx_);
  }
  // Called without the loop lock: it joins the loop's thread, which needs that lock to finish.
  // Once it has returned no callback can run, so the rest needs no lock.
  pa_threaded_mainloop_stop(loop_);
  if (ctx_ != nullptr) pa_context_unref(ctx_);
  pa_threaded_mainloop_free(loop_);
}

// Runs on the loop thread with the loop lock held, so on_lost must not wait for an answer from
// this client: the answer could only arrive on this same thread.
void PulseClient::OnState(pa_context* ctx, void* self) {
  auto* c = static_cast<PulseClient*>(self);
  pa_context_state_t state = pa_context_get_state(ctx);
  if (state == PA_CONTEXT_READY) {
    // on_lost is only for a connection that had been ready; a failure while connecting is returned
    // by Start. Clearing the flag below keeps a loss from being reported twice.
    c->was_ready_ = true;
  } else if (!PA_CONTEXT_IS_GOOD(state) && c->was_ready_) {
    c->was_ready_ = false;
    if (c->options_.on_lost) c->options_.on_lost();
  }
  c->CountEvent();
}

// Runs on the loop thread like OnState, with the same limit on what on_event may do. The event is
// counted after on_event has returned, so a waiter that sees the new count also sees what on_event
// did.
void PulseClient::OnEvent(pa_context*, pa_subscription_event_type_t event, uint32_t index,
                          void* self) {
  auto* c = static_cast<PulseClient*>(self);
  if (c->options_.on_event) c->options_.on_event(event, index);
  c->CountEvent();
}

// Raises both counters: wakes_ for those in Await, events_ for those in AwaitEvent. Wake raises
// wakes_ alone, so the answer to a request does not pass for an event.
void PulseClient::CountEvent() {
  {
    base::MutexLock lock(&wake_mu_);
    ++wakes_;
    ++events_;
  }
  wake_.notify_all();
}

bool PulseClient::Connected() {
  Locked locked(this);
  return pa_context_get_state(ctx_) == PA_CONTEXT_READY;
}

// Gives the context's most recent error, which a later call may replace. Callers hold the loop
// lock once the loop's thread is running.
std::string PulseClient::LastError() const { return pa_strerror(pa_context_errno(ctx_)); }

void PulseClient::Wake() {
  {
    base::MutexLock lock(&wake_mu_);
    ++wakes_;
  }
  wake_.notify_all();
}

uint64_t PulseClient::Events() {
  base::MutexLock lock(&wake_mu_);
  return events_;
}

// The caller takes `seen` from Events() before looking at the state it cares about; an event that
// comes in between then ends the wait at once. With seen = 4, a Wake leaves events_ at 4 and the
// loop sleeps on, while a server event makes it 5 and the result true.
bool PulseClient::AwaitEvent(uint64_t seen, PulseClock::time_point deadline, std::stop_token stop) {
  // Must be made before wake_mu_ is taken: if stop was already requested, Wake runs right here in
  // the constructor and locks wake_mu_ itself. Being destroyed after the lock is released, it can
  // also wait for a Wake still running on another thread.
  std::stop_callback wake_on_stop(stop, [this] { Wake(); });
  base::MutexLock lock(&wake_mu_);
  while (events_ == seen && !stop.stop_requested()) {
    if (wake_.wait_until(wake_mu_, deadline) == std::cv_status::timeout) break;
  }
  return events_ != seen && !stop.stop_requested();
}

// True when the count has moved past `seen`; false on timeout or stop. A stop wins even though its
// own Wake has moved the count.
bool PulseClient::WaitForWake(uint64_t seen, PulseClock::time_point deadline,
                              const std::stop_token& stop) {
  base::MutexLock lock(&wake_mu_);
  while (wakes_ == seen && !stop.stop_requested()) {
    if (wake_.wait_until(wake_mu_, deadline) == std::cv_status::timeout) break;
  }
  return wakes_ != seen && !stop.stop_requested();
}

// Calls ready under the loop lock, again after each wake, so ready may read the context and
// whatever callbacks write. It is checked at least once, even if the deadline has passed or stop
// was requested.
bool PulseClient::Await(const std::function<bool()>& ready, PulseClock::time_point deadline,
                        std::stop_token stop) {
  std::stop_callback wake_on_stop(stop, [this] { Wake(); });
  for (;;) {
    // Read before ready is checked, never after. Say it is 7 and ready says no: a callback then
    // makes it 8, and the wait for "not 7" returns at once. Read after the check it would be 8,
    // and that wake would be missed.
    uint64_t seen;
    {
      base::MutexLock lock(&wake_mu_);
      seen = wakes_;
    }
    {
      Locked locked(this);
      if (ready()) return true;
    }
    // A callback between the check and this wait has already moved the count on.
    if (!WaitForWake(seen, deadline, stop)) {
      if (stop.stop_requested()) return false;
      Locked locked(this);
      // One last look at the deadline, for a condition that came true without a wake.
      return ready();
    }
  }
}

// Waits for a request's answer and releases op in each case. `done` must be the flag that the
// request's callback sets under the loop lock. Cancelling drops only the callback: the server may
// still carry out a request that was reported as timed out or canceled.
base::Status PulseClient::Finish(pa_operation* op, const bool& done, std::string_view what,
                                 PulseClock::time_point deadline, const std::stop_token& stop) {
  // A null operation means the request was never sent, so there is no callback to wait for.
  if (op == nullptr) {
    Locked locked(this);
    return base::Error(std::string(what) + ": " + LastError());
  }
  bool lost = false;
  bool ok = Await(
      [&] {
        lost = pa_context_get_state(ctx_) != PA_CONTEXT_READY;
        return done || lost;
      },
      deadline, stop);
  // The lock was free since Await returned, so the answer may have arrived meanwhile. `done` is
  // therefore read again under it and comes first: an answer that is in counts, even after a loss,
  // a stop or the deadline.
  Locked locked(this);
  // After a cancel the callback is never called, so the state it writes, which lives on the
  // caller's stack, may go.
  if (!done) pa_operation_cancel(op);
  pa_operation_unref(op);
  if (done) return base::Ok();
  if (lost) return Lost(what);
  if (!ok && stop.stop_requested()) return Canceled(what);
  return TimedOut(what);
}

namespace {

// The state a request's callback fills, on the caller's stack.
template <typename T>
struct Answer {
  // Lets the callback, which gets only a plain data pointer, wake the waiting client.
  PulseClient* client = nullptr;
  T value{};
  bool done = false;
  bool failed = false;
};

}  // namespace

// Sends a request whose answer is only success or failure. `send` is called once, under the loop
// lock and before this returns, so it may capture its caller's locals by reference.
base::Status PulseClient::Simple(
    std::string_view what, PulseClock::time_point deadline, const std::stop_token& stop,
    const std::function<pa_operation*(void (*)(pa_context*, int, void*), void*)>& send) {
  Answer<int> answer;
  answer.client = this;
  pa_operation* op;
  {
    Locked locked(this);
    op = send(
        [](pa_context*, int success, void* data) {
          auto* a = static_cast<Answer<int>*>(data);
          a->failed = success == 0;
          a->done = true;
          a->client->Wake();
        },
        &answer);
  }
  // Two kinds of failure are kept apart: here no answer came, below the server answered and
  // refused.
  if (base::Status st = Finish(op, answer.done, what, deadline, stop); !st.ok()) return st;
  if (answer.failed) {
    Locked locked(this);
    return base::Error(std::string(what) + ": " + LastError());
  }
  return base::Ok();
}

base::Result<PulseServerInfo> PulseClient::ServerInfo(PulseClock::time_point deadline,
                                                      std::stop_token stop) {
  Answer<PulseServerInfo> answer;
  answer.client = this;
  pa_operation* op;
  {
    Locked locked(this);
    op = pa_context_get_server_info(
        ctx_,
        [](pa_context*, const pa_server_info* i, void* data) {
          auto* a = static_cast<Answer<PulseServerInfo>*>(data);
          if (i != nullptr) {
            a->value.name = Text(i->server_name);
            a->value.version = Text(i->server_version);
            a->value.default_sink = Text(i->default_sink_name);
            a->value.default_source = Text(i->default_source_name);
          }
          a->done = true;
          a->client->Wake();
        },
        &answer);
  }
  if (base::Status st = Finish(op, answer.done, "server info", deadline, stop); !st.ok()) {
    return st.error();
  }
  return std::move(answer.value);
}

base::Result<std::vector<PulseModule>> PulseClient::Modules(PulseClock::time_point deadline,
                                                            std::stop_token stop) {
  Answer<std::vector<PulseModule>> answer;
  answer.client = this;
  pa_operation* op;
  {
    Locked locked(this);
    op = pa_context_get_module_info_list(
        ctx_,
        [](pa_context*, const pa_module_info* i, int eol, void* data) {
          auto* a = static_cast<Answer<std::vector<PulseModule>>*>(data);
          // Called once for each module and then a last time with eol set and no entry; only that
          // last call completes the answer, so the list is not read while it is still growing.
          if (eol != 0) {
            a->done = true;
            a->client->Wake();
          } else if (i != nullptr) {
            a->value.push_back({i->index, Text(i->name), Text(i->argument)});
          }
        },
        &answer);
  }
  if (base::Status st = Finish(op, answer.done, "list modules", deadline, stop); !st.ok()) {
    return st.error();
  }
  return std::move(answer.value);
}

// Info selects both the request and the matching callback type; `sinks` only words the error and
// must agree with it.
template <typename Info>
base::Result<std::vector<PulseDevice>> PulseClient::Devices(bool sinks,
                                                            PulseClock::time_point deadline,
                                                            const std::stop_token& stop) {
  using A = Answer<std::vector<PulseDevice>>;
  A answer;
  answer.client = this;
  auto cb = [](pa_context*, const Info* i, int eol, void* data) {
    auto* a = static_cast<A*>(data);
    if (eol != 0) {
      a->done = true;
      a->client->Wake();
      return;
    }
    if (i == nullptr) return;
    PulseDevice d;
    d.index = i->index;
    d.owner_module = i->owner_module;
    d.name = Text(i->name);
    d.description = Text(i->description);
    if constexpr (std::is_same_v<Info, pa_sink_info>) {
      d.monitor = Text(i->monitor_source_name);
    } else {
      // A source that is no sink's monitor has null here, which becomes an empty string.
      d.monitor = Text(i->monitor_of_sink_name);
    }
    a->value.push_back(std::move(d));
  };
  pa_operation* op;
  {
    Locked locked(this);
    if constexpr (std::is_same_v<Info, pa_sink_info>) {
      op = pa_context_get_sink_info_list(ctx_, cb, &answer);
    } else {
      op = pa_context_get_source_info_list(ctx_, cb, &answer);
    }
  }
  if (base::Status st =
          Finish(op, answer.done, sinks ? "list sinks" : "list sources", deadline, stop);
      !st.ok()) {
    return st.error();
  }
  return std::move(answer.value);
}

base::Result<std::vector<PulseDevice>> PulseClient::Sinks(PulseClock::time_point deadline,
                                                          std::stop_token stop) {
  return Devices<pa_sink_info>(true, deadline, stop);
}

base::Result<std::vector<PulseDevice>> PulseClient::Sources(PulseClock::time_point deadline,
                                                            std::stop_token stop) {
  return Devices<pa_source_info>(false, deadline, stop);
}

// The index returned is the one UnloadModule takes.
base::Result<uint32_t> PulseClient::LoadModule(std::string_view name, std::string_view argument,
                                               PulseClock::time_point deadline,
                                               std::stop_token stop) {
  Answer<uint32_t> answer;
  answer.client = this;
  answer.value = PA_INVALID_INDEX;
  // The library needs null-terminated strings, which a string_view does not promise.
  std::string module(name), args(argument);
  pa_operation* op;
  {
    Locked locked(this);
    op = pa_context_load_module(
        ctx_, module.c_str(), args.c_str(),
        [](pa_context*, uint32_t index, void* data) {
          auto* a = static_cast<Answer<uint32_t>*>(data);
          a->value = index;
          a->done = true;
          a->client->Wake();
        },
        &answer);
  }
  std::string what = "load " + module;
  if (base::Status st = Finish(op, answer.done, what, deadline, stop); !st.ok()) {
    return st.error();
  }
  // A refused load still calls back, with the invalid index in place of a module's.
  if (answer.value == PA_INVALID_INDEX) {
    Locked locked(this);
    return base::Error(what + ": " + LastError());
  }
  return answer.value;
}

base::Status PulseClient::UnloadModule(uint32_t index, PulseClock::time_point deadline,
                                       std::stop_token stop) {
  return Simple("unload module", deadline, stop, [&](auto cb, void* data) {
    return pa_context_unload_module(ctx_, index, cb, data);
  });
}

base::Status PulseClient::SetDefaultSink(const std::string& name, PulseClock::time_point deadline,
                                         std::stop_token stop) {
  return Simple("set default sink", deadline, stop, [&](auto cb, void* data) {
    return pa_context_set_default_sink(ctx_, name.c_str(), cb, data);
  });
}

base::Status PulseClient::SetDefaultSource(const std::string& name, PulseClock::time_point deadline,
                                           std::stop_token stop) {
  return Simple("set default source", deadline, stop, [&](auto cb, void* data) {
    return pa_context_set_default_source(ctx_, name.c_str(), cb, data);
  });
}

// Returns a stream only once the server has accepted it. From its creation on, p owns the stream,
// so each failure below disconnects and releases it.
base::Result<std::unique_ptr<PulsePlayback>> PulsePlayback::Open(
    PulseClient* client, const PulsePlaybackOptions& options, PulseClock::time_point deadline,
    std::stop_token stop) {
  // At 48000 Hz and two channels, two bytes a sample make 192000 bytes per second, the factor
  // HeldBytes uses.
  const pa_sample_spec spec{PA_SAMPLE_S16LE, static_cast<uint32_t>(options.rate),
                            static_cast<uint8_t>(options.channels)};
  std::unique_ptr<PulsePlayback> p(
      new PulsePlayback(client, static_cast<int64_t>(pa_bytes_per_second(&spec))));
  {
    PulseClient::Locked locked(client);
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_MEDIA_NAME, options.name.c_str());
    // The key under which the server's stream-restore module remembers this stream's volume and
    // device.
    if (!options.restore_id.empty()) {
      pa_proplist_sets(props, "module-stream-restore.id", options.restore_id.c_str());
    }
    p->stream_ =
        pa_stream_new_with_proplist(client->context(), options.name.c_str(), &spec, nullptr, props);
    pa_proplist_free(props);
    if (p->stream_ == nullptr) return base::Error("playback: " + client->LastError());
    // Uses Wake and not CountEvent: it rechecks the wait below without looking like a server event
    // to AwaitEvent.
    pa_stream_set_state_callback(
        p->stream_, [](pa_stream*, void* c) { static_cast<PulseClient*>(c)->Wake(); }, client);
    pa_buffer_attr attr;
    // The value -1 leaves a limit to the server; only the target length is chosen here.
    attr.maxlength = static_cast<uint32_t>(-1);
    // The wanted buffer in bytes: 20 ms at 192000 bytes per second is 3840.
    attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(
        std::chrono::duration_cast<std::chrono::microseconds>(options.buffer).count(), &spec));
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(-1);
    // ADJUST_LATENCY makes the target cover the device's own buffer too, and the timing flags let
    // HeldBytes get an estimate without asking the server each time.
    int flags =
        PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE;
    if (options.dont_move) flags |= PA_STREAM_DONT_MOVE;
    // With no sink named, the null lets the server choose the device.
    if (pa_stream_connect_playback(p->stream_,
                                   options.sink.empty() ? nullptr : options.sink.c_str(), &attr,
                                   static_cast<pa_stream_flags_t>(flags), nullptr, nullptr) < 0) {
      return base::Error("playback: " + client->LastError());
    }
  }
  pa_stream_state_t state = PA_STREAM_UNCONNECTED;
  bool settled = client->Await(
      [&] {
        // The connection is checked as well, so that losing it ends the wait.
        state = pa_stream_get_state(p->stream_);
        return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state) ||
               pa_context_get_state(client->context()) != PA_CONTEXT_READY;
      },
      deadline, stop);
  if (!settled) {
    return stop.stop_requested() ? Canceled("playback") : TimedOut("playback");
  }
  if (state != PA_STREAM_READY) {
    PulseClient::Locked locked(client);
    return base::Error("playback: " + client->LastError());
  }
  return p;
}

PulsePlayback::~PulsePlayback() {
  if (stream_ == nullptr) return;
  PulseClient::Locked locked(client_);
  // Cleared first, so that the disconnect does not call back into the client.
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
}

bool PulsePlayback::Ready() {
  PulseClient::Locked locked(client_);
  return pa_stream_get_state(stream_) == PA_STREAM_READY;
}

// How many written bytes are still to be heard, from the latency the library estimates: 20000
// microseconds at 192000 bytes per second is 3840.
int64_t PulsePlayback::HeldBytes() {
  PulseClient::Locked locked(client_);
  pa_usec_t latency = 0;
  int negative = 0;
  if (pa_stream_get_latency(stream_, &latency, &negative) != 0) {
    // No timing from the server yet (its first update may take a second): as far as is known,
    // nothing written has been played.
    return unconfirmed_;
  }
  if (negative != 0) return 0;
  return static_cast<int64_t>(latency) * bytes_per_second_ / 1'000'000;
}

// Only queues the bytes and does not wait for playback. With no free callback given, the library
// copies them, so the caller may reuse its memory at once.
base::Status PulsePlayback::Write(std::span<const uint8_t> bytes) {
  PulseClient::Locked locked(client_);
  if (pa_stream_write(stream_, bytes.data(), bytes.size(), nullptr, 0, PA_SEEK_RELATIVE) < 0) {
    return base::Error("write: " + client_->LastError());
  }
  unconfirmed_ += static_cast<int64_t>(bytes.size());
  return base::Ok();
}

void PulsePlayback::Flush() {
  PulseClient::Locked locked(client_);
  if (pa_stream_get_state(stream_) != PA_STREAM_READY) return;
  // Nobody waits for the flush: releasing the operation does not cancel it.
  if (pa_operation* op = pa_stream_flush(stream_, nullptr, nullptr)) pa_operation_unref(op);
  // The flushed bytes will not be played, so they no longer count as held.
  unconfirmed_ = 0;
}

void PulsePlayback::SetName(const std::string& name) {
  PulseClient::Locked locked(client_);
  if (pa_stream_get_state(stream_) != PA_STREAM_READY) return;
  if (pa_operation* op = pa_stream_set_name(stream_, name.c_str(), nullptr, nullptr)) {
    pa_operation_unref(op);
  }
}

// The device the stream is really on, which the server may have chosen or changed.
std::string PulsePlayback::SinkName() {
  PulseClient::Locked locked(client_);
  return Text(pa_stream_get_device_name(stream_));
}

}  // namespace corvane::audio
