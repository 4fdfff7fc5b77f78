#include "viewer/viewer.h"

#include <SDL.h>

#include <utility>

#include "viewer/ui.h"

namespace corvane::viewer {

namespace {

constexpr game::Color kBlack{0, 0, 0, 0xFF};
constexpr game::Color kNoSignalBar{0x30, 0x30, 0x30, 0xFF};

}  // namespace

// The game loop's view of the viewer. The frame upload runs first in each tick, so Update,
// Layout and Draw all see the same image with its own size.
class Viewer::Loop : public game::Game {
 public:
  explicit Loop(Viewer& v) : v_(v) {}
  void OnEvent(const SDL_Event& ev) override {
    if (v_.ui_) v_.ui_->OnEvent(ev, v_.menu_.menuOpen);
  }
  base::Status Update() override {
    v_.takeFrame();
    return v_.Update();
  }
  std::pair<int64_t, int64_t> Layout(int64_t w, int64_t h) override { return v_.Layout(w, h); }
  void Draw(game::Screen& screen) override { v_.Draw(screen); }
  bool NeedsRedraw() override { return std::exchange(v_.redraw_, false); }

 private:
  Viewer& v_;
};

Placement placeFrame(int64_t w, int64_t h, int64_t fw, int64_t fh, double defaultScale) {
  Placement p;
  if (fw > 0 && fh > 0) {
    double sx = static_cast<double>(w) / static_cast<double>(fw);
    double sy = static_cast<double>(h) / static_cast<double>(fh);
    p.Scale = sx > sy ? sy : sx;
    if (defaultScale > 0 && p.Scale > defaultScale) p.Scale = defaultScale;
  }
  p.W = static_cast<double>(fw) * p.Scale;
  p.H = static_cast<double>(fh) * p.Scale;
  p.X = (static_cast<double>(w) - p.W) / 2;
  p.Y = (static_cast<double>(h) - p.H) / 2;
  return p;
}

Viewer::Viewer(Config cfg, const receive::SenderSource* disc)
    : cfg_(std::move(cfg)), disc_(disc), menu_(cfg_, &Selection) {
  if (cfg_.Title.empty()) cfg_.Title = "Corvane";
}

Viewer::~Viewer() { Shutdown(); }

std::unique_ptr<Viewer> New(Config cfg, const receive::SenderSource* disc) {
  return std::make_unique<Viewer>(std::move(cfg), disc);
}

base::Status Viewer::Open() {
  if (win_) return base::Ok();
  game::WindowOptions opts;
  opts.Title = cfg_.Title;
  opts.Fullscreen = cfg_.Fullscreen;
  opts.Width = cfg_.Width;
  opts.Height = cfg_.Height;
  auto win = game::Window::Open(opts);
  if (!win) return win.error();
  win_ = std::move(*win);
  auto ui = Ui::New(win_->sdl(), win_->renderer());
  if (!ui) {
    win_.reset();
    return ui.error();
  }
  ui_ = std::move(*ui);
  return base::Ok();
}

base::Result<bool> Viewer::Step(bool present) {
  if (!win_) return base::Error("viewer: window not open");
  Loop loop(*this);
  auto running = win_->Tick(loop);
  if (running && *running && present) win_->Present();
  return running;
}

base::Status Viewer::Run() {
  if (auto st = Open(); !st) return st;
  Loop loop(*this);
  auto st = game::Run(*win_, loop);
  Shutdown();
  return st;
}

void Viewer::Shutdown() {
  {
    std::lock_guard lock(mu_);
    ended_ = true;  // from here on SetFrame must not reach for SDL's objects
  }
  // Texture and UI before the renderer that they belong to.
  img_.Release();
  ui_.reset();
  win_.reset();
}

void Viewer::SetFrame(const decode::Frame* f) {
  if (f == nullptr || f->Width <= 0 || f->Height <= 0) return;
  size_t need = 0;
  if (__builtin_mul_overflow(static_cast<uint64_t>(f->Width), static_cast<uint64_t>(f->Height),
                             &need) ||
      __builtin_mul_overflow(need, size_t{4}, &need) || f->Pix.size() != need) {
    return;  // would make the upload read past the pixels
  }
  std::lock_guard lock(mu_);
  if (ended_) return;
  // Same size as the buffer's last frame: assign reuses its storage.
  pending_.assign(f->Pix.begin(), f->Pix.end());
  pendingW_ = f->Width;
  pendingH_ = f->Height;
  fresh_ = true;
}

void Viewer::takeFrame() {
  int64_t w = 0, h = 0;
  {
    std::lock_guard lock(mu_);
    if (!fresh_) return;
    fresh_ = false;
    std::swap(pending_, uploadPix_);
    w = pendingW_;
    h = pendingH_;
  }
  if (!win_) return;
  if (!img_ || img_.Width() != w || img_.Height() != h) {
    auto img = game::Image::Create(win_->renderer(), w, h);
    if (!img) return;  // the renderer cannot hold a frame this size: keep showing the last one
    img_.Release();
    img_ = std::move(*img);
  }
  if (!img_.Write(uploadPix_)) return;
  logW_ = w;
  logH_ = h;
  noSignal_ = false;
  redraw_ = true;
}

void Viewer::Close() {
  img_.Release();
  std::lock_guard lock(mu_);
  ended_ = true;
  fresh_ = false;
  std::vector<uint8_t>().swap(pending_);
  std::vector<uint8_t>().swap(uploadPix_);
}

base::Status Viewer::Update() {
  if (win_) {
    const game::Keys& keys = win_->keys();
    // Relative to what the window system reports, so F11 stays right after the window manager
    // changed the state by itself.
    if (keys.JustPressed(game::Key::F11)) win_->SetFullscreen(!win_->Fullscreen());
    if (keys.JustPressed(game::Key::M) || keys.JustPressed(game::Key::Escape)) {
      menu_.menuOpen = !menu_.menuOpen;
      redraw_ = true;  // a menu that just closed has to be drawn away
    }
  }
  if (disc_ != nullptr) menu_.RefreshSenders(disc_->Senders());
  if (menu_.menuOpen && ui_) {
    redraw_ = true;  // the toolkit draws every tick while it is shown
    auto [w, h] = Layout(0, 0);
    ui_->Update(w, h, [this] { menu_.settingsWindow(); });
  }
  return base::Ok();
}

std::pair<int64_t, int64_t> Viewer::Layout(int64_t /*outsideWidth*/, int64_t /*outsideHeight*/) {
  if (cfg_.Width > 0 && cfg_.Height > 0) return {cfg_.Width, cfg_.Height};
  if (logW_ > 0 && logH_ > 0) return {logW_, logH_};
  return {kDefaultScreenWidth, kDefaultScreenHeight};
}

void Viewer::Draw(game::Screen& screen) {
  screen.Fill(kBlack);
  if (!img_) noSignal_ = true;
  if (noSignal_) {
    drawNoSignal(screen);
  } else {
    Placement p = placeFrame(screen.Width(), screen.Height(), logW_, logH_, cfg_.DefaultScale);
    screen.DrawImage(img_, p.Scale, p.X, p.Y);
  }
  if (menu_.menuOpen && ui_) ui_->Draw(screen);
}

void Viewer::drawNoSignal(game::Screen& screen) {
  screen.FillRect(8, screen.Height() - 22, 160, 14, kNoSignalBar);
}

}  // namespace corvane::viewer
