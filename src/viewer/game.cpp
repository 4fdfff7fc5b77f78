#include "viewer/game.h"

#include <SDL.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <thread>

namespace corvane::viewer::game {

namespace {

base::Error SdlError(const char* what) {
  return base::Error(std::string("sdl: ") + what + ": " + SDL_GetError());
}

// Decoded frames are B, G, R, A bytes; SDL names that byte order BGRA32 whatever the host's
// endianness (ARGB8888 on little-endian machines).
constexpr Uint32 kPixelFormat = SDL_PIXELFORMAT_BGRA32;

constexpr int kDefaultWidth = 1280;
constexpr int kDefaultHeight = 720;

int ClampInt(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX)); }

}  // namespace

void Image::Deleter::operator()(SDL_Texture* t) const { SDL_DestroyTexture(t); }

base::Result<Image> Image::Create(SDL_Renderer* renderer, int64_t width, int64_t height) {
  if (width <= 0 || height <= 0 || width > INT_MAX || height > INT_MAX) {
    return base::Error("sdl: bad image size");
  }
  SDL_Texture* t = SDL_CreateTexture(renderer, kPixelFormat, SDL_TEXTUREACCESS_STREAMING,
                                     static_cast<int>(width), static_cast<int>(height));
  if (t == nullptr) return SdlError("create texture");
  SDL_SetTextureScaleMode(t, SDL_ScaleModeLinear);
  SDL_SetTextureBlendMode(t, SDL_BLENDMODE_BLEND);
  Image img;
  img.tex_.reset(t);
  img.w_ = width;
  img.h_ = height;
  return img;
}

base::Status Image::Write(std::span<const uint8_t> pix) {
  if (!tex_ || pix.size() != static_cast<size_t>(w_ * h_ * 4)) {
    return base::Error("sdl: image write of the wrong size");
  }
  if (SDL_UpdateTexture(tex_.get(), nullptr, pix.data(), static_cast<int>(w_ * 4)) != 0) {
    return SdlError("update texture");
  }
  return base::Ok();
}

void Screen::Fill(Color c) {
  SDL_SetRenderDrawColor(r_, c.r, c.g, c.b, c.a);
  SDL_RenderClear(r_);
}

void Screen::FillRect(int64_t x, int64_t y, int64_t w, int64_t h, Color c) {
  int64_t x0 = std::max<int64_t>(x, 0), y0 = std::max<int64_t>(y, 0);
  int64_t x1 = std::min(x + w, w_), y1 = std::min(y + h, h_);
  if (x1 <= x0 || y1 <= y0) return;
  SDL_Rect rect{ClampInt(x0), ClampInt(y0), ClampInt(x1 - x0), ClampInt(y1 - y0)};
  SDL_SetRenderDrawBlendMode(r_, SDL_BLENDMODE_NONE);
  SDL_SetRenderDrawColor(r_, c.r, c.g, c.b, c.a);
  SDL_RenderFillRect(r_, &rect);
}

void Screen::DrawImage(const Image& img, double scale, double tx, double ty) {
  if (!img) return;
  SDL_FRect dst{static_cast<float>(tx), static_cast<float>(ty),
                static_cast<float>(static_cast<double>(img.Width()) * scale),
                static_cast<float>(static_cast<double>(img.Height()) * scale)};
  SDL_RenderCopyF(r_, img.texture(), nullptr, &dst);
}

void Keys::OnEvent(const SDL_Event& ev) {
  if (ev.type == SDL_KEYDOWN && ev.key.repeat == 0) down_.push_back(ev.key.keysym.sym);
}

bool Keys::JustPressed(Key k) const {
  SDL_Keycode code = SDLK_UNKNOWN;
  switch (k) {
    case Key::kF11:
      code = SDLK_F11;
      break;
    case Key::kM:
      code = SDLK_m;
      break;
    case Key::kEscape:
      code = SDLK_ESCAPE;
      break;
  }
  return std::find(down_.begin(), down_.end(), code) != down_.end();
}

base::Result<std::unique_ptr<Window>> Window::Open(const WindowOptions& opts) {
  // A first click on the window should reach the menu even before the window has focus.
  SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return SdlError("init video");
  std::unique_ptr<Window> w(new Window());
  int width = kDefaultWidth, height = kDefaultHeight;
  if (opts.width > 0 && opts.height > 0) {
    width = ClampInt(opts.width);
    height = ClampInt(opts.height);
  }
  // Created at the windowed size, so leaving full screen later returns to it.
  Uint32 flags = opts.fullscreen ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0;
  w->win_ = SDL_CreateWindow(opts.title.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                             width, height, flags);
  if (w->win_ == nullptr) {
    auto err = SdlError("create window");
    SDL_QuitSubSystem(SDL_INIT_VIDEO);  // the destructor does this once a window exists
    return err;
  }
  w->r_ = SDL_CreateRenderer(w->win_, -1, 0);
  if (w->r_ == nullptr) return SdlError("create renderer");
  return w;
}

Window::~Window() {
  if (r_ != nullptr) SDL_DestroyRenderer(r_);
  if (win_ != nullptr) {
    SDL_DestroyWindow(win_);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
  }
}

bool Window::Fullscreen() const { return (SDL_GetWindowFlags(win_) & SDL_WINDOW_FULLSCREEN) != 0; }

void Window::SetFullscreen(bool on) {
  SDL_SetWindowFullscreen(win_, on ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
}

base::Result<bool> Window::Tick(Game& g, bool force, bool* drew) {
  if (drew != nullptr) *drew = false;
  keys_.BeginTick();
  bool closed = false;
  SDL_Event ev;
  while (SDL_PollEvent(&ev) != 0) {
    if (ev.type == SDL_QUIT ||
        (ev.type == SDL_WINDOWEVENT && ev.window.event == SDL_WINDOWEVENT_CLOSE)) {
      closed = true;
    }
    // Exposure, size and state changes, and a lost render target all want a fresh frame.
    if (ev.type == SDL_WINDOWEVENT || ev.type == SDL_RENDER_TARGETS_RESET ||
        ev.type == SDL_RENDER_DEVICE_RESET) {
      damaged_ = true;
    }
    keys_.OnEvent(ev);
    g.OnEvent(ev);
  }
  if (closed) return false;
  if (auto st = g.Update(); !st) return st.error();
  bool wanted = g.NeedsRedraw();  // asked every tick: it also clears the game's own flag
  if (!force && !wanted && !damaged_) return true;
  damaged_ = false;
  int ow = 0, oh = 0;
  SDL_GetRendererOutputSize(r_, &ow, &oh);
  auto [lw, lh] = g.Layout(ow, oh);
  // Called every tick: it also restores the letterbox viewport that a UI pass may have moved.
  SDL_RenderSetLogicalSize(r_, ClampInt(lw), ClampInt(lh));
  Screen screen(r_, lw, lh);
  g.Draw(screen);
  if (drew != nullptr) *drew = true;
  return true;
}

void Window::Present() { SDL_RenderPresent(r_); }

base::Result<std::vector<uint32_t>> Window::ReadPixels(int* width, int* height) {
  int ow = 0, oh = 0;
  SDL_GetRendererOutputSize(r_, &ow, &oh);
  // Read the whole window, letterbox included: drop the logical size, then put it back.
  int lw = 0, lh = 0;
  SDL_RenderGetLogicalSize(r_, &lw, &lh);
  SDL_RenderSetLogicalSize(r_, 0, 0);
  SDL_RenderSetViewport(r_, nullptr);
  std::vector<uint32_t> px(static_cast<size_t>(ow) * oh);
  int rc = SDL_RenderReadPixels(r_, nullptr, SDL_PIXELFORMAT_ARGB8888, px.data(), ow * 4);
  SDL_RenderSetLogicalSize(r_, lw, lh);
  if (rc != 0) return SdlError("read pixels");
  *width = ow;
  *height = oh;
  return px;
}

base::Status Run(Window& w, Game& g) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kTick = std::chrono::nanoseconds(1'000'000'000 / 60);
  auto next = Clock::now();
  for (;;) {
    bool drew = false;
    auto running = w.Tick(g, /*force=*/false, &drew);
    if (!running) return running.error();
    if (!*running) return base::Ok();
    if (drew) w.Present();
    next += kTick;
    auto now = Clock::now();
    // A tick that ran late does not make the following ones hurry to catch up.
    if (next < now) next = now;
    std::this_thread::sleep_until(next);
  }
}

}  // namespace corvane::viewer::game
