/*
 * Keeps one playback stream open on the user's sound server and fills it from the jitter buffer
 * whenever the server asks for data. Control runs as a cycle on libpulse's loop thread: Connect
 * makes the context, its ready state opens the stream, and the stream's ready state starts
 * playing. A failure at any of these steps goes to Lost, which arms a timer whose callback tears
 * everything down and connects again. The loop's lock guards the shared members: other threads
 * take it through Locked, while libpulse's callbacks already run with it held.
 */
#include "audio/speakers.h"

#include <pulse/pulseaudio.h>

#include <span>
#include <string>

#include "audio/converter.h"
#include "base/log.h"

namespace corvane::audio {

namespace {

// Holds the loop's lock for a scope. Use it only outside libpulse's callbacks, since the loop
// thread must not take this lock itself.
class Locked {
 public:
  explicit Locked(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~Locked() { pa_threaded_mainloop_unlock(loop_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

constexpr pa_sample_spec kSpec{PA_SAMPLE_S16LE, kOutputRate, kOutputChannels};

}  // namespace

Speakers::Speakers(JitterBuffer* buffer, media::AudioCounters* counters)
    : buffer_(buffer), counters_(counters) {
  loop_ = pa_threaded_mainloop_new();
  // When the loop cannot be made or started, loop_ stays null. SetPlaying and the destructor test
  // for that and do nothing, and no retry is armed, as the timer would need a loop.
  if (loop_ == nullptr) {
    SetState(media::SpeakersState::kGone);
    return;
  }
  pa_threaded_mainloop_set_name(loop_, "corvane-speakers");
  if (pa_threaded_mainloop_start(loop_) < 0) {
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
    SetState(media::SpeakersState::kGone);
    return;
  }
  // The loop thread is already running here, so the context has to be made under the lock.
  Locked locked(loop_);
  Connect();
}

Speakers::~Speakers() {
  if (loop_ == nullptr) return;
  {
    // The lock's scope ends before the loop is stopped: stopping joins the loop thread, which
    // needs the lock to finish. The timer goes first so that no retry can connect again after
    // Disconnect.
    Locked locked(loop_);
    if (retry_ != nullptr) pa_threaded_mainloop_get_api(loop_)->time_free(retry_);
    retry_ = nullptr;
    Disconnect();
  }
  // Closing the socket is all a disconnect does, so nothing above waited for the server; the
  // loop thread is joined here.
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
}

void Speakers::SetState(media::SpeakersState s) {
  state_.store(static_cast<int64_t>(s), std::memory_order_relaxed);
  if (counters_ != nullptr) counters_->speakers.Set(static_cast<int64_t>(s));
  // The device latency is only meaningful while playing, so each other state clears it rather than
  // leaving the last measurement standing.
  if (s != media::SpeakersState::kPlaying) device_latency_us_.store(0, std::memory_order_relaxed);
}

void Speakers::SetPlaying(bool on) {
  if (loop_ == nullptr) return;
  Locked locked(loop_);
  // A repeated call must not reach Restart, which would throw away sound waiting in a running
  // playback.
  if (on == playing_) return;
  playing_ = on;
  // Whatever waited while paused is stale: playback starts again from the next block.
  if (on) buffer_->Restart();
  if (stream_ != nullptr && pa_stream_get_state(stream_) == PA_STREAM_READY) {
    // The operations are released without waiting for the server's answer; dropping the reference
    // does not cancel them.
    pa_operation* op = pa_stream_cork(stream_, on ? 0 : 1, nullptr, nullptr);
    if (op != nullptr) pa_operation_unref(op);
    if (!on) {
      // Corking alone would keep the server's queued sound and play it on resume, so a pause also
      // drops it.
      op = pa_stream_flush(stream_, nullptr, nullptr);
      if (op != nullptr) pa_operation_unref(op);
    }
  }
}

void Speakers::Connect() {
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Corvane");
  pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "corvane");
  pa_proplist_sets(props, PA_PROP_APPLICATION_ICON_NAME, "corvane");
  ctx_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "Corvane", props);
  pa_proplist_free(props);
  if (ctx_ == nullptr) {
    Lost("no sound server answered");
    return;
  }
  pa_context_set_state_callback(ctx_, &Speakers::ContextNotify, this);
  // Never start a server of our own: the user's session owns it.
  if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    Lost("no sound server answered");
  }
}

void Speakers::ContextNotify(pa_context* ctx, void* self) {
  auto* s = static_cast<Speakers*>(self);
  // Ignores a notice from a context that is no longer the current one; the stream callbacks make
  // the same check.
  if (ctx != s->ctx_) return;
  switch (pa_context_get_state(ctx)) {
    case PA_CONTEXT_READY:
      s->OpenStream();
      break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
      s->Lost("no sound server answered");
      break;
    default:
      break;
  }
}

void Speakers::OpenStream() {
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "video");
  stream_ = pa_stream_new_with_proplist(ctx_, "Corvane", &kSpec, nullptr, props);
  pa_proplist_free(props);
  if (stream_ == nullptr) {
    Lost("cannot make a playback");
    return;
  }
  pa_stream_set_state_callback(stream_, &Speakers::StreamNotify, this);
  pa_stream_set_write_callback(stream_, &Speakers::WriteRequest, this);
  pa_stream_set_underflow_callback(stream_, &Speakers::Underflow, this);
  pa_buffer_attr attr;
  attr.maxlength = static_cast<uint32_t>(-1);
  // At 48000 Hz with 4-byte stereo frames a millisecond is 192 bytes, so 20 ms would come to 3840.
  // The fields set to -1 leave the choice to the server.
  attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(
      std::chrono::duration_cast<std::chrono::microseconds>(kDeviceBuffer).count(), &kSpec));
  attr.prebuf = static_cast<uint32_t>(-1);
  attr.minreq = static_cast<uint32_t>(pa_usec_to_bytes(
      std::chrono::duration_cast<std::chrono::microseconds>(kDeviceRequest).count(), &kSpec));
  attr.fragsize = static_cast<uint32_t>(-1);
  // ADJUST_LATENCY makes tlength the target for the whole delay, the sink's part included. The two
  // timing flags keep latency figures updated and interpolated, so Write can read them without a
  // round trip.
  auto flags =
      static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                     PA_STREAM_AUTO_TIMING_UPDATE);
  if (!playing_) flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_START_CORKED);
  if (pa_stream_connect_playback(stream_, nullptr, &attr, flags, nullptr, nullptr) < 0) {
    Lost("cannot open a playback");
  }
}

void Speakers::StreamNotify(pa_stream* stream, void* self) {
  auto* s = static_cast<Speakers*>(self);
  if (stream != s->stream_) return;
  switch (pa_stream_get_state(stream)) {
    case PA_STREAM_READY:
      // Clearing said_gone_ lets the next loss be logged again. The buffer restarts so that
      // playback does not begin with blocks that piled up while the stream was opening.
      if (s->said_gone_) base::Log("corvane: audio: sound server answered, playing again");
      s->said_gone_ = false;
      s->ever_ready_ = true;
      s->buffer_->Restart();
      s->SetState(media::SpeakersState::kPlaying);
      break;
    case PA_STREAM_FAILED:
    case PA_STREAM_TERMINATED:
      s->Lost("the playback ended");
      break;
    default:
      break;
  }
}

// Marks the playback gone, logs the first loss since it last played, and arms one retry. Later
// failed attempts stay silent, so a missing server does not fill the log. The error text is read
// while ctx_ still exists, because Retry releases it.
void Speakers::Lost(const char* what) {
  SetState(media::SpeakersState::kGone);
  if (!said_gone_) {
    said_gone_ = true;
    std::string reason = ctx_ != nullptr ? pa_strerror(pa_context_errno(ctx_)) : "";
    if (ever_ready_) {
      base::Log("corvane: audio: sound server gone (" + reason + "); trying again every " +
                std::to_string(kRetryAfter.count()) + " ms");
    } else if (std::string(what) == "no sound server answered") {
      base::Log(
          "corvane: audio: no sound server answered; start PulseAudio or PipeWire "
          "(pipewire-pulse), corvane plays as soon as one runs");
    } else {
      base::Log(std::string("corvane: audio: ") + what + ": " + reason);
    }
  }
  // The stream and the context can both report the same ending; one pending timer serves both.
  if (retry_ != nullptr) return;
  // The objects are let go on the next turn of the loop, not inside their own callbacks.
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
  timeval tv;
  pa_timeval_add(pa_gettimeofday(&tv),
                 std::chrono::duration_cast<std::chrono::microseconds>(kRetryAfter).count());
  retry_ = api->time_new(api, &tv, &Speakers::RetryDue, this);
}

void Speakers::RetryDue(pa_mainloop_api* api, pa_time_event* e, const timeval*, void* self) {
  auto* s = static_cast<Speakers*>(self);
  api->time_free(e);
  // Must be cleared before Retry: if the new attempt fails at once, Lost would take the old
  // pointer for a pending timer and never arm another.
  s->retry_ = nullptr;
  s->Retry();
}

// Lets go of the stream, then of the context it lives on. Callbacks are removed first because
// disconnecting changes the state, and that notice would call Lost and arm a retry in the middle
// of the teardown. Null members are skipped, so it also suits a half-made connection.
void Speakers::Disconnect() {
  if (stream_ != nullptr) {
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }
  if (ctx_ != nullptr) {
    pa_context_set_state_callback(ctx_, nullptr, nullptr);
    pa_context_disconnect(ctx_);
    pa_context_unref(ctx_);
    ctx_ = nullptr;
  }
}

void Speakers::Retry() {
  Disconnect();
  SetState(media::SpeakersState::kStarting);
  Connect();
}

void Speakers::WriteRequest(pa_stream* stream, size_t bytes, void* self) {
  auto* s = static_cast<Speakers*>(self);
  if (stream == s->stream_) s->Write(bytes);
}

void Speakers::Underflow(pa_stream* stream, void* self) {
  auto* s = static_cast<Speakers*>(self);
  // Adds to the same counter into which Sink::Report adds the buffer's own underruns, so the total
  // covers both.
  if (stream == s->stream_ && s->counters_ != nullptr) s->counters_->underruns.Add();
}

// Fills the server's request from the buffer, in as many pieces as libpulse's memory blocks
// require. A single time is taken for the whole request, so each Pull sees the same instant.
void Speakers::Write(size_t bytes) {
  const auto now = BufferClock::now();
  while (bytes >= kOutputFrameBytes) {
    void* data = nullptr;
    size_t n = bytes;
    // n goes in as the size wanted and comes back as the size granted, which may be smaller; the
    // loop then asks for the rest.
    if (pa_stream_begin_write(stream_, &data, &n) < 0 || data == nullptr) return;
    // Only whole frames are written, or left and right would swap: with 4-byte frames, 4098
    // becomes 4096, or 2048 samples.
    n -= n % kOutputFrameBytes;
    if (n == 0) {
      // Memory obtained from begin_write has to be written or given back before leaving.
      pa_stream_cancel_write(stream_);
      return;
    }
    buffer_->Pull(std::span<int16_t>(static_cast<int16_t*>(data), n / 2), now);
    if (pa_stream_write(stream_, data, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
    bytes -= n;
  }
  pa_usec_t usec = 0;
  int negative = 0;
  // This fails until the first timing update has arrived, and the stored latency is then left as
  // it was. A negative latency is stored as 0.
  if (pa_stream_get_latency(stream_, &usec, &negative) == 0) {
    device_latency_us_.store(negative != 0 ? 0 : static_cast<int64_t>(usec),
                             std::memory_order_relaxed);
  }
}

}  // namespace corvane::audio
