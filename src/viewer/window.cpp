#include "viewer/window.h"

#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>

#include "base/quote.h"
#include "viewer/icon.h"
#include "viewer/x_errors.h"
#include "viewer/x_title.h"

namespace corvane::viewer {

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

bool IsSoftwareRenderer(SDL_Renderer* r) {
  SDL_RendererInfo info{};
  return SDL_GetRendererInfo(r, &info) == 0 && (info.flags & SDL_RENDERER_SOFTWARE) != 0;
}

// The 32-bit format whose bytes in memory are `order`'s with alpha not read, among the window
// formats that lay pixels out so (X11's usual B, G, R, X); 0 for any other window format.
Uint32 WindowFormatFor(Uint32 window_format, media::PixelOrder order) {
  const bool bgra = order == media::PixelOrder::kBgra;
  switch (window_format) {
    case SDL_PIXELFORMAT_RGB888:
    case SDL_PIXELFORMAT_ARGB8888:
      return bgra ? window_format : 0;
    case SDL_PIXELFORMAT_BGR888:
    case SDL_PIXELFORMAT_ABGR8888:
      return bgra ? 0 : window_format;
    default:
      return 0;
  }
}

constexpr int kDefaultWidth = 1280;
constexpr int kDefaultHeight = 720;

int ClampInt(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX)); }

}  // namespace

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
    case Key::kR:
      code = SDLK_r;
      break;
    case Key::kLeftBracket:
      code = SDLK_LEFTBRACKET;
      break;
    case Key::kRightBracket:
      code = SDLK_RIGHTBRACKET;
      break;
  }
  return std::find(down_.begin(), down_.end(), code) != down_.end();
}

Window::Video::~Video() {
  if (on_) SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

namespace {

// Where the window was looked for, for the line that says none was found.
std::string DisplaysTried() {
  std::string tried;
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = SDL_getenv(name);
    if (v == nullptr || *v == '\0') continue;
    if (!tried.empty()) tried += ", ";
    tried += std::string(name) + "=" + base::Quote(v);
  }
  return tried.empty() ? "DISPLAY and WAYLAND_DISPLAY are not set" : "nothing answered at " + tried;
}

}  // namespace

base::Status Window::Video::Init() {
  InstallXErrorHandler();
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
    // SDL tries every display it knows; failing them all means there is none to reach.
    return base::Error(base::ErrorCode::kNotFound,
                       DisplaysTried() + "; sdl: " + std::string(SDL_GetError()));
  }
  on_ = true;
  // Where no display answers, SDL settles on a driver that draws nowhere; a window there would
  // run unseen. Only a driver asked for by name (as tests do) is taken.
  const char* driver = SDL_GetCurrentVideoDriver();
  const char* forced = SDL_getenv("SDL_VIDEODRIVER");
  if (driver != nullptr &&
      (std::strcmp(driver, "offscreen") == 0 || std::strcmp(driver, "dummy") == 0) &&
      (forced == nullptr || SDL_strcasecmp(forced, driver) != 0)) {
    return base::Error(base::ErrorCode::kNotFound, DisplaysTried());
  }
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
  w->title_ = opts.title;
  SetWindowIcon(w->win_.get());
  if (auto st = w->CreateRenderer(); !st) return st.error();
  w->native_ = NativeOrderOf(w->win_.get(), w->r_.get());
  w->software_ = IsSoftwareRenderer(w->r_.get());
  w->window_format_ = SDL_GetWindowPixelFormat(w->win_.get());
  const Uint32 wake = SDL_RegisterEvents(1);
  w->wake_type_ = wake == static_cast<Uint32>(-1) ? 0 : wake;
  w->waited_ = std::make_unique<SDL_Event>();
  return w;
}

base::Status Window::CreateRenderer() {
  SDL_Window* win = win_.get();
  r_.reset(SDL_CreateRenderer(win, -1, 0));
  if (!r_) return SdlError("create renderer");
  if (SDL_GetHint(SDL_HINT_RENDER_DRIVER) != nullptr || !IsSoftwareGl(r_.get())) {
    return base::Ok();
  }
  // GL drawn by the CPU: SDL's software renderer costs less. Its window surface is best plain
  // shared memory (backed by GL the cost comes back), which X11 gives; a window system without
  // one (Wayland) makes SDL keep the surface in a GL texture, and refusing that leaves no
  // software renderer at all. Whichever fails, the GL renderer that worked is taken again.
  r_.reset();
  SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  r_.reset(SDL_CreateRenderer(win, -1, SDL_RENDERER_SOFTWARE));
  if (r_) return base::Ok();
  SDL_ResetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION);
  r_.reset(SDL_CreateRenderer(win, -1, SDL_RENDERER_SOFTWARE));
  if (r_) return base::Ok();
  r_.reset(SDL_CreateRenderer(win, -1, 0));
  if (!r_) return SdlError("create renderer");
  return base::Ok();
}

base::Result<std::unique_ptr<Image>> Window::CreateImage(int64_t width, int64_t height,
                                                         media::PixelOrder order) const {
  if (!software_) {
    auto img = TextureImage::Create(r_.get(), width, height, order);
    if (!img) return img.error();
    return std::unique_ptr<Image>(std::move(*img));
  }
  // Scaled into the window's own format when it has the frame's byte layout, so the copy to the
  // window is a plain one; otherwise into the frame's, which SDL converts as it copies.
  Uint32 format = WindowFormatFor(window_format_, order);
  if (format == 0) format = SdlFormat(order);
  auto img = ScaledImage::Create(width, height, order, format);
  if (!img) return img.error();
  return std::unique_ptr<Image>(std::move(*img));
}

bool Window::Fullscreen() const {
  return (SDL_GetWindowFlags(win_.get()) & SDL_WINDOW_FULLSCREEN) != 0;
}

void Window::SetFullscreen(bool on) {
  SDL_SetWindowFullscreen(win_.get(), on ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
}

void Window::SetTitle(const std::string& title) {
  if (title == title_) return;
  title_ = title;
  SDL_SetWindowTitle(win_.get(), title.c_str());
  // SDL converts the UTF-8 title for X through the C library's locale, which corvane leaves at
  // "C": a title beyond ASCII ("Studio — Corvane", a name in another script) would keep the
  // old _NET_WM_NAME, the one window managers read.
  SetNetWmName(win_.get(), title);
}

void Window::Wake() {
  if (wake_type_ == 0 || wake_queued_.exchange(true)) return;
  SDL_Event ev{};
  ev.type = wake_type_;
  // A full queue loses the wake; the next tick shows the picture then.
  if (SDL_PushEvent(&ev) != 1) wake_queued_.store(false);
}

void Window::HandleEvent(const SDL_Event& ev, Presenter& p) {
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
  p.OnEvent(ev);
}

bool Window::DrainEvents(Presenter& p) {
  if (has_waited_) {
    has_waited_ = false;
    HandleEvent(*waited_, p);
  }
  SDL_Event ev;
  while (SDL_PollEvent(&ev) != 0) HandleEvent(ev, p);
  return closed_;
}

void Window::Draw(Presenter& p) {
  damaged_ = false;
  int ow = 0, oh = 0;
  SDL_GetRendererOutputSize(r_.get(), &ow, &oh);
  auto [lw, lh] = p.Layout(ow, oh);
  // Set every time: it also restores the letterbox viewport that a UI pass may have moved.
  SDL_RenderSetLogicalSize(r_.get(), ClampInt(lw), ClampInt(lh));
  Screen screen(r_.get(), lw, lh);
  p.Draw(screen);
}

bool PresentPacer::MayTake(std::chrono::steady_clock::time_point now) {
  Refill(now);
  return tokens_ >= 1;
}

void PresentPacer::Took(std::chrono::steady_clock::time_point now) {
  Refill(now);
  tokens_ = std::max(0.0, tokens_ - 1);
}

std::chrono::steady_clock::time_point PresentPacer::Due(std::chrono::steady_clock::time_point now) {
  Refill(now);
  if (tokens_ >= 1) return now;
  return now + std::chrono::duration_cast<std::chrono::nanoseconds>((1 - tokens_) * period_);
}

void PresentPacer::Refill(std::chrono::steady_clock::time_point now) {
  if (now > filled_at_) {
    const double refills = std::chrono::duration<double>(now - filled_at_) /
                           std::chrono::duration<double>(period_);
    tokens_ = std::min(kBurst, tokens_ + refills);
    filled_at_ = now;
  }
}

bool Window::TakePicture(Presenter& p) {
  if (!pacer_) return p.TakeFrame();
  const auto now = std::chrono::steady_clock::now();
  if (!pacer_->MayTake(now)) return false;
  if (!p.TakeFrame()) return false;
  pacer_->Took(now);
  p.NextPictureAt(pacer_->Due(now));
  return true;
}

std::chrono::steady_clock::time_point Window::NextPicture() {
  const auto now = std::chrono::steady_clock::now();
  return pacer_ ? pacer_->Due(now) : now;
}

std::chrono::nanoseconds Window::RefreshPeriod() const {
  SDL_DisplayMode mode{};
  int hz = 0;
  if (SDL_GetWindowDisplayMode(win_.get(), &mode) == 0) hz = mode.refresh_rate;
  if (hz <= 0) {
    const int display = SDL_GetWindowDisplayIndex(win_.get());
    if (display >= 0 && SDL_GetCurrentDisplayMode(display, &mode) == 0) hz = mode.refresh_rate;
  }
  // Unknown (a virtual display says 0), or a figure no display has: the usual 60 Hz.
  if (hz < 20 || hz > 1000) hz = 60;
  return std::chrono::nanoseconds(1'000'000'000 / hz);
}

base::Result<bool> Window::Tick(Presenter& p, bool force, bool* drew) {
  if (drew != nullptr) *drew = false;
  if (DrainEvents(p)) return false;
  TakePicture(p);
  auto st = p.Update();
  keys_.EndTick();
  if (!st) return st.error();
  bool wanted = p.NeedsRedraw();  // asked every tick: it also clears the presenter's own flag
  if (!force && !wanted && !damaged_) return true;
  Draw(p);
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

bool Window::Refresh(Presenter& p, bool* drew) {
  *drew = false;
  if (DrainEvents(p)) return false;
  const bool fresh = TakePicture(p);
  if (!fresh && !damaged_) return true;
  p.NeedsRedraw();  // drawn now: the next tick need not draw the same picture again
  Draw(p);
  *drew = true;
  return true;
}

void Window::Present(Presenter& p) {
  SDL_RenderPresent(r_.get());
  p.Presented();
}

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

base::Status RunLoop(Window& w, Presenter& p) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kTick = std::chrono::nanoseconds(1'000'000'000 / 60);
  w.PacePictures(w.RefreshPeriod());
  auto next = Clock::now();
  for (;;) {
    bool drew = false;
    auto running = w.Tick(p, /*force=*/false, &drew);
    if (!running) return running.error();
    if (!*running) return base::Ok();
    if (drew) w.Present(p);
    next += kTick;
    // A tick that ran late does not make the following ones hurry to catch up.
    if (auto now = Clock::now(); next < now) next = now;
    // Until the next tick a new picture is shown as soon as it is waiting, not a tick later,
    // and as soon as the pacer lets it go when it came too soon after the last one.
    for (;;) {
      Clock::time_point until = next;
      if (p.FrameWaiting()) until = std::min(until, w.NextPicture());
      if (!w.WaitEvent(until) && Clock::now() >= next) break;
      if (!w.Refresh(p, &drew)) return base::Ok();
      if (drew) w.Present(p);
    }
  }
}

}  // namespace corvane::viewer
