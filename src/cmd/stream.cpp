/*
 * Runs a background loop that turns received video and audio into window, webcam and sound output
 * until it is told to stop or one of the two inputs closes. start() creates the receiver and hands
 * it to consume() on a new thread; setAudio() reaches that thread through an atomic flag, close()
 * through a signal. A second signal comes back once the loop has ended and the receiver is closed,
 * and close() waits for it before joining.
 */
#include "cmd/stream.h"

#include "base/log.h"
#include "base/waker.h"
#include "webcam/writer.h"

namespace corvane::cmd {

namespace {
const char* OnOff(bool b) { return b ? "on" : "off"; }
}  // namespace

stream::stream(receive::Sender sender, config::Config cfg, decode::Decoder* dec, FrameFn viewer,
               StreamOptions opts)
    : sender_(std::move(sender)),
      cfg_(std::move(cfg)),
      dec_(dec),
      viewer_(std::move(viewer)),
      opts_(opts),
      audio_(audio::NewSink()),
      audioOn_(cfg_.Audio) {}

// The loop watches stopCh, not the jthread's own stop token, so letting consumer_ be destroyed
// without close() would not tell it to end.
stream::~stream() { close(); }

std::unique_ptr<stream> newStream(receive::Sender sender, config::Config cfg,
                                  decode::Decoder* dec, FrameFn viewer, StreamOptions opts) {
  return std::make_unique<stream>(std::move(sender), std::move(cfg), dec, std::move(viewer), opts);
}

void stream::start() {
  std::shared_ptr<base::Signal> stopCh;
  std::shared_ptr<base::Signal> done;
  {
    std::lock_guard lock(mu_);
    stopCh_ = std::make_shared<base::Signal>();
    done_ = std::make_shared<base::Signal>();
    stopCh = stopCh_;
    done = done_;
  }
  receiver_ = receive::NewReceiver(sender_);
  std::string name = sender_.String();
  // Set before Start() so that an early disconnect is reported too; the name is captured by value,
  // so the callback needs nothing from the stream.
  receiver_->OnDisconnect = [name](const base::Error& err) {
    base::Log("corvane: disconnected from " + name + ": " + err.text());
  };
  base::Log("corvane: connecting to " + name + " (mode " + cfg_.Mode + ")");
  receiver_->Start();
  receive::Receiver* r = receiver_.get();
  consumer_ = std::jthread([this, r, stopCh, done] {
    consume(r, stopCh.get());
    r->Close();
    done->Close();
  });
}

void stream::setAudio(bool on) {
  {
    std::lock_guard lock(mu_);
    cfg_.Audio = on;
    audioOn_.store(on);
    audio_->SetEnabled(on);
  }
  base::Log(std::string("corvane: audio ") + OnOff(on));
}

// Before start() both pointers are null and there is no thread, so this does nothing.
void stream::close() {
  std::shared_ptr<base::Signal> done;
  {
    std::lock_guard lock(mu_);
    if (stopCh_) stopCh_->Close();
    done = done_;
  }
  if (done) done->Wait();
  if (consumer_.joinable()) consumer_.join();
}

void stream::consume(receive::Receiver* r, base::Signal* stopCh) {
  base::Ticker stats(opts_.statsPeriod);
  audio_->SetEnabled(audioOn_.load());

  std::unique_ptr<webcam::Writer> cam;  // opened at the first decoded frame in a webcam mode
  bool webcamFailed = false;
  int64_t lastW = 0, lastH = 0;
  int64_t frames = 0;

  // The first three values follow the order of the selector's list; kTick stands for the deadline
  // given to Wait.
  enum { kVideo, kAudio, kStop, kTick };
  base::Selector sel({&r->Video, &r->Audio, stopCh});
  for (bool running = true; running;) {
    switch (sel.Wait(stats.Due())) {
      case kVideo: {
        auto vf = r->Video.TryTake();
        if (!vf) {
          // An empty take alone does not end the loop, only one on a closed input.
          if (r->Video.Closed()) running = false;
          break;
        }
        auto frame = dec_->Decode(vf->JPEG, vf->Timestamp);
        if (!frame.ok()) break;  // undecodable frames are dropped silently
        ++frames;
        const decode::Frame& f = *frame;
        if (cfg_.UsesWebcam() && !cam && !webcamFailed) {
          auto w = webcam::Writer::Open(cfg_.Device, f.Width, f.Height);
          if (!w.ok()) {
            base::Log("corvane: webcam open: " + w.error().text() +
                      " (disabling webcam output)");
            webcamFailed = true;
            break;
          }
          cam = std::move(*w);
          base::Logf("corvane: webcam %s opened at %lldx%lld", cfg_.Device.c_str(),
                     static_cast<long long>(f.Width), static_cast<long long>(f.Height));
        }
        if (cam) {
          // A failed write is only logged and the next frame tries again, whereas a failed open is
          // not retried.
          if (auto st = cam->WriteFrame(f.Pix, f.Width, f.Height); !st.ok()) {
            base::Log("corvane: webcam write: " + st.error().text());
          }
        }
        lastW = f.Width;
        lastH = f.Height;
        if (viewer_) viewer_(&f);
        break;
      }
      case kAudio: {
        auto af = r->Audio.TryTake();
        if (!af) {
          if (r->Audio.Closed()) running = false;
          break;
        }
        // Tested after the take, so blocks do not pile up while audio is off.
        if (!audioOn_.load()) break;  // audio off: the block is dropped
        if (auto st = audio_->WriteFrame(*af); !st.ok()) {
          base::Log("corvane: audio: " + st.error().text());
        }
        break;
      }
      case kStop:
        running = false;
        break;
      case kTick:
        // The size outlives a stall: 150 frames decoded in one period log 150, and a silent period
        // after it logs 0 at the same size.
        if (lastW > 0) {
          base::Logf("corvane: streaming %lldx%lld (%lld frames/5s) via %s",
                     static_cast<long long>(lastW), static_cast<long long>(lastH),
                     static_cast<long long>(frames), cfg_.Mode.c_str());
        }
        frames = 0;
        stats.Advance();
        break;
    }
  }
  // The webcam first: a reader of the loopback device sees the stream end before anything else.
  if (cam) (void)cam->Close();
  (void)audio_->Close();
  // The statistics ticker is a deadline of this loop and ends with it.
}

}  // namespace corvane::cmd
