#include "pipeline/stream.h"

#include <optional>

#include "base/log.h"
#include "base/repeat_log.h"
#include "base/signal.h"
#include "base/strings.h"
#include "base/waker.h"

namespace corvane::pipeline {

Stream::Stream(media::Sender sender, config::Config cfg, decode::Decoder* dec,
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
  receiver_ = std::make_unique<receive::Receiver>(sender_, receiver_opts);
  std::string name = sender_.String();
  if (opts_.stats != nullptr) opts_.stats->SetStream({name, cfg_.mode});
  // The receiver logs each failure itself (folded when it repeats); the window is told.
  if (media::LinkStatus* link = opts_.link) {
    link->Connecting(sender_);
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

  enum { kVideo, kAudio, kStop, kTick };
  base::Selector sel({&r->video(), &r->audio(), &stopped});
  for (bool running = true; running;) {
    switch (sel.Wait(stats.Due())) {
      case kVideo: {
        // Behind the sender, only the newest queued frame is worth decoding: the older ones
        // would be replaced before anyone saw them.
        size_t stale = 0;  // queued frames passed over for this one
        auto vf = r->video().TakeNewest(&stale);
        if (st != nullptr && stale > 0) st->decode.dropped_stale.Add(stale);
        if (!vf) {
          if (r->video().Closed()) running = false;
          break;
        }
        // The byte order every sink that wants the frame takes, or BGRA when they differ.
        wanting.clear();
        std::optional<media::PixelOrder> order;
        for (media::FrameSink* sink : frame_sinks) {
          const media::FrameNeed need = sink->Need();
          if (!need.wanted) continue;
          wanting.push_back(sink);
          if (!need.pixels) continue;
          if (!order) order = need.order;
          if (*order != need.order) order = media::PixelOrder::kBgra;
        }
        const auto decode_start = media::StatsClock::now();
        auto layout = decode::CheckFrame(vf->jpeg);
        if (layout.ok()) decode::TrimToImage(&vf->jpeg, *layout);
        auto frame = layout.ok() ? dec_->Decode(vf->jpeg, *layout, vf->timestamp,
                                                order.value_or(media::PixelOrder::kBgra))
                                 : base::Result<media::Frame>(layout.error());
        if (st != nullptr) {
          const int64_t ns =
              std::chrono::nanoseconds(media::StatsClock::now() - decode_start).count();
          st->decode.decode_ns.Add(static_cast<uint64_t>(ns));
          st->decode.decode_ns_peak.Note(ns);
          if (!frame.ok()) st->decode.dropped_undecodable.Add();
        }
        if (!frame.ok()) break;  // undecodable frames are dropped silently
        if (!streamed) {
          // Said once something came through, not when the dial started.
          base::Log("corvane: streaming from " + sender_.String() + " (mode " + cfg_.mode + ")");
          streamed = true;
        }
        ++frames;
        frame->read_end = vf->read_end;
        // The payload moves into shared ownership, its bytes untouched, for the window to keep.
        frame->jpeg = std::make_shared<const base::Bytes>(std::move(vf->jpeg));
        if (st != nullptr) {
          st->decode.decoded.Add();
          st->decode.width.Set(frame->width);
          st->decode.height.Set(frame->height);
        }
        last_w = frame->width;
        last_h = frame->height;
        // Each sink keeps a reference to the pooled pixels for as long as it needs them; none
        // is copied, and the order of the sinks does not matter.
        for (media::FrameSink* sink : wanting) sink->Push(*frame);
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
      case kTick:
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
