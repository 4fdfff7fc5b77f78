#include "viewer/game.h"

#include <SDL.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>

#include "viewer/x_errors.h"

namespace corvane::viewer::game {

namespace {

base::Error SdlError(const char* what) {
  return base::Error(std::string("sdl: ") + what + ": " + SDL_GetError());
}

// SDL names formats by their bytes in memory with BGRA32 and RGBA32, whatever the host's
// endianness.
Uint32 SdlFormat(media::PixelOrder order) {
  return order == media::PixelOrder::kRgba ? SDL_PIXELFORMAT_RGBA32 : SDL_PIXELFORMAT_BGRA32;
}

bool IsGlRenderer(SDL_Renderer* r) {
  SDL_RendererInfo info{};
  return SDL_GetRendererInfo(r, &info) == 0 && info.name != nullptr &&
         std::strncmp(info.name, "opengl", 6) == 0;
}

// Whether GL is drawn by Mesa's CPU rasterisers, as on a machine without a GPU.
bool IsSoftwareGl(SDL_Renderer* r) {
  if (!IsGlRenderer(r)) return false;
  using GetString = const unsigned char* (*)(unsigned int);
  auto get_string = reinterpret_cast<GetString>(SDL_GL_GetProcAddress("glGetString"));
  if (get_string == nullptr) return false;
  constexpr unsigned int kGlRenderer = 0x1F01;
  const char* name = reinterpret_cast<const char*>(get_string(kGlRenderer));
  if (name == nullptr) return false;
  for (const char* cpu : {"llvmpipe", "softpipe", "swrast"}) {
    if (std::strstr(name, cpu) != nullptr) return true;
  }
  return false;
}

// GL takes R, G, B, A bytes as they are (B, G, R, A makes the driver swap every pixel on the
// CPU); the software renderer copies into the window's own format, which is B, G, R, X in
// memory on X11 and most other systems.
media::PixelOrder NativeOrderOf(SDL_Window* w, SDL_Renderer* r) {
  if (IsGlRenderer(r)) return media::PixelOrder::kRgba;
  const Uint32 f = SDL_GetWindowPixelFormat(w);
  if (f == SDL_PIXELFORMAT_ABGR8888 || f == SDL_PIXELFORMAT_XBGR8888) {
    return media::PixelOrder::kRgba;
  }
  return media::PixelOrder::kBgra;
}

constexpr int kDefaultWidth = 1280;
constexpr int kDefaultHeight = 720;

int ClampInt(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX)); }

}  // namespace

void Image::Deleter::operator()(SDL_Texture* t) const { SDL_DestroyTexture(t); }

base::Result<Image> Image::Create(SDL_Renderer* renderer, int64_t width, int64_t height,
                                  media::PixelOrder order) {
  if (width <= 0 || height <= 0 || width > INT_MAX || height > INT_MAX) {
    return base::Error("sdl: bad image size");
  }
  SDL_Texture* t = SDL_CreateTexture(renderer, SdlFormat(order), SDL_TEXTUREACCESS_STREAMING,
                                     static_cast<int>(width), static_cast<int>(height));
  if (t == nullptr) return SdlError("create texture");
  SDL_SetTextureScaleMode(t, SDL_ScaleModeLinear);
  SDL_SetTextureBlendMode(t, SDL_BLENDMODE_NONE);
  Image img;
  img.tex_.reset(t);
  img.w_ = width;
  img.h_ = height;
  img.order_ = order;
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
    case Key::kI:
      code = SDLK_i;
      break;
    case Key::kS:
      code = SDLK_s;
      break;
  }
  return std::find(down_.begin(), down_.end(), code) != down_.end();
}

Window::Video::~Video() {
  if (on_) SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

base::Status Window::Video::Init() {
  InstallXErrorHandler();
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return SdlError("init video");
  on_ = true;
  return base::Ok();
}

void Window::WindowDeleter::operator()(SDL_Window* w) const { SDL_DestroyWindow(w); }

void Window::RendererDeleter::operator()(SDL_Renderer* r) const { SDL_DestroyRenderer(r); }

base::Result<std::unique_ptr<Window>> Window::Open(const WindowOptions& opts) {
  // A first click on the window should reach the menu even before the window has focus.
  SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
  std::unique_ptr<Window> w(new Window());
  if (auto st = w->video_.Init(); !st) return st.error();
  int width = kDefaultWidth, height = kDefaultHeight;
  if (opts.width > 0 && opts.height > 0) {
    width = ClampInt(opts.width);
    height = ClampInt(opts.height);
  }
  // Created at the windowed size, so leaving full screen later returns to it.
  Uint32 flags = opts.fullscreen ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0;
  w->win_.reset(SDL_CreateWindow(opts.title.c_str(), SDL_WINDOWPOS_UNDEFINED,
                                 SDL_WINDOWPOS_UNDEFINED, width, height, flags));
  if (!w->win_) return SdlError("create window");
  w->r_.reset(SDL_CreateRenderer(w->win_.get(), -1, 0));
  if (!w->r_) return SdlError("create renderer");
  if (SDL_GetHint(SDL_HINT_RENDER_DRIVER) == nullptr && IsSoftwareGl(w->r_.get())) {
    w->r_.reset();
    // The window surface in plain shared memory: backing it with GL would bring the cost back.
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    w->r_.reset(SDL_CreateRenderer(w->win_.get(), -1, SDL_RENDERER_SOFTWARE));
    if (!w->r_) return SdlError("create renderer");
  }
  w->native_ = NativeOrderOf(w->win_.get(), w->r_.get());
  const Uint32 wake = SDL_RegisterEvents(1);
  w->wake_type_ = wake == static_cast<Uint32>(-1) ? 0 : wake;
  w->waited_ = std::make_unique<SDL_Event>();
  return w;
}

bool Window::Fullscreen() const {
  return (SDL_GetWindowFlags(win_.get()) & SDL_WINDOW_FULLSCREEN) != 0;
}

void Window::SetFullscreen(bool on) {
  SDL_SetWindowFullscreen(win_.get(), on ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
}

void Window::Wake() {
  if (wake_type_ == 0 || wake_queued_.exchange(true)) return;
  SDL_Event ev{};
  ev.type = wake_type_;
  // A full queue loses the wake; the next tick shows the picture then.
  if (SDL_PushEvent(&ev) != 1) wake_queued_.store(false);
}

void Window::HandleEvent(const SDL_Event& ev, Game& g) {
  if (wake_type_ != 0 && ev.type == wake_type_) {
    wake_queued_.store(false);
    return;
  }
  if (ev.type == SDL_QUIT ||
      (ev.type == SDL_WINDOWEVENT && ev.window.event == SDL_WINDOWEVENT_CLOSE)) {
    closed_ = true;
  }
  // Exposure, size and state changes, and a lost render target all want a fresh frame.
  if (ev.type == SDL_WINDOWEVENT || ev.type == SDL_RENDER_TARGETS_RESET ||
      ev.type == SDL_RENDER_DEVICE_RESET) {
    damaged_ = true;
  }
  keys_.OnEvent(ev);
  g.OnEvent(ev);
}

bool Window::DrainEvents(Game& g) {
  if (has_waited_) {
    has_waited_ = false;
    HandleEvent(*waited_, g);
  }
  SDL_Event ev;
  while (SDL_PollEvent(&ev) != 0) HandleEvent(ev, g);
  return closed_;
}

void Window::Draw(Game& g) {
  damaged_ = false;
  int ow = 0, oh = 0;
  SDL_GetRendererOutputSize(r_.get(), &ow, &oh);
  auto [lw, lh] = g.Layout(ow, oh);
  // Set every time: it also restores the letterbox viewport that a UI pass may have moved.
  SDL_RenderSetLogicalSize(r_.get(), ClampInt(lw), ClampInt(lh));
  Screen screen(r_.get(), lw, lh);
  g.Draw(screen);
}

base::Result<bool> Window::Tick(Game& g, bool force, bool* drew) {
  if (drew != nullptr) *drew = false;
  if (DrainEvents(g)) return false;
  g.TakeFrame();
  auto st = g.Update();
  keys_.EndTick();
  if (!st) return st.error();
  bool wanted = g.NeedsRedraw();  // asked every tick: it also clears the game's own flag
  if (!force && !wanted && !damaged_) return true;
  Draw(g);
  if (drew != nullptr) *drew = true;
  return true;
}

bool Window::WaitEvent(std::chrono::steady_clock::time_point deadline) {
  if (has_waited_) return true;
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  // On X11 this blocks on the display connection, and an SDL_PushEvent from another thread
  // (Wake) interrupts the wait.
  has_waited_ = SDL_WaitEventTimeout(waited_.get(), ClampInt(left.count())) == 1;
  return has_waited_;
}

bool Window::Refresh(Game& g, bool* drew) {
  *drew = false;
  if (DrainEvents(g)) return false;
  const bool fresh = g.TakeFrame();
  if (!fresh && !damaged_) return true;
  g.NeedsRedraw();  // drawn now: the next tick need not draw the same picture again
  Draw(g);
  *drew = true;
  return true;
}

void Window::Present(Game& g) {
  SDL_RenderPresent(r_.get());
  g.Presented();
}

void Window::Present() { SDL_RenderPresent(r_.get()); }

base::Result<std::vector<uint32_t>> Window::ReadPixels(int* width, int* height) {
  int ow = 0, oh = 0;
  SDL_GetRendererOutputSize(r_.get(), &ow, &oh);
  // Read the whole window, letterbox included: drop the logical size, then put it back.
  int lw = 0, lh = 0;
  SDL_RenderGetLogicalSize(r_.get(), &lw, &lh);
  SDL_RenderSetLogicalSize(r_.get(), 0, 0);
  SDL_RenderSetViewport(r_.get(), nullptr);
  std::vector<uint32_t> px(static_cast<size_t>(ow) * oh);
  int rc = SDL_RenderReadPixels(r_.get(), nullptr, SDL_PIXELFORMAT_ARGB8888, px.data(), ow * 4);
  SDL_RenderSetLogicalSize(r_.get(), lw, lh);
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
    if (drew) w.Present(g);
    next += kTick;
    // A tick that ran late does not make the following ones hurry to catch up.
    if (auto now = Clock::now(); next < now) next = now;
    // Until the next tick a new picture is shown as soon as it is waiting, not a tick later.
    while (w.WaitEvent(next)) {
      if (!w.Refresh(g, &drew)) return base::Ok();
      if (drew) w.Present(g);
    }
  }
}

}  // namespace corvane::viewer::game
