// The speakers' playback: one libpulse playback stream on the user's sound server (PulseAudio,
// or PipeWire's pipewire-pulse), named "Corvane", that plays from a JitterBuffer. The server asks
// for sound in small pieces (kDeviceBuffer ahead of the device) and each request is answered at
// once from the buffer, silence where it has none, so no thread of corvane ever waits for the
// server and the server never waits for the stream.
//
// Everything that talks to the server runs on libpulse's own loop thread, driven by the server's
// events. When the server is missing, or goes away (killed, restarted), the playback is gone: the
// statistics say so, one line is logged, and a new connection is tried every kRetryAfter until a
// server answers, when playback resumes by itself.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "audio/jitter_buffer.h"
#include "media/statistics.h"

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;
struct pa_time_event;
struct pa_mainloop_api;
struct timeval;

namespace corvane::audio {

// How far ahead of the device the server holds the playback's sound, and how much it asks for at
// a time. Small: the jitter buffer in front of it is what absorbs uneven arrivals. Half of it per
// request keeps the server's wake-ups to 250 a second.
inline constexpr std::chrono::milliseconds kDeviceBuffer{8};
inline constexpr std::chrono::milliseconds kDeviceRequest{4};
inline constexpr std::chrono::milliseconds kRetryAfter{500};

class Speakers {
 public:
  // Starts connecting at once. buffer and counters (which may be null) are borrowed and must
  // outlive the Speakers. Paused until SetPlaying(true).
  Speakers(JitterBuffer* buffer, media::AudioCounters* counters);
  // Closes the playback and the connection; never waits for the server.
  ~Speakers();
  Speakers(const Speakers&) = delete;
  Speakers& operator=(const Speakers&) = delete;

  // Plays or pauses the playback; a paused one asks the buffer for nothing.
  void SetPlaying(bool on);

  // The server's latency of the playback, from a sample written now to its sound at the device
  // (the server's buffer and the device's), as last measured; zero while nothing plays.
  std::chrono::microseconds DeviceLatency() const {
    return std::chrono::microseconds(device_latency_us_.load(std::memory_order_relaxed));
  }
  media::SpeakersState State() const {
    return static_cast<media::SpeakersState>(state_.load(std::memory_order_relaxed));
  }

 private:
  // All of these run on the loop thread, with its lock held.
  void Connect();
  void OpenStream();
  void Lost(const char* what);
  void Retry();
  // Drops the stream and the context with their callbacks; Retry makes new ones.
  void Disconnect();
  void Write(size_t bytes);
  void SetState(media::SpeakersState s);
  static void ContextNotify(pa_context* ctx, void* self);
  static void StreamNotify(pa_stream* stream, void* self);
  static void WriteRequest(pa_stream* stream, size_t bytes, void* self);
  static void Underflow(pa_stream* stream, void* self);
  static void RetryDue(pa_mainloop_api* api, pa_time_event* e, const timeval* tv, void* self);

  JitterBuffer* const buffer_;
  media::AudioCounters* const counters_;
  pa_threaded_mainloop* loop_ = nullptr;
  // Below: touched only on the loop thread or with its lock held.
  pa_context* ctx_ = nullptr;
  pa_stream* stream_ = nullptr;
  pa_time_event* retry_ = nullptr;
  bool playing_ = false;
  bool ever_ready_ = false;  // a playback has been made on some server
  bool said_gone_ = false;   // the missing server has been logged since it was last there
  std::atomic<int64_t> device_latency_us_{0};
  std::atomic<int64_t> state_{static_cast<int64_t>(media::SpeakersState::kStarting)};
};

}  // namespace corvane::audio
