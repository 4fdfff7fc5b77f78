// One connection to the user's sound server (PulseAudio, or PipeWire's PulseAudio service,
// pipewire-pulse) through libpulse. A PulseClient owns libpulse's threaded main loop, the context
// and every request it sends: each request waits for the server's answer until a deadline or a
// stop request, whichever comes first, and is cancelled then, so that no answer arrives after
// its caller has gone. The server's events (a sink or source added or removed, the defaults
// changed) and the end of the connection (the server quit or was killed) wake every waiter and
// call the handlers given at Connect on the loop's thread.
//
// A PulsePlayback is one playback stream on a client, written to without waiting: what the
// server has not yet played is what the writer measures its lag by.
//
// Thread safety: requests may come from any thread, one or several at a time; none may come from
// the handlers (they run on the loop's thread, which the answer needs). Raw libpulse calls made
// with Locked held may be added by a user of context(); their callbacks should call Wake.
#pragma once

#include <pulse/def.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;
struct pa_operation;

namespace corvane::audio {

using PulseClock = std::chrono::steady_clock;

struct PulseServerInfo {
  std::string name;     // "pulseaudio", or "PulseAudio (on PipeWire 0.3.65)"
  std::string version;  // of the protocol the server speaks as, e.g. "15.0.0"
  std::string default_sink, default_source;
  bool PipeWire() const { return name.find("PipeWire") != std::string::npos; }
};

struct PulseModule {
  uint32_t index = 0;
  std::string name, argument;
};

// A sink or a source as the server lists it.
struct PulseDevice {
  uint32_t index = 0;
  uint32_t owner_module = 0;  // PA_INVALID_INDEX when no module made it
  std::string name, description;
  std::string monitor;  // a sink's monitor source; for a source, the sink it monitors, if any
};

struct PulseClientOptions {
  std::string name = "Corvane";  // the application name mixers show
  // Called on the loop's thread for every event on sinks, sources and the server (what changed,
  // and the index of the object), from the subscription on, which Connect makes.
  std::function<void(pa_subscription_event_type_t event, uint32_t index)> on_event;
  // Called once on the loop's thread when a connection that was made ends: the server quit or
  // was killed. Every request fails from then on; make a new client.
  std::function<void()> on_lost;
  // Whether to subscribe to the server's events (one round trip more at Connect). Without it
  // on_event is never called and Events counts only the connection's state changes.
  bool events = true;
};

class PulseClient {
 public:
  // Connects without starting a server (a missing one is reported, never spawned behind the
  // user's back). Fails with "connect: <the server's reason>", "connect: timed out" (kTimedOut)
  // or kCanceled.
  static base::Result<std::unique_ptr<PulseClient>> Connect(PulseClientOptions options,
                                                            PulseClock::time_point deadline,
                                                            std::stop_token stop = {});
  // Disconnects. Playbacks made on this client must be gone first.
  ~PulseClient();
  PulseClient(const PulseClient&) = delete;
  PulseClient& operator=(const PulseClient&) = delete;

  // False once the connection has ended.
  bool Connected();

  // Requests. Each fails with "<what>: timed out" (kTimedOut), kCanceled on a stop request,
  // "<what>: connection lost" (kClosed), or "<what>: <the server's reason>".
  base::Result<PulseServerInfo> ServerInfo(PulseClock::time_point deadline,
                                           std::stop_token stop = {});
  base::Result<std::vector<PulseModule>> Modules(PulseClock::time_point deadline,
                                                 std::stop_token stop = {});
  base::Result<std::vector<PulseDevice>> Sinks(PulseClock::time_point deadline,
                                               std::stop_token stop = {});
  base::Result<std::vector<PulseDevice>> Sources(PulseClock::time_point deadline,
                                                 std::stop_token stop = {});
  // The new module's index. Note that pipewire-pulse answers before the module's devices are
  // listed: wait for them with AwaitEvent.
  base::Result<uint32_t> LoadModule(std::string_view name, std::string_view argument,
                                    PulseClock::time_point deadline, std::stop_token stop = {});
  base::Status UnloadModule(uint32_t index, PulseClock::time_point deadline,
                            std::stop_token stop = {});
  base::Status SetDefaultSink(const std::string& name, PulseClock::time_point deadline,
                              std::stop_token stop = {});
  base::Status SetDefaultSource(const std::string& name, PulseClock::time_point deadline,
                                std::stop_token stop = {});

  // The number of server events and connection state changes seen so far (answers to requests
  // do not count); AwaitEvent waits for it to move past a value read before the request whose
  // effect is awaited, so that a wait for a device to be listed lists again only after a change.
  uint64_t Events() EXCLUDES(wake_mu_);
  // Until an event after `seen` (true), or the deadline, a stop request or the end of the
  // connection (false).
  bool AwaitEvent(uint64_t seen, PulseClock::time_point deadline, std::stop_token stop = {})
      EXCLUDES(wake_mu_);

  // For raw libpulse calls: holds the loop's lock, as every call outside its callbacks needs.
  class Locked {
   public:
    explicit Locked(PulseClient* client);
    ~Locked();
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };
  pa_context* context() const { return ctx_; }  // with Locked held
  // Wakes every waiter; for the callbacks of raw libpulse calls.
  void Wake() EXCLUDES(wake_mu_);
  // Waits until `ready()`, called with the loop locked, holds after an event or a Wake; false
  // on the deadline or a stop request.
  bool Await(const std::function<bool()>& ready, PulseClock::time_point deadline,
             std::stop_token stop = {});
  // The server's text for the context's last error; with Locked held.
  std::string LastError() const;

 private:
  explicit PulseClient(PulseClientOptions options);
  base::Status Start(PulseClock::time_point deadline, std::stop_token stop);
  base::Status Subscribe(PulseClock::time_point deadline, std::stop_token stop);
  // Waits for `op`, which sets `done` from its callback; cancels it when it does not come.
  base::Status Finish(pa_operation* op, const bool& done, std::string_view what,
                      PulseClock::time_point deadline, const std::stop_token& stop);
  base::Status Simple(
      std::string_view what, PulseClock::time_point deadline, const std::stop_token& stop,
      const std::function<pa_operation*(void (*)(pa_context*, int, void*), void*)>& send);
  template <typename Info>
  base::Result<std::vector<PulseDevice>> Devices(bool sinks, PulseClock::time_point deadline,
                                                 const std::stop_token& stop);
  static void OnState(pa_context* ctx, void* self);
  static void OnEvent(pa_context* ctx, pa_subscription_event_type_t event, uint32_t index,
                      void* self);
  void CountEvent() EXCLUDES(wake_mu_);
  // Until a wake after `seen` (true), or the deadline or a stop request (false).
  bool WaitForWake(uint64_t seen, PulseClock::time_point deadline, const std::stop_token& stop)
      EXCLUDES(wake_mu_);

  PulseClientOptions options_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  bool was_ready_ = false;  // on the loop's thread: a connection that ends is reported once

  base::Mutex wake_mu_;
  base::CondVar wake_;
  uint64_t wakes_ GUARDED_BY(wake_mu_) = 0;   // every wake: answers, events, stop requests
  uint64_t events_ GUARDED_BY(wake_mu_) = 0;  // server events and state changes only
};

struct PulsePlaybackOptions {
  std::string name;  // the stream's name (its media.name), as mixers show it
  std::string sink;  // the sink to play into; empty for the default sink
  // The key under which the server remembers the stream's volume (module-stream-restore.id).
  std::string restore_id;
  int rate = 48000;
  int channels = 2;  // signed 16-bit little-endian samples, interleaved
  // How much the server keeps buffered ahead of the sink (tlength).
  std::chrono::milliseconds buffer{40};
  // Never moved to another sink, by the user or by the server.
  bool dont_move = false;
};

class PulsePlayback {
 public:
  // The stream, once the server has it ready. Fails with "playback: <reason>" or "playback:
  // timed out".
  static base::Result<std::unique_ptr<PulsePlayback>> Open(PulseClient* client,
                                                           const PulsePlaybackOptions& options,
                                                           PulseClock::time_point deadline,
                                                           std::stop_token stop = {});
  // Disconnects the stream at once; what the server still holds is dropped.
  ~PulsePlayback();
  PulsePlayback(const PulsePlayback&) = delete;
  PulsePlayback& operator=(const PulsePlayback&) = delete;

  // Never waits for the server. False when the stream is no longer playing (the server closed
  // it or went away).
  bool Ready();
  // The sound written but not yet heard, in bytes: what the stream holds plus the sink's own
  // latency (libpulse interpolates it between the server's timing updates). A sink that has
  // rendered far ahead (PulseAudio's new null sink, up to 2 s) counts in full. Before the first
  // timing update, all that was written since the stream opened or was flushed.
  int64_t HeldBytes();
  // Appends to what the server holds; "write: <reason>" when the server refuses it.
  base::Status Write(std::span<const uint8_t> bytes);
  // Drops what the server holds, so the sink falls silent at once.
  void Flush();
  void SetName(const std::string& name);
  std::string SinkName();  // the sink it plays into

 private:
  PulsePlayback(PulseClient* client, int64_t bytes_per_second)
      : client_(client), bytes_per_second_(bytes_per_second) {}
  PulseClient* client_;
  int64_t bytes_per_second_;
  pa_stream* stream_ = nullptr;  // with the client's loop locked
  int64_t unconfirmed_ = 0;      // with the client's loop locked: written since open or flush
};

}  // namespace corvane::audio
