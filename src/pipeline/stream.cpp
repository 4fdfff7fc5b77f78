#include "pipeline/stream.h"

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
      opts_(opts),
      audio_(outputs_.make_audio ? outputs_.make_audio(sender_.name) : nullptr) {}

Stream::~Stream() { Close(); }

void Stream::Start() {
  receive::ReceiverOptions receiver_opts;
  receiver_opts.stats = opts_.stats;
  receiver_ = std::make_unique<receive::Receiver>(sender_, receiver_opts);
  std::string name = sender_.String();
  if (opts_.stats != nullptr) opts_.stats->SetStream({name, cfg_.mode});
  receiver_->SetOnDisconnect([name](const base::Error& err) {
    base::Log("corvane: disconnected from " + name + ": " + err.text());
  });
  base::Log("corvane: connecting to " + name + " (mode " + cfg_.mode + ")");
  if (outputs_.use_webcam) outputs_.use_webcam(cfg_.UsesWebcam(), cfg_.device, sender_.name);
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
    if (audio_) audio_->SetEnabled(on);
    if (opts_.stats != nullptr) opts_.stats->audio.on.Set(on ? 1 : 0);
  }
  base::Log(std::string("corvane: audio ") + base::OnOff(on));
}

void Stream::Close() {
  if (!consumer_.joinable()) return;  // never started, or closed already
  consumer_.request_stop();
  consumer_.join();
  if (opts_.stats != nullptr) opts_.stats->ClearStream();
}

void Stream::Consume(receive::Receiver* r, const std::stop_token& stop) {
  // The selector below waits on sources; the stop reaches it as one more source.
  base::Signal stopped;
  std::stop_callback wake(stop, [&stopped] { stopped.Close(); });
  base::Ticker stats(opts_.stats_period);
  base::RepeatLog audio_log;
  {
    // Under the lock, as SetAudio does it: a SetAudio between reading the setting and applying
    // it would otherwise be undone here.
    base::MutexLock lock(&mu_);
    if (audio_) audio_->SetEnabled(cfg_.audio);
    if (opts_.stats != nullptr) opts_.stats->audio.on.Set(cfg_.audio ? 1 : 0);
  }
  media::Statistics* const st = opts_.stats;

  // Opened at the first decoded frame: the webcam in a webcam mode, the display always.
  std::unique_ptr<media::FrameSink> cam;
  bool webcam_failed = false;
  bool display_open = false;
  int64_t last_w = 0, last_h = 0;
  int64_t frames = 0;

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
        // The display's byte order unless the webcam, which takes BGRA, is fed too.
        const bool webcam = cfg_.UsesWebcam() && !webcam_failed && outputs_.make_webcam;
        const media::PixelOrder order = webcam || !outputs_.display
                                            ? media::PixelOrder::kBgra
                                            : outputs_.display->PreferredOrder();
        const auto decode_start = media::StatsClock::now();
        auto frame = dec_->Decode(vf->jpeg, vf->timestamp, order);
        if (st != nullptr) {
          const int64_t ns =
              std::chrono::nanoseconds(media::StatsClock::now() - decode_start).count();
          st->decode.decode_ns.Add(static_cast<uint64_t>(ns));
          st->decode.decode_ns_peak.Note(ns);
          if (!frame.ok()) st->decode.dropped_undecodable.Add();
        }
        if (!frame.ok()) break;  // undecodable frames are dropped silently
        ++frames;
        frame->read_end = vf->read_end;
        // The payload moves into shared ownership, its bytes untouched, for the window to keep.
        frame->jpeg = std::make_shared<const base::Bytes>(std::move(vf->jpeg));
        const media::Frame& f = *frame;
        if (st != nullptr) {
          st->decode.decoded.Add();
          st->decode.width.Set(f.width);
          st->decode.height.Set(f.height);
        }
        if (cfg_.UsesWebcam() && !cam && !webcam_failed && outputs_.make_webcam) {
          cam = outputs_.make_webcam(cfg_.device);
          if (auto opened = cam->Open(f.width, f.height); !opened.ok()) {
            base::Log("corvane: webcam open: " + opened.error().text() + " (disabling webcam output)");
            cam.reset();
            webcam_failed = true;
            break;
          }
        }
        if (cam) {
          if (auto pushed = cam->Push(f); !pushed.ok()) {
            base::Log("corvane: webcam write: " + pushed.error().text());
          }
        }
        last_w = f.width;
        last_h = f.height;
        // The display last: it may take the decoder's buffer rather than copy it.
        if (outputs_.display) {
          if (!display_open) display_open = outputs_.display->Open(f.width, f.height).ok();
          if (display_open) (void)outputs_.display->Push(f);
        }
        break;
      }
      case kAudio: {
        auto af = r->audio().TryTake();
        if (!af) {
          if (r->audio().Closed()) running = false;
          break;
        }
        // Even with audio off: the microphone may be on; the sink drops what it does not play.
        if (!audio_) break;
        if (auto written = audio_->WriteFrame(*af); !written.ok()) {
          audio_log.Log("corvane: audio: " + written.error().text());  // a sender's every block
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
  // The webcam first: a reader of the loopback device sees the stream end before anything else.
  if (cam) (void)cam->Close();
  if (display_open) (void)outputs_.display->Close();
  if (audio_) (void)audio_->Close();
  // The statistics ticker is a deadline of this loop and ends with it.
}

}  // namespace corvane::pipeline
