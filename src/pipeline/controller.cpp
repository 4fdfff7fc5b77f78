/*
 * Runs one stream at a time and closes the old one before the next is built. Start may open the
 * pinned sender's stream itself; after that a task looping in Run does the switching. A menu
 * selection passes through Handle and FindSender, a timer tick through ResolveInitial or the
 * fallback, and both can end in SwitchTo. stream_ and cfg_ have no lock: Start uses them before
 * the task exists, and Stop joins the task before it touches stream_.
 */
#include "pipeline/controller.h"

#include "base/log.h"
#include "base/quote.h"
#include "base/signal.h"
#include "base/strings.h"
#include "base/waker.h"

namespace corvane::pipeline {

StreamController::StreamController(base::Queue<media::Selection>* selections,
                                   const Outputs& outputs, decode::DecodePool* dec,
                                   const media::SenderSource* disc, config::Config cfg,
                                   media::Sender manual, ControllerOptions opts)
    : selections_(selections),
      outputs_(outputs),
      dec_(dec),
      disc_(disc),
      cfg_(std::move(cfg)),
      manual_(std::move(manual)),
      opts_(opts) {}

StreamController::~StreamController() { Stop(); }

void StreamController::Start() {
  started_ = std::chrono::steady_clock::now();
  if (HasManual()) SwitchTo({manual_, cfg_});
  task_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

// Harmless before Start and when repeated: the task is then not joinable and stream_ is null, so
// the destructor can follow an explicit Stop.
void StreamController::Stop() {
  task_.request_stop();
  if (task_.joinable()) task_.join();
  if (stream_) {
    stream_->Close();
    stream_.reset();
  }
}

// Two passes, exact match first, then name alone. If "cam" at port 5000 is asked for while
// discovery hears "cam" at 6000 and the running stream uses 5000, the running sender wins.
std::optional<media::Sender> StreamController::FindSender(const std::string& name,
                                                          const std::string& address,
                                                          int64_t port) const {
  auto same = [&](const media::Sender& s) {
    return s.name == name && s.address == address && s.port == port;
  };
  std::vector<media::Sender> heard;
  if (disc_ != nullptr) heard = disc_->Senders();
  for (auto& s : heard) {
    if (same(s)) return s;
  }
  if (stream_ && same(stream_->sender())) return stream_->sender();
  if (HasManual() && same(manual_)) return manual_;
  for (auto& s : heard) {
    if (s.name == name) return s;
  }
  // Without the empty test, a nameless running sender would match a nameless request; HasManual
  // covers that for the pinned one.
  if (stream_ && !name.empty() && stream_->sender().name == name) return stream_->sender();
  if (HasManual() && manual_.name == name) return manual_;
  return std::nullopt;
}

std::optional<StreamRequest> StreamController::ResolveInitial() const {
  if (disc_ == nullptr) return std::nullopt;
  auto list = disc_->Senders();
  if (list.empty()) return std::nullopt;
  return StreamRequest{list.front(), cfg_};
}

void StreamController::SwitchTo(StreamRequest request) {
  if (stream_) {
    // Close joins the old consumer, which closes its sinks, so two streams never share the
    // outputs.
    stream_->Close();
    stream_.reset();
  }
  // The stream says "connecting to" now and "streaming from" once something came through.
  stream_ = std::make_unique<Stream>(std::move(request.sender), std::move(request.config), dec_,
                                     outputs_, opts_.stream);
  stream_->Start();
}

void StreamController::Handle(const media::Selection& sel) {
  // The microphone outlives streams: switched whether or not the sender is still there.
  if (sel.microphone != cfg_.mic) {
    cfg_.mic = sel.microphone;
    base::Log(std::string("corvane: microphone ") + base::OnOff(cfg_.mic));
    if (outputs_.use_microphone) outputs_.use_microphone(cfg_.mic);
  }
  auto found = FindSender(sel.sender, sel.address, sel.port);
  if (!found) {
    base::Log("corvane: sender " + base::Quote(sel.sender) + " no longer available");
    return;
  }
  // The same sender (by where it is, not only by name) with the same mode and device: nothing
  // to reconnect for; only the audio choice is applied.
  if (stream_ && stream_->sender().name == found->name &&
      stream_->sender().address == found->address && stream_->sender().port == found->port &&
      stream_->config().mode == sel.mode && stream_->config().device == sel.device) {
    stream_->SetAudio(sel.audio);
    cfg_.audio = sel.audio;
    base::Log(std::string("corvane: audio ") + base::OnOff(sel.audio));
    return;
  }
  // Changed only once a sender is found: a selection that fails leaves mode, device and audio as
  // they were.
  cfg_.mode = sel.mode;
  cfg_.device = sel.device;
  cfg_.audio = sel.audio;
  base::Log("corvane: switching to " + found->String() + " (mode " + cfg_.mode + ", device " +
            base::Quote(cfg_.device) + ", audio " + base::OnOff(cfg_.audio) + ")");
  SwitchTo({*found, cfg_});
}

void StreamController::Run(const std::stop_token& stop) {
  // The selector below waits on sources; the stop reaches it as one more source.
  base::Signal stopped;
  // Declared after the signal, so destroyed first; its destructor waits for a running callback,
  // which thus never touches a dead signal.
  std::stop_callback wake(stop, [&stopped] { stopped.Close(); });
  base::Ticker timer(opts_.tick);
  // Must follow the selector's source order; kTick, one past the last source, means the deadline
  // passed.
  enum { kSelection, kStop, kTick };
  base::Selector sel({selections_, &stopped});
  for (;;) {
    size_t ready = sel.Wait(timer.Due());
    if (stop.stop_requested()) return;  // stop wins over anything else that is ready
    switch (ready) {
      case kSelection:
        if (auto s = selections_->TryTake()) Handle(*s);
        break;
      case kStop:
        return;
      case kTick:
        timer.Advance();
        if (HasManual() || (stream_ && !from_fallback_)) break;
        if (auto initial = ResolveInitial()) {
          // Hearing the running sender's own name keeps the stream; clearing the flag stops
          // further switching by the timer.
          const bool same = stream_ && stream_->sender().name == initial->sender.name;
          from_fallback_ = false;
          if (!same) SwitchTo(std::move(*initial));
          break;
        }
        // By default a tick 2 s after Start does nothing and one at 3 s asks; if no sender is
        // given, the next tick asks again.
        if (!stream_ && opts_.fallback &&
            std::chrono::steady_clock::now() - started_ >= opts_.fallback_after) {
          if (auto s = opts_.fallback()) {
            base::Log("corvane: no sender heard; dialling " + s->String() +
                      ", streamed from before");
            from_fallback_ = true;
            SwitchTo({std::move(*s), cfg_});
          }
        }
        break;
    }
  }
}

}  // namespace corvane::pipeline
