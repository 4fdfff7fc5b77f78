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
// server has not played within kMaxLag is dropped rather than queued.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "audio/converter.h"
#include "base/mutex.h"
#include "base/repeat_log.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "media/received.h"

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;
struct pa_operation;

namespace corvane::audio {

inline constexpr char kMicrophoneDescription[] = "Corvane microphone";
// The names corvane asks for; the server may add a suffix when another corvane holds them.
inline constexpr char kMicrophoneSourceName[] = "corvane_mic";
inline constexpr char kMicrophoneSinkName[] = "corvane_mic_sink";
// The property that marks corvane's modules, with the owning process as its value.
inline constexpr char kOwnerProperty[] = "corvane.owner";
// How long one request to the sound server (connecting, loading or unloading a module) may take.
inline constexpr std::chrono::seconds kServerLimit{3};
// The playback buffer the microphone asks the server for; the delay it adds from a block's
// arrival to the source is about this plus the sink's own period.
inline constexpr std::chrono::milliseconds kMicrophoneBuffer{40};
// The most sound the server may hold for the microphone; beyond it blocks are cut or dropped.
// The delay a late server or a burst of blocks adds would otherwise stay for the rest of the
// call, since the sender and the sink play at the same rate.
inline constexpr std::chrono::milliseconds kMaxLag{100};
// How long the destructor waits for the server to unload both modules; a killed or hung server
// leaves them behind for the next start to remove.
inline constexpr std::chrono::seconds kUnloadLimit{1};
// The longest part of a sender's name that is shown in the playback's name.
inline constexpr size_t kMaxShownName = 64;

class Microphone {
 public:
  // Connects to the sound server, removes a killed corvane's modules, loads the sink and the
  // source and opens the playback stream. Fails with "connect: <reason>" when no server answers,
  // or with the failing request and the server's reason.
  static base::Result<std::unique_ptr<Microphone>> Create();
  ~Microphone();
  Microphone(const Microphone&) = delete;
  Microphone& operator=(const Microphone&) = delete;

  // Plays one block into the microphone, converted like the speakers' audio. Never waits for the
  // server; returns the converter's error for a block it cannot read. Called by one task at a
  // time (the running stream's consumer).
  base::Status WriteFrame(const media::AudioFrame& frame);

  // Off: blocks are dropped and what the server still holds is discarded, so the source turns
  // silent at once; the source itself stays. On by default.
  void SetEnabled(bool on);
  bool Enabled() const { return enabled_; }

  // Names the playback after the sender ("Corvane microphone: <name>"), or after the microphone
  // alone for an empty name, as sound mixers show it.
  void SetSenderName(std::string_view name);

  // The server's names of the source and of the sink behind it.
  const std::string& SourceName() const { return source_name_; }
  const std::string& SinkName() const { return sink_name_; }

 private:
  Microphone();
  base::Status Connect(std::chrono::steady_clock::time_point deadline);
  base::Status RemoveLeftovers(std::chrono::steady_clock::time_point deadline);
  base::Status LoadModules(std::chrono::steady_clock::time_point deadline);
  base::Status OpenPlayback(std::chrono::steady_clock::time_point deadline);
  void Unload(uint32_t module, std::chrono::steady_clock::time_point deadline);
  // The server's default sink and source names.
  base::Result<std::pair<std::string, std::string>> Defaults(
      std::chrono::steady_clock::time_point deadline);
  base::Result<uint32_t> Load(const char* module, const std::string& args,
                              std::chrono::steady_clock::time_point deadline);
  // The name (and for a sink its monitor's name) of the device that `module` made.
  base::Status FindDevice(bool source, uint32_t module, std::string& name, std::string* monitor,
                          std::chrono::steady_clock::time_point deadline);
  void SetDefault(bool source, const std::string& name,
                  std::chrono::steady_clock::time_point deadline);
  static void StreamNotify(pa_stream* stream, void* self);

  // Waits until `ready` (called with the mainloop locked) is true or the deadline passes.
  template <typename Pred>
  bool Await(Pred ready, std::chrono::steady_clock::time_point deadline);
  // Waits for a request to the server; cancels it when the deadline passes first.
  bool Finish(pa_operation* op, const bool& done, std::chrono::steady_clock::time_point deadline);
  void Notify();
  // Until a wake after `seen` (true) or the deadline (false).
  bool WaitForWake(uint64_t seen, std::chrono::steady_clock::time_point deadline)
      EXCLUDES(wake_mu_);

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;    // used with loop_ locked
  pa_stream* stream_ = nullptr;  // used with loop_ locked
  uint32_t sink_module_;
  uint32_t source_module_;
  std::string sink_name_;
  std::string source_name_;
  std::string owner_;  // the value of kOwnerProperty for this process
  std::atomic<bool> enabled_{true};

  // Wakes Await when the server answers; callbacks run on the mainloop's thread.
  base::Mutex wake_mu_;
  base::CondVar wake_;
  uint64_t wakes_ GUARDED_BY(wake_mu_) = 0;

  base::Mutex write_mu_;  // one WriteFrame at a time
  Converter converter_ GUARDED_BY(write_mu_);
  base::RepeatLog log_;
};

// The owner tag of this process: "<host>:<pid>:<start time in clock ticks after boot>".
std::string OwnerTag();
// Whether the process named by an owner tag still runs on this host. A tag of another host
// counts as running: its process cannot be looked at from here.
bool OwnerRunning(std::string_view tag);

}  // namespace corvane::audio
