/*
 * Keeps at most one stream running and lets a single task decide when to replace it. start
 * launches a pinned sender itself and then the task; run waits for a menu selection, the stop
 * signal or a tick, and new streams come out of switchTo. stream_ has no lock: start hands it to
 * the task, and stop takes it over after the join.
 */
#include "cmd/controller.h"

#include "base/log.h"
#include "base/quote.h"
#include "base/waker.h"

namespace corvane::cmd {

namespace {
const char* OnOff(bool b) { return b ? "on" : "off"; }
}  // namespace

streamController::streamController(base::Queue<viewer::Selection>* selections, FrameFn viewer,
                                   decode::Decoder* dec, const receive::SenderSource* disc,
                                   config::Config cfg, receive::Sender manual,
                                   ControllerOptions opts)
    : selections_(selections),
      viewer_(std::move(viewer)),
      dec_(dec),
      disc_(disc),
      cfg_(std::move(cfg)),
      manual_(std::move(manual)),
      opts_(opts) {}

streamController::~streamController() { stop(); }

void streamController::start() {
  std::shared_ptr<base::Signal> stopCh;
  {
    std::lock_guard lock(mu_);
    stopCh_ = std::make_shared<base::Signal>();
    stopCh = stopCh_;
  }
  // Must come before the task is launched: switchTo changes stream_ without a lock, and with a
  // pinned sender the tick in run starts nothing.
  if (hasManual()) switchTo({manual_, cfg_});
  task_ = std::jthread([this] { run(); });
}

void streamController::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopCh_) stopCh_->Close();
  }
  // The destructor may call stop a second time: the task is then no longer joinable and stream_ is
  // null, so nothing is closed twice.
  if (task_.joinable()) task_.join();
  if (stream_) {
    stream_->close();
    stream_.reset();
  }
}

std::optional<receive::Sender> streamController::findSender(const std::string& name) const {
  if (disc_ == nullptr) return std::nullopt;
  for (auto& s : disc_->Senders()) {
    if (s.Name == name) return s;
  }
  return std::nullopt;
}

std::optional<Selection> streamController::resolveInitial() const {
  if (disc_ == nullptr) return std::nullopt;
  auto list = disc_->Senders();
  if (list.empty()) return std::nullopt;
  return Selection{list.front(), cfg_};
}

void streamController::switchTo(Selection sel) {
  // Both streams use the same dec_ and viewer_, so the old one is closed before the new one is
  // built.
  if (stream_) {
    stream_->close();
    stream_.reset();
  }
  std::string mode = sel.cfg.Mode;
  std::string name = sel.sender.String();
  stream_ = newStream(std::move(sel.sender), std::move(sel.cfg), dec_, viewer_, opts_.stream);
  stream_->start();
  base::Log("corvane: streaming from " + name + " (mode " + mode + ")");
}

void streamController::handle(const viewer::Selection& sel) {
  auto found = findSender(sel.Sender);
  if (!found) {
    base::Log("corvane: sender " + base::Quote(sel.Sender) + " no longer available");
    return;
  }
  if (stream_ && stream_->sender().Name == found->Name && stream_->cfg().Mode == sel.Mode &&
      stream_->cfg().Device == sel.Device) {
    stream_->setAudio(sel.Audio);
    cfg_.Audio = sel.Audio;
    base::Log(std::string("corvane: audio ") + OnOff(sel.Audio));
    return;
  }
  cfg_.Mode = sel.Mode;
  cfg_.Device = sel.Device;
  cfg_.Window.Fullscreen = sel.Fullscreen;
  cfg_.Audio = sel.Audio;
  base::Log("corvane: switching to " + found->String() + " (mode " + cfg_.Mode + ", device " +
            base::Quote(cfg_.Device) + ", audio " + OnOff(cfg_.Audio) + ")");
  switchTo({*found, cfg_});
}

void streamController::run() {
  std::shared_ptr<base::Signal> stopCh;
  {
    std::lock_guard lock(mu_);
    // This reference keeps the signal alive as long as sel, which holds only a raw pointer to it.
    stopCh = stopCh_;
  }
  base::Ticker timer(opts_.tick);
  // The order must match the source list below: Wait returns 0 for the queue, 1 for the signal,
  // and 2, the number of sources, for a passed deadline.
  enum { kSelection, kStop, kTick };
  base::Selector sel({selections_, stopCh.get()});
  for (;;) {
    size_t ready = sel.Wait(timer.Due());
    if (stopCh->IsClosed()) return;  // stop wins over anything else that is ready
    switch (ready) {
      case kSelection:
        if (auto s = selections_->TryTake()) handle(*s);
        break;
      case kStop:
        return;
      case kTick:
        // Without this, Due() would stay in the past and Wait would return at once on the next
        // round.
        timer.Advance();
        if (stream_ || hasManual()) break;
        if (auto initial = resolveInitial()) switchTo(std::move(*initial));
        break;
    }
  }
}

}  // namespace corvane::cmd
