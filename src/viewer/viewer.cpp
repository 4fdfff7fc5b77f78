#include "viewer/viewer.h"

#include <SDL.h>

#include <algorithm>
#include <optional>
#include <span>
#include <utility>

#include "base/log.h"
#include "config/user_dirs.h"
#include "viewer/overlay.h"
#include "viewer/screenshot.h"
#include "viewer/ui.h"

namespace corvane::viewer {

namespace {

constexpr Color kBlack{0, 0, 0, 0xFF};
constexpr Color kNoSignalBar{0x30, 0x30, 0x30, 0xFF};

}  // namespace

// The window loop's view of the viewer. The frame upload runs first whenever the loop wakes, so
// Update, Layout and Draw all see the same image with its own size.
class Viewer::Loop : public Presenter {
 public:
  explicit Loop(Viewer& v) : v_(v) {}
  void OnEvent(const SDL_Event& ev) override {
    if (v_.gui_.ui) v_.gui_.ui->OnEvent(ev, v_.menu_.menu_open);
  }
  base::Status Update() override { return v_.Update(); }
  bool TakeFrame() override { return v_.TakeFrame(); }
  bool FrameWaiting() override { return v_.mailbox_.Full(); }
  void NextPictureAt(std::chrono::steady_clock::time_point when) override {
    v_.next_picture_ns_.store(when.time_since_epoch().count());
    v_.takes_.Offer(when);
  }
  void Presented() override { v_.Presented(); }
  std::pair<int64_t, int64_t> Layout(int64_t w, int64_t h) override {
    if (w > 0 && h > 0) {
      v_.window_w_.store(w);
      v_.window_h_.store(h);
    }
    return v_.Layout(w, h);
  }
  void Draw(Screen& screen) override { v_.Draw(screen); }
  bool NeedsRedraw() override { return std::exchange(v_.redraw_, false); }

 private:
  Viewer& v_;
};

Placement PlaceFrame(int64_t w, int64_t h, int64_t fw, int64_t fh, double default_scale) {
  Placement p;
  if (fw > 0 && fh > 0) {
    double sx = static_cast<double>(w) / static_cast<double>(fw);
    double sy = static_cast<double>(h) / static_cast<double>(fh);
    p.scale = sx > sy ? sy : sx;
    if (default_scale > 0 && p.scale > default_scale) p.scale = default_scale;
  }
  p.w = static_cast<double>(fw) * p.scale;
  p.h = static_cast<double>(fh) * p.scale;
  p.x = (static_cast<double>(w) - p.w) / 2;
  p.y = (static_cast<double>(h) - p.h) / 2;
  return p;
}

Viewer::Viewer(ViewerOptions cfg, const media::SenderSource* disc)
    : cfg_(std::move(cfg)), disc_(disc), menu_(cfg_, &selections_) {
  if (cfg_.title.empty()) cfg_.title = "Corvane";
}

Viewer::~Viewer() { Shutdown(); }

base::Status Viewer::Open() {
  if (gui_.win) return base::Ok();
  WindowOptions opts;
  opts.title = cfg_.title;
  opts.fullscreen = cfg_.fullscreen;
  opts.width = cfg_.width;
  opts.height = cfg_.height;
  auto win = Window::Open(opts);
  if (!win) return win.error();
  gui_.win = std::move(*win);
  auto ui = Ui::Create(gui_.win->sdl(), gui_.win->renderer());
  if (!ui) {
    std::exchange(gui_, Gui{});
    return ui.error();
  }
  gui_.ui = std::move(*ui);
  opened_at_ = std::chrono::steady_clock::now();
  preferred_order_.store(gui_.win->NativeOrder());
  base::MutexLock lock(&mu_);
  if (!ended_) wake_ = gui_.win.get();
  return base::Ok();
}

base::Result<bool> Viewer::Step(bool present) {
  if (!gui_.win) return base::Error("viewer: window not open");
  Loop loop(*this);
  auto running = gui_.win->Tick(loop);
  if (running && *running && present) gui_.win->Present(loop);
  return running;
}

base::Result<bool> Viewer::Refresh() {
  if (!gui_.win) return base::Error("viewer: window not open");
  Loop loop(*this);
  bool drew = false;
  if (!gui_.win->Refresh(loop, &drew)) return base::Error("viewer: window closed");
  if (drew) gui_.win->Present(loop);
  return drew;
}

base::Status Viewer::Run() {
  if (auto st = Open(); !st) return st;
  Loop loop(*this);
  auto st = RunLoop(*gui_.win, loop);
  if (cfg_.loop_ended) cfg_.loop_ended();
  Shutdown();
  return st;
}

void Viewer::Shutdown() {
  {
    base::MutexLock lock(&mu_);
    ended_ = true;  // from here on SetFrame must not reach for SDL's objects
    wake_ = nullptr;
  }
  std::exchange(gui_, Gui{});  // the old one goes here, in its members' reverse order
}

void Viewer::SetFrame(const media::Frame* f) {
  if (f == nullptr || !media::WellFormed(*f)) return;  // would make the upload read past the pixels
  media::Frame frame = *f;
  if (!frame.buffer) {
    std::shared_ptr<media::PixelBuffer> copy = copies_.Acquire(f->pix.size());
    std::copy(f->pix.begin(), f->pix.end(), copy->data());
    frame.pix = std::span<const uint8_t>(copy->data(), f->pix.size());
    frame.buffer = std::move(copy);
  }
  base::MutexLock lock(&mu_);
  if (ended_) return;
  const bool replaced = mailbox_.Put(std::move(frame));
  if (replaced && cfg_.stats != nullptr) cfg_.stats->display.dropped_replaced.Add();
  // One wake per frame taken; a frame that replaces one not taken yet rides on its wake.
  if (!replaced && wake_ != nullptr) wake_->Wake();
}

bool Viewer::TakeFrame() {
  std::optional<media::Frame> frame = mailbox_.TryTake();
  if (!frame) return false;
  if (!gui_.win) return false;
  const int64_t w = frame->width, h = frame->height;
  if (gui_.img && gui_.img->Width() == w && gui_.img->Height() == h &&
      gui_.img->order() == frame->order) {
    if (!gui_.img->Take(*frame)) return false;
  } else {
    // A new image replaces the old one only once it holds the frame, so Draw never sees an
    // image with another image's size.
    auto img = gui_.win->CreateImage(w, h, frame->order);
    if (!img) return false;  // the renderer cannot hold a frame this size: keep the last one
    if (!(*img)->Take(*frame)) return false;
    gui_.img = std::move(*img);
  }
  log_w_ = w;
  log_h_ = h;
  shown_read_end_ = frame->read_end;
  shown_jpeg_ = std::move(frame->jpeg);
  picture_at_ = std::chrono::steady_clock::now();
  if (cfg_.link != nullptr) picture_generation_ = cfg_.link->Get().generation;
  // The words drawn last were worked out before this picture came; until the next Update says
  // again, a picture between ticks is shown without them (they may no longer hold).
  status_stale_ = !status_.lines.empty();
  unpresented_ = true;
  no_signal_ = false;
  redraw_ = true;
  return true;
}

void Viewer::Presented() {
  if (!unpresented_) return;
  unpresented_ = false;
#ifdef CORVANE_FRAME_TRACE
  // One line per presented frame, for the whole-program benchmark's median and p99.
  if (shown_read_end_ != std::chrono::steady_clock::time_point{}) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - shown_read_end_);
    base::Logf("corvane: trace present %lld us after read", static_cast<long long>(us.count()));
  }
#endif
  media::Statistics* st = cfg_.stats;
  if (st == nullptr) return;
  st->display.shown.Add();
  if (shown_read_end_ != std::chrono::steady_clock::time_point{}) {
    const int64_t ns =
        std::chrono::nanoseconds(std::chrono::steady_clock::now() - shown_read_end_).count();
    st->display.latency_ns.Add(static_cast<uint64_t>(ns));
    st->display.latency_ns_peak.Note(ns);
  }
}

void Viewer::TakeScreenshot() {
  if (!shown_jpeg_) {
    base::Log("corvane: screenshot: no frame on screen");
    return;
  }
  // Written on the writer's thread: a 200 MB frame or a slow disk held the window for 0.4 s.
  if (!screenshots_) screenshots_ = std::make_unique<ScreenshotWriter>();
  screenshots_->Save(shown_jpeg_, std::chrono::system_clock::now());
}

void Viewer::Close() {
  gui_.img.reset();
  {
    base::MutexLock lock(&mu_);
    ended_ = true;
  }
  mailbox_.Clear();
  shown_jpeg_.reset();
}

base::Status Viewer::Update() {
  bool menu_opened = false;
  if (gui_.win) {
    const Keys& keys = gui_.win->keys();
    // Relative to what the window system reports, so F11 stays right after the window manager
    // changed the state by itself.
    if (keys.JustPressed(Key::kF11)) gui_.win->SetFullscreen(!gui_.win->Fullscreen());
    if (keys.JustPressed(Key::kM) || keys.JustPressed(Key::kEscape)) {
      menu_.menu_open = !menu_.menu_open;
      if (menu_.menu_open && cfg_.list_devices) menu_.RefreshDevices(cfg_.list_devices());
      menu_opened = menu_.menu_open;
      redraw_ = true;  // a menu that just closed has to be drawn away
    }
    if (keys.JustPressed(Key::kI)) menu_.stats_on = !menu_.stats_on;
    if (keys.JustPressed(Key::kS)) TakeScreenshot();
    if (keys.JustPressed(Key::kR) && cfg_.toggle_recording) cfg_.toggle_recording();
    if (cfg_.av_sync != nullptr) {
      const int64_t step = (keys.JustPressed(Key::kRightBracket) ? media::kAvOffsetStepMs : 0) -
                           (keys.JustPressed(Key::kLeftBracket) ? media::kAvOffsetStepMs : 0);
      if (step != 0) {
        const int64_t offset = cfg_.av_sync->Shift(step);
        if (cfg_.stats != nullptr) cfg_.stats->audio.av_offset_ms.Set(offset);
        base::Logf("corvane: av offset %+lld ms", static_cast<long long>(offset));
      }
    }
  }
  bool heard_now = false;
  const media::LinkStatus::View link =
      cfg_.link != nullptr ? cfg_.link->Get() : media::LinkStatus::View{};
  if (disc_ != nullptr || cfg_.link != nullptr || !cfg_.pinned.name.empty()) {
    std::vector<media::Sender> senders;
    if (disc_ != nullptr) senders = disc_->Senders();
    heard_now = !senders.empty();
    // Senders that are not announced are still choices: the running stream's (a --connect
    // address, a sender gone quiet) and the pinned one.
    auto add = [&senders](const media::Sender& s) {
      if (s.name.empty()) return;
      for (const auto& o : senders) {
        if (o.name == s.name && o.address == s.address && o.port == s.port) return;
      }
      senders.push_back(s);
    };
    if (link.phase != media::LinkStatus::Phase::kIdle) add(link.sender);
    add(cfg_.pinned);
    menu_.RefreshSenders(std::move(senders));
  }
  // The menu opens on what runs now, not on the first entry or on choices never applied.
  if (menu_opened && link.phase != media::LinkStatus::Phase::kIdle) {
    menu_.ShowCurrent(link.sender, link.mode, link.device, link.audio);
  }
  if (UpdateStatus(heard_now)) redraw_ = true;
  const bool status = !status_.lines.empty();
  const bool overlay = menu_.stats_on && cfg_.stats != nullptr;
  if (overlay != overlay_shown_) {
    overlay_shown_ = overlay;
    overlay_sequence_ = ~uint64_t{0};  // build the lines now, from what was published last
    redraw_ = true;                    // shown or taken away
  }
  if (overlay && cfg_.stats->LatestSequence() != overlay_sequence_) {
    // The figures change about twice a second; only then does the overlay alone need a frame.
    media::StatsSnapshot s = cfg_.stats->Latest();
    overlay_sequence_ = s.sequence;
    overlay_lines_ = OverlayLines(s);
    redraw_ = true;
  }
  // Read from the recorder's counters each tick: its text changes once a second, and only then
  // does the marker alone need a frame.
  std::string marker;
  if (cfg_.stats != nullptr && cfg_.stats->record.on.Load() != 0) {
    const media::StatsClock::time_point started{
        std::chrono::nanoseconds(cfg_.stats->record.started_ns.Load())};
    marker = RecMarker(std::chrono::duration<double>(media::StatsClock::now() - started).count(),
                       cfg_.stats->record.bytes.Load());
  }
  if (marker != rec_marker_) {
    rec_marker_ = std::move(marker);
    redraw_ = true;
  }
  const bool rec = !rec_marker_.empty();
  if ((menu_.menu_open || overlay || rec || status) && gui_.ui) {
    if (menu_.menu_open) redraw_ = true;  // the toolkit draws every tick while the menu shows
    auto [w, h] = Layout(0, 0);
    gui_.ui->Update(w, h, [this, overlay, rec, width = w, height = h] {
      // First, so the menu and the overlay stand over the words.
      DrawStatus(status_, static_cast<float>(width), static_cast<float>(height),
                 gui_.ui->status_font());
      if (menu_.menu_open) menu_.SettingsWindow();
      if (overlay) DrawOverlay(overlay_lines_, static_cast<float>(width));
      if (rec) DrawRecMarker(rec_marker_, static_cast<float>(width), static_cast<float>(height));
    });
    ApplyFullscreenChoice();
  }
  return base::Ok();
}

void Viewer::ApplyFullscreenChoice() {
  const std::optional<bool> want = std::exchange(menu_.connected_fullscreen, std::nullopt);
  // Only a changed choice moves the window: pressing Connect to change sender leaves alone a
  // full screen that --fullscreen or F11 chose while the button stayed off.
  if (!want || *want == fullscreen_choice_) return;
  fullscreen_choice_ = *want;
  if (gui_.win) gui_.win->SetFullscreen(*want);
}

std::pair<int64_t, int64_t> Viewer::Layout(int64_t /*outside_width*/, int64_t /*outside_height*/) {
  if (cfg_.width > 0 && cfg_.height > 0) return {cfg_.width, cfg_.height};
  if (log_w_ > 0 && log_h_ > 0) return {log_w_, log_h_};
  return {kDefaultScreenWidth, kDefaultScreenHeight};
}

void Viewer::Draw(Screen& screen) {
  if (!gui_.img) no_signal_ = true;
  if (no_signal_) {
    screen.Fill(kBlack);
    DrawNoSignal(screen);
  } else {
    Placement p = PlaceFrame(screen.Width(), screen.Height(), log_w_, log_h_, cfg_.default_scale);
    // A picture that covers the whole window leaves nothing to clear: on the CPU the clear costs
    // as much as a copy of the window.
    if (!screen.Covers(*gui_.img, p.scale, p.x, p.y)) screen.Fill(kBlack);
    screen.DrawImage(*gui_.img, p.scale, p.x, p.y);
  }
  const bool status = !status_.lines.empty() && !status_stale_;
  if ((menu_.menu_open || overlay_shown_ || !rec_marker_.empty() || status) && gui_.ui) {
    gui_.ui->Draw(screen);
  }
}

bool Viewer::UpdateStatus(bool heard_now) {
  if (cfg_.link == nullptr || !gui_.win) return false;
  heard_any_ = heard_any_ || heard_now;
  const auto now = std::chrono::steady_clock::now();
  StatusFacts facts;
  facts.link = cfg_.link->Get();
  facts.heard_any = heard_any_;
  facts.since_open = now - opened_at_;
  facts.picture = static_cast<bool>(gui_.img);
  facts.picture_generation = picture_generation_;
  facts.since_frame = now - picture_at_;
  StatusText next = DescribeStatus(facts);
  const bool was_stale = std::exchange(status_stale_, false);
  if (next == status_) return was_stale;  // words held back for a picture are drawn again
  status_ = std::move(next);
  gui_.win->SetTitle(WindowTitle(status_.sender));
  return true;
}

void Viewer::DrawNoSignal(Screen& screen) {
  screen.FillRect(8, screen.Height() - 22, 160, 14, kNoSignalBar);
}

}  // namespace corvane::viewer
