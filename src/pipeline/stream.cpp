#include "pipeline/stream.h"

#include <algorithm>
#include <optional>

#include "base/log.h"
#include "base/repeat_log.h"
#include "base/signal.h"
#include "base/strings.h"
#include "base/waker.h"
#include "pipeline/frame_delay.h"

namespace corvane::pipeline {

Stream::Stream(media::Sender sender, config::Config cfg, decode::DecodePool* dec,
               const Outputs& outputs, StreamOptions opts)
    : sender_(std::move(sender)),
      cfg_(std::move(cfg)),
      dec_(dec),
      outputs_(outputs),
      opts_(opts) {}

Stream::~Stream() { Close(); }

void Stream::Start() {
  receive::ReceiverOptions receiver_opts;
  receiver_opts.stats = opts_.stats;
  receiver_opts.memory = opts_.memory;
  receiver_ = std::make_unique<receive::Receiver>(sender_, receiver_opts);
  std::string name = sender_.String();
  if (opts_.stats != nullptr) opts_.stats->SetStream({name, cfg_.mode});
  // The receiver logs each failure itself (folded when it repeats); the window is told.
  if (media::LinkStatus* link = opts_.link) {
    link->Connecting(sender_, cfg_.mode, cfg_.device, cfg_.audio);
    link_generation_ = link->Get().generation;
    receiver_->SetOnDisconnect([link, generation = link_generation_](const base::Error& err) {
      link->Failed(generation, err.text());
    });
  }
  base::Log("corvane: connecting to " + name + " (mode " + cfg_.mode + ")");
  receiver_->Start();
  receive::Receiver* r = receiver_.get();
  consumer_ = std::jthread([this, r](std::stop_token stop) {
    Consume(r, stop);
    r->Close();
  });
}

void Stream::SetAudio(bool on) {
  {
    base::MutexLock lock(&mu_);
    cfg_.audio = on;
    if (audio_open_) {
      for (media::AudioSink* a : outputs_.audio) a->SetAudio(on);
    }
    if (opts_.stats != nullptr) opts_.stats->audio.on.Set(on ? 1 : 0);
    if (opts_.link != nullptr) opts_.link->SetAudio(link_generation_, on);
  }
  base::Log(std::string("corvane: audio ") + base::OnOff(on));
}

void Stream::Close() {
  if (!consumer_.joinable()) return;  // never started, or closed already
  consumer_.request_stop();
  consumer_.join();
  if (opts_.stats != nullptr) opts_.stats->ClearStream();
  if (opts_.link != nullptr) opts_.link->Idle(link_generation_);
}

namespace {

using Clock = std::chrono::steady_clock;

// Room added to the last decode's time when a frame is held back for a sink that takes its next
// picture later: the decode is done, and handed over, before the sink takes.
constexpr Clock::duration kDecodeRoom = std::chrono::milliseconds(2);
// A frame is never held longer than this, whatever the sinks say.
constexpr Clock::duration kLongestHold = std::chrono::milliseconds(100);

std::atomic<uint64_t> last_session_id{0};

// Opens a session on each sink; a sink that fails is closed again, logged, and left out.
template <typename Sink>
std::vector<Sink*> OpenAll(const std::vector<Sink*>& sinks, const media::Session& session) {
  std::vector<Sink*> open;
  for (Sink* sink : sinks) {
    if (auto st = sink->Open(session); !st.ok()) {
      sink->Close();
      base::Log("corvane: " + st.error().text() + " (that output is off for this stream)");
      continue;
    }
    open.push_back(sink);
  }
  return open;
}

}  // namespace

void Stream::Consume(receive::Receiver* r, const std::stop_token& stop) {
  // The selector below waits on sources; the stop reaches it as one more source.
  base::Signal stopped;
  std::stop_callback wake(stop, [&stopped] { stopped.Close(); });
  base::Ticker stats(opts_.stats_period);
  base::RepeatLog audio_log;
  media::Session session;
  session.sender = sender_;
  session.mode = cfg_.mode;
  session.device = cfg_.device;
  session.id = ++last_session_id;
  const std::vector<media::FrameSink*> frame_sinks = OpenAll(outputs_.frames, session);
  std::vector<media::AudioSink*> audio_sinks;
  {
    // Under the lock, as SetAudio does it: a SetAudio between reading the setting and applying
    // it would otherwise be undone here.
    base::MutexLock lock(&mu_);
    session.audio = cfg_.audio;
    audio_sinks = OpenAll(outputs_.audio, session);
    audio_open_ = true;
    if (opts_.stats != nullptr) opts_.stats->audio.on.Set(cfg_.audio ? 1 : 0);
  }
  media::Statistics* const st = opts_.stats;

  int64_t last_w = 0, last_h = 0;
  int64_t frames = 0;
  bool streamed = false;                   // a frame or an audio block came through
  std::vector<media::FrameSink*> wanting;  // the sinks that take the frame being decoded
  std::vector<media::FrameSink*> takers;   // the sinks that take each frame as received

  // The sinks that want a picture, and what they need of it: one byte order (BGRA when they
  // differ), and the largest size any of them shows it at (0 x 0: the frame's own size).
  // Also when the first of them takes its next picture, in *take_at.
  auto needs = [&frame_sinks, &wanting](decode::DecodePool::Job* job,
                                        Clock::time_point* take_at = nullptr) {
    wanting.clear();
    std::optional<media::PixelOrder> order;
    bool full = false, yuv = true;
    if (take_at != nullptr) *take_at = Clock::time_point::max();
    for (media::FrameSink* sink : frame_sinks) {
      const media::FrameNeed need = sink->Need();
      if (!need.wanted) continue;
      wanting.push_back(sink);
      if (take_at != nullptr) *take_at = std::min(*take_at, need.take_at);
      if (!order) order = need.order;
      if (*order != need.order) order = media::PixelOrder::kBgra;
      full = full || need.width <= 0 || need.height <= 0;
      yuv = yuv && need.yuv;
      job->need_width = std::max(job->need_width, need.width);
      job->need_height = std::max(job->need_height, need.height);
    }
    job->order = order.value_or(media::PixelOrder::kBgra);
    // YUV planes only when every sink that wants pixels takes them.
    job->yuv = order.has_value() && yuv;
    if (full) job->need_width = job->need_height = 0;
  };

  // A frame that came while every sink that wants it is still some way from taking its next
  // picture (a window between two refreshes) waits here undecoded, until shortly before that
  // time: a newer frame coming meanwhile replaces it, so only frames that can be shown are
  // decoded. "Shortly" is the last decode's time, with room.
  std::optional<decode::DecodePool::Job> held;
  Clock::time_point held_until = Clock::time_point::max();  // when it is submitted at the latest
  Clock::time_point held_since{};
  Clock::time_point served_take{};  // the take a frame was last decoded for
  Clock::duration decode_estimate = kDecodeRoom;
  auto submit = [&](decode::DecodePool::Job job) {
    size_t stale = dec_->Submit(std::move(job));
    if (st != nullptr && stale > 0) st->decode.dropped_stale.Add(stale);
  };
  // Submits the held frame once the sinks are about to take one, else says until when to wait.
  auto release_held = [&] {
    if (!held) return;
    Clock::time_point take_at;
    decode::DecodePool::Job fresh;
    needs(&fresh, &take_at);
    const Clock::time_point now = Clock::now();
    // Pictures that wait for their sound (below) are not the ones the window takes next: they
    // are held back by their own queue, newest first, and not here.
    bool sound_delay = false;
    if (opts_.av_sync != nullptr) {
      std::chrono::microseconds latency{};
      for (media::AudioSink* a : audio_sinks) latency = std::max(latency, a->Latency());
      sound_delay = opts_.av_sync->VideoDelay(latency) > std::chrono::microseconds::zero();
    }
    const bool timed = !sound_delay && take_at != Clock::time_point::max() &&
                       take_at != Clock::time_point{};
    const Clock::time_point start = timed ? take_at - decode_estimate : now;
    // One frame per take: once one was decoded for the sinks' next take, the ones after it wait
    // until the sinks have taken (and name a later time), however late the take comes.
    const bool served = timed && take_at == served_take;
    if ((start <= now && !served) || now - held_since >= kLongestHold) {
      fresh.frame = std::move(held->frame);
      held.reset();
      held_until = Clock::time_point::max();
      if (timed) served_take = take_at;
      submit(std::move(fresh));
      return;
    }
    held_until = served ? held_since + kLongestHold : std::min(start, held_since + kLongestHold);
  };

  // Pictures for the window wait here while sound plays, so that each is shown as its sound
  // comes out of the speakers.
  FrameDelay delayed;
  media::FrameSink* delayed_sink = nullptr;  // the window the held frames are for
  auto video_delay = [&]() -> std::chrono::microseconds {
    if (opts_.av_sync == nullptr) return {};
    std::chrono::microseconds latency{};
    for (media::AudioSink* a : audio_sinks) latency = std::max(latency, a->Latency());
    const std::chrono::microseconds d = opts_.av_sync->VideoDelay(latency);
    if (st != nullptr) {
      st->audio.video_delay_us.Set(d.count());
      st->audio.av_offset_ms.Set(opts_.av_sync->OffsetMs());
    }
    return d;
  };
  auto show_due = [&] {
    size_t passed_over = 0;
    std::optional<media::Frame> due = delayed.TakeDue(Clock::now(), &passed_over);
    if (st != nullptr && passed_over > 0) st->display.dropped_replaced.Add(passed_over);
    if (due && delayed_sink != nullptr) delayed_sink->Push(*due);
  };

  dec_->Begin();
  enum { kVideo, kDecoded, kAudio, kStop, kTakes };
  std::vector<base::Source*> sources = {&r->video(), dec_, &r->audio(), &stopped};
  std::vector<base::Queue<Clock::time_point>*> takes;  // the sinks' notes of a picture taken
  for (media::FrameSink* sink : frame_sinks) {
    if (auto* q = sink->Takes(); q != nullptr) {
      takes.push_back(q);
      sources.push_back(q);
    }
  }
  const size_t tick = sources.size();  // the selector's index for a passed deadline
  base::Selector sel(sources);
  for (bool running = true; running;) {
    const size_t woke = sel.Wait(std::min({stats.Due(), held_until, delayed.NextDue()}));
    if (!delayed.Empty() && delayed.NextDue() <= Clock::now()) show_due();
    if (woke >= kTakes && woke < tick) {
      // A sink took a picture and names its next take: the held frame's time may have come.
      while (takes[woke - kTakes]->TryTake()) {
      }
      release_held();
      continue;
    }
    switch (woke) {
      case kVideo: {
        // Behind the sender, only the newest queued frame is worth decoding: the older ones
        // would be replaced before anyone saw them. The pool drops a frame still waiting for a
        // decoder when a newer one comes, for the same reason.
        size_t stale = 0;  // queued frames passed over for this one
        // A sink that takes every received frame (a recorder) sees each, the passed over too.
        takers.clear();
        for (media::FrameSink* sink : frame_sinks) {
          if (sink->Need().received) takers.push_back(sink);
        }
        std::optional<media::VideoFrame> vf;
        if (takers.empty()) {
          vf = r->video().TakeNewest(&stale);
        } else {
          while (auto next = r->video().TryTake()) {
            if (vf) ++stale;
            vf = std::move(next);
            for (media::FrameSink* sink : takers) sink->PushReceived(*vf);
          }
        }
        if (!vf) {
          if (r->video().Closed()) running = false;
          if (st != nullptr && stale > 0) st->decode.dropped_stale.Add(stale);
          break;
        }
        if (held) ++stale;  // the frame waiting is replaced by this newer one
        if (st != nullptr && stale > 0) st->decode.dropped_stale.Add(stale);
        decode::DecodePool::Job job;
        job.frame = std::move(*vf);
        if (!held) held_since = Clock::now();
        held = std::move(job);
        release_held();
        break;
      }
      case kDecoded: {
        auto decoded = dec_->TakeResult();
        if (!decoded) break;
        decode_estimate = decoded->decode_time + kDecodeRoom;
        if (st != nullptr) {
          const int64_t ns = decoded->decode_time.count();
          st->decode.decode_ns.Add(static_cast<uint64_t>(ns));
          st->decode.decode_ns_peak.Note(ns);
          if (!decoded->frame.ok()) st->decode.dropped_undecodable.Add();
        }
        if (!decoded->frame.ok()) break;  // undecodable frames are dropped silently
        if (!streamed) {
          // Said once something came through, not when the dial started.
          base::Log("corvane: streaming from " + sender_.String() + " (mode " + cfg_.mode + ")");
          streamed = true;
        }
        ++frames;
        const media::Frame& frame = *decoded->frame;
        // The sender's size, whatever size it was decoded at.
        last_w = decoded->source_width;
        last_h = decoded->source_height;
        if (st != nullptr) {
          st->decode.decoded.Add();
          st->decode.width.Set(last_w);
          st->decode.height.Set(last_h);
        }
        decode::DecodePool::Job unused;
        needs(&unused);  // the sinks that want it now
        // Each sink keeps a reference to the pooled pixels for as long as it needs them; none
        // is copied, and the order of the sinks does not matter. The window's picture waits
        // for its sound, if any plays; a lent picture cannot wait and is shown at once.
        const std::chrono::microseconds delay = video_delay();
        for (media::FrameSink* sink : wanting) {
          if (delay > std::chrono::microseconds::zero() && sink->Need().with_sound &&
              frame.buffer != nullptr && frame.read_end != std::chrono::steady_clock::time_point{}) {
            delayed_sink = sink;
            const size_t passed_over = delayed.Hold(frame, frame.read_end + delay);
            if (st != nullptr && passed_over > 0) st->display.dropped_replaced.Add(passed_over);
            if (delayed.NextDue() <= std::chrono::steady_clock::now()) show_due();
            continue;
          }
          if (sink == delayed_sink && !delayed.Empty()) {
            // The sound stopped: what waited for it is older than this picture.
            if (st != nullptr) st->display.dropped_replaced.Add(1);
            delayed.Clear();
          }
          sink->Push(frame);
        }
        break;
      }
      case kAudio: {
        auto af = r->audio().TryTake();
        if (!af) {
          if (r->audio().Closed()) running = false;
          break;
        }
        if (!streamed) {
          base::Log("corvane: streaming from " + sender_.String() + " (mode " + cfg_.mode + ")");
          streamed = true;
        }
        // Even with audio off: the microphone may be on; each sink drops what it does not play.
        for (media::AudioSink* a : audio_sinks) {
          if (auto written = a->Push(*af); !written.ok()) {
            audio_log.Log("corvane: audio: " + written.error().text());  // a sender's every block
          }
        }
        break;
      }
      case kStop:
        running = false;
        break;
      default:  // tick: a deadline passed
        release_held();
        if (Clock::now() < stats.Due()) break;  // a held frame's time, not the statistics'
        if (last_w > 0) {
          base::Logf("corvane: streaming %lldx%lld (%lld frames/5s) via %s",
                     static_cast<long long>(last_w), static_cast<long long>(last_h),
                     static_cast<long long>(frames), cfg_.mode.c_str());
        }
        frames = 0;
        stats.Advance();
        break;
    }
  }
  // Frames still being decoded are left to finish on their own: a switch waits for none, nor
  // for pictures held back for their sound.
  dec_->End();
  delayed.Clear();
  if (st != nullptr) st->audio.video_delay_us.Set(0);
  // The frame sinks first (the webcam among them): a reader of the loopback device sees the
  // stream end before anything else.
  for (media::FrameSink* sink : frame_sinks) sink->Close();
  {
    base::MutexLock lock(&mu_);
    audio_open_ = false;
    for (media::AudioSink* a : audio_sinks) a->Close();
  }
  // The statistics ticker is a deadline of this loop and ends with it.
}

}  // namespace corvane::pipeline
