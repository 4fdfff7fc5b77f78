// The virtual microphone: a source that call apps offer as a microphone, fed with the stream's
// sound. It is two modules that corvane loads into the user's sound server (PulseAudio, or
// PipeWire's PulseAudio service) through libpulse: a null sink of its own, and a source remapped
// from that sink's monitor and described "Corvane microphone" (apps such as browsers do not offer
// monitor sources as microphones). The stream's audio, converted to 48000 Hz stereo, is played
// into the sink through one playback stream that lives as long as the Microphone. While nothing
// is written the sink plays silence, so the source stays, silent, across reconnects and sender
// switches, and a call app that picked it keeps it.
//
// The user's default sink and source are never changed: if the server makes the new sink or
// source the default on its own, the previous defaults are put back. Both modules carry
// "corvane.owner=<host>:<pid>:<process start time>" in their properties; Create first unloads
// the tagged modules whose process no longer runs (a corvane that was killed), and the
// destructor unloads its own.
//
// Every wait on the server is bounded (kServerLimit), and WriteFrame never waits for it: what the
// server has not played within kMaxLag is dropped rather than queued. The same code serves
// PulseAudio and pipewire-pulse: the one answers a module load after its devices exist, the
// other before, so Create waits (boundedly) until the server lists them.
//
// When the server goes away (it quit, crashed or was restarted), the microphone is gone until a
// keeper thread has made it anew on the server that comes back: it tries every kRetryInterval
// and logs once that the microphone is gone and once that it is back. Present() tells which.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "audio/converter.h"
#include "base/mutex.h"
#include "base/repeat_log.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "media/received.h"
#include "media/statistics.h"

namespace corvane::audio {

inline constexpr char kMicrophoneDescription[] = "Corvane microphone";
// The names corvane asks for; the server may add a suffix when another corvane holds them.
inline constexpr char kMicrophoneSourceName[] = "corvane_mic";
inline constexpr char kMicrophoneSinkName[] = "corvane_mic_sink";
// The property that marks corvane's modules, with the owning process as its value.
inline constexpr char kOwnerProperty[] = "corvane.owner";
// How long one step with the sound server (connecting, loading a module and waiting for its
// device to be listed, opening the playback) may take.
inline constexpr std::chrono::seconds kServerLimit{3};
// The playback buffer the microphone asks the server for; the delay it adds from a block's
// arrival to the source is about this plus the sink's own period.
inline constexpr std::chrono::milliseconds kMicrophoneBuffer{40};
// The most sound the server may hold for the microphone; beyond it blocks are cut or dropped.
// The delay a late server or a burst of blocks adds would otherwise stay for the rest of the
// call, since the sender and the sink play at the same rate.
inline constexpr std::chrono::milliseconds kMaxLag{100};
// How much over kMicrophoneBuffer the server may hold, and for how long, before the excess is
// dropped: a server that runs late now and then catches up by itself, one that keeps a backlog
// would keep it as delay.
inline constexpr std::chrono::milliseconds kExcessSlack{20};
inline constexpr std::chrono::milliseconds kExcessLimit{500};
// How long the destructor waits for the server to unload both modules; a killed or hung server
// leaves them behind for the next start to remove.
inline constexpr std::chrono::seconds kUnloadLimit{1};
// How often the keeper tries to make the microphone again while the server is gone: a restarted
// server is back within a second or two, and a call app should find the source soon after.
inline constexpr std::chrono::milliseconds kRetryInterval{250};
// How long after the source is made a default that the server (WirePlumber, on PipeWire) moved
// to the new sink or source by itself is put back. A user who picks the microphone as the
// default later keeps that choice.
inline constexpr std::chrono::seconds kDefaultsGuard{3};
// The longest part of a sender's name that is shown in the playback's name.
inline constexpr size_t kMaxShownName = 64;

class Microphone {
 public:
  // Connects to the sound server, removes a killed corvane's modules, loads the sink and the
  // source and opens the playback stream. Fails with "connect: <reason>" when no server answers,
  // or with the failing request and the server's reason; kCanceled when `stop` is requested.
  // `counters`, when given, must outlive the microphone; it says whether the microphone is on,
  // off or gone, and counts the blocks played into it.
  static base::Result<std::unique_ptr<Microphone>> Create(
      std::stop_token stop = {}, media::MicrophoneCounters* counters = nullptr);
  // Unloads both modules (waiting at most kUnloadLimit), also while the keeper is making them.
  ~Microphone();
  Microphone(const Microphone&) = delete;
  Microphone& operator=(const Microphone&) = delete;

  // Plays one block into the microphone, converted like the speakers' audio. Never waits for the
  // server; returns the converter's error for a block it cannot read. Called by one task at a
  // time (the running stream's consumer). Dropped while the microphone is gone.
  base::Status WriteFrame(const media::AudioFrame& frame) EXCLUDES(write_mu_, mu_);

  // Off: blocks are dropped and what the server still holds is discarded, so the source turns
  // silent at once; the source itself stays. On by default.
  void SetEnabled(bool on) EXCLUDES(mu_);
  bool Enabled() const { return enabled_; }

  // Names the playback after the sender ("Corvane microphone: <name>"), or after the microphone
  // alone for an empty name, as sound mixers show it.
  void SetSenderName(std::string_view name) EXCLUDES(mu_);

  // Whether the source exists now: false from the server's going away until it is made again.
  bool Present() const { return present_; }

  // The server's names of the source and of the sink behind it (the latest ones, after the
  // server came back); empty while the microphone is gone.
  std::string SourceName() const EXCLUDES(mu_);
  std::string SinkName() const EXCLUDES(mu_);

 private:
  struct Session;
  Microphone();
  // One connection with the sink, the source and the playback made on it.
  base::Result<std::unique_ptr<Session>> MakeSession(const std::stop_token& stop);
  // Takes a made session as the current one.
  void Install(std::unique_ptr<Session> session) EXCLUDES(mu_);
  // The keeper thread: makes the microphone again after the server went away, and puts back
  // defaults the server moved to it.
  void Keep(const std::stop_token& stop) EXCLUDES(mu_, keep_mu_);
  void PutBackDefaults(const std::stop_token& stop) EXCLUDES(mu_);
  // Called on a session's loop thread.
  void OnLost() EXCLUDES(keep_mu_);
  void OnServerChange() EXCLUDES(keep_mu_);
  // The playback's title for the sender's name.
  std::string Title() const REQUIRES(mu_);
  // Sets the counters' state from enabled_ and present_.
  void PublishState();

  std::string owner_;  // the value of kOwnerProperty for this process
  media::MicrophoneCounters* counters_ = nullptr;
  std::atomic<bool> enabled_{true};
  std::atomic<bool> present_{false};

  mutable base::Mutex mu_;
  std::unique_ptr<Session> session_ GUARDED_BY(mu_);  // null while the microphone is gone
  std::string sender_name_ GUARDED_BY(mu_);

  // What the keeper is woken for; set on the loops' threads.
  base::Mutex keep_mu_;
  base::CondVar keep_;
  bool lost_ GUARDED_BY(keep_mu_) = false;
  bool server_changed_ GUARDED_BY(keep_mu_) = false;

  base::Mutex write_mu_;  // one WriteFrame at a time
  Converter converter_ GUARDED_BY(write_mu_);
  // Since when the server has held more than kMicrophoneBuffer + kExcessSlack, if it does.
  std::optional<std::chrono::steady_clock::time_point> excess_since_ GUARDED_BY(write_mu_);
  base::RepeatLog log_;
  std::jthread keeper_;  // last: stopped and joined before the fields it uses go
};

// The owner tag of this process: "<host>:<pid>:<start time in clock ticks after boot>".
std::string OwnerTag();
// Whether the process named by an owner tag still runs on this host. A tag of another host
// counts as running: its process cannot be looked at from here.
bool OwnerRunning(std::string_view tag);

}  // namespace corvane::audio
