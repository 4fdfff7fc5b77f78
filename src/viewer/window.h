// The window layer over SDL2: one window with its renderer, a loop of 60 ticks per second that
// calls a Presenter's Update, Layout and Draw and that, between ticks, draws a new picture as soon as
// one is waiting, images drawn filtered, and keys that report only the
// tick in which they went down. Main thread only, except Window::Wake: everything else calls
// SDL's video functions, which belong to the thread that opened the window. Window owns the SDL
// window and renderer; an Image (image.h) owns its textures and must be released before its
// Window.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "media/frame.h"
#include "viewer/image.h"

struct SDL_Window;
struct SDL_Renderer;
union SDL_Event;

namespace corvane::viewer {

enum class Key { kF11, kM, kEscape, kI, kS, kR, kLeftBracket, kRightBracket };

// Keys that went down in the current tick; key repeat does not count.
class Keys {
 public:
  // Keys seen since the last tick's Update, events taken between ticks included.
  void EndTick() { down_.clear(); }
  void OnEvent(const SDL_Event& ev);
  bool JustPressed(Key k) const;

 private:
  std::vector<int32_t> down_;  // SDL key codes
};

class Presenter {
 public:
  virtual ~Presenter() = default;
  // Every event of the tick, before Update (the UI toolkit reads pointer and keys here).
  virtual void OnEvent(const SDL_Event& /*ev*/) {}
  virtual base::Status Update() = 0;
  virtual std::pair<int64_t, int64_t> Layout(int64_t outside_width, int64_t outside_height) = 0;
  virtual void Draw(Screen& screen) = 0;
  // Asked after Update: whether the picture changed since the last rendered frame. A tick in
  // which nothing changed renders nothing, so an idle or slow stream costs no drawing.
  virtual bool NeedsRedraw() { return true; }
  // Asked whenever the loop wakes, in ticks and between them: moves a new picture in if one is
  // waiting and says so; between ticks the loop then draws and presents at once, without
  // Update.
  virtual bool TakeFrame() { return false; }
  // Told after each present.
  virtual void Presented() {}
  // Whether a new picture is waiting for TakeFrame, without taking it: the loop of Run holds
  // pictures back to the display's rate and wakes again when the next one may go.
  virtual bool FrameWaiting() { return false; }
  // Told, while pictures are paced, after each picture taken: when the next may be taken.
  virtual void NextPictureAt(std::chrono::steady_clock::time_point /*when*/) {}
};

// Holds the pictures a window takes to the display's refresh rate: a picture shown between two
// refreshes would never be seen, yet it costs a draw and a present. A token bucket, refilled at
// one token per refresh and holding at most kBurst, so that a picture that came late and the
// one on time after it are both shown; under a flood the rate is the display's. The pictures
// held back meanwhile are replaced in the window's mailbox by newer ones (counted as replaced).
class PresentPacer {
 public:
  static constexpr double kBurst = 2;
  explicit PresentPacer(std::chrono::nanoseconds period) : period_(period) {}
  // Whether a picture may be taken at `now`.
  bool MayTake(std::chrono::steady_clock::time_point now);
  // A picture was taken at `now`.
  void Took(std::chrono::steady_clock::time_point now);
  // When the next picture may be taken (now or in the past when one may be taken already).
  std::chrono::steady_clock::time_point Due(std::chrono::steady_clock::time_point now);
  std::chrono::nanoseconds period() const { return period_; }

 private:
  void Refill(std::chrono::steady_clock::time_point now);
  const std::chrono::nanoseconds period_;
  double tokens_ = kBurst;
  std::chrono::steady_clock::time_point filled_at_{};
};

struct WindowOptions {
  std::string title;
  int64_t width = 0;  // the window size out of full screen; 0 or less keeps the default
  int64_t height = 0;
  bool fullscreen = false;
};

class Window {
 public:
  // Initialises SDL's video, opens the window and its renderer. SDL_RENDER_DRIVER picks the
  // renderer when set; otherwise SDL's default, unless that is OpenGL drawn by a software
  // rasteriser (no GPU): then SDL's own software renderer, which presents a scaled frame for
  // less than half the CPU time and starts no driver threads. kNotFound when no display
  // answers (SDL would otherwise settle on a driver that shows nothing).
  static base::Result<std::unique_ptr<Window>> Open(const WindowOptions& opts);
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // The window's actual state, as the window system left it.
  bool Fullscreen() const;
  void SetFullscreen(bool on);
  // Changes the title only when it differs, so it can be called every tick.
  void SetTitle(const std::string& title);

  const Keys& keys() const { return keys_; }
  SDL_Window* sdl() const { return win_.get(); }
  SDL_Renderer* renderer() const { return r_.get(); }

  // One tick without presenting: drains the pending events, then calls Update, and Layout and
  // Draw when the presenter or the window system (exposure, resizing) asks for a new frame, or when
  // `force` is set. *drew tells whether it drew. False once the window was closed (or
  // SIGINT/SIGTERM arrived); Update's error if it failed.
  base::Result<bool> Tick(Presenter& p, bool force = true, bool* drew = nullptr);
  // Between ticks: waits until an event comes (true) or `deadline` passes (false).
  bool WaitEvent(std::chrono::steady_clock::time_point deadline);
  // A wake between ticks: drains the events, takes a new picture, and draws when there is one
  // or the window system asks (*drew). No Update. False once the window was closed.
  bool Refresh(Presenter& p, bool* drew);
  // From now on Tick and Refresh take a new picture only as the pacer allows (Run does this; a
  // test that drives ticks itself takes every picture).
  void PacePictures(std::chrono::nanoseconds period) { pacer_.emplace(period); }
  // The time the next picture may be taken; now without pacing.
  std::chrono::steady_clock::time_point NextPicture();
  // The time between two refreshes of the display the window is on (60 Hz when it is not
  // known).
  std::chrono::nanoseconds RefreshPeriod() const;
  void Present(Presenter& p);

  // The byte order the renderer uploads without converting.
  media::PixelOrder NativeOrder() const { return native_; }
  // An image for this window's renderer: a kept one for the software renderer, else uploaded.
  base::Result<std::unique_ptr<Image>> CreateImage(int64_t width, int64_t height,
                                                   media::PixelOrder order) const;
  // Wakes the loop of Run from any thread while the window exists, so that a new picture is
  // drawn now rather than at the next tick. A wake before the loop took the last one is folded
  // into it, so the event queue holds at most one.
  void Wake();

  // The whole window's pixels as 0xAARRGGBB, row by row, as the last Tick drew them.
  base::Result<std::vector<uint32_t>> ReadPixels(int* width, int* height);

 private:
  Window() = default;
  // Handles the queued events (first the one WaitEvent took); true once the window was closed.
  bool DrainEvents(Presenter& p);
  void HandleEvent(const SDL_Event& ev, Presenter& p);
  void Draw(Presenter& p);

  // SDL's video for as long as the window lives: started before the window exists, quit after
  // it is gone.
  class Video {
   public:
    Video() = default;
    ~Video();
    Video(const Video&) = delete;
    Video& operator=(const Video&) = delete;
    base::Status Init();

   private:
    bool on_ = false;
  };
  struct WindowDeleter {
    void operator()(SDL_Window* w) const;
  };
  struct RendererDeleter {
    void operator()(SDL_Renderer* r) const;
  };

  // Declared in the order they are made, so they go in reverse: renderer, window, video.
  Video video_;
  std::unique_ptr<SDL_Window, WindowDeleter> win_;
  std::unique_ptr<SDL_Renderer, RendererDeleter> r_;
  // Makes r_ for win_: the renderer that draws this window at the least cost that works here.
  base::Status CreateRenderer();

  media::PixelOrder native_ = media::PixelOrder::kBgra;
  bool software_ = false;       // SDL's software renderer: images are kept and scaled on the CPU
  uint32_t window_format_ = 0;  // the window surface's pixel format
  uint32_t wake_type_ = 0;  // the event type Wake pushes; 0 when none could be registered
  std::atomic<bool> wake_queued_{false};
  std::unique_ptr<SDL_Event> waited_;  // an event WaitEvent took off the queue
  bool has_waited_ = false;            // waited_ holds one not handled yet
  Keys keys_;
  bool closed_ = false;
  bool damaged_ = true;  // the window system changed or lost what was shown
  std::string title_;
  std::optional<PresentPacer> pacer_;
  // Takes a new picture when there is one and the pacer allows it.
  bool TakePicture(Presenter& p);
};

// Runs p at 60 ticks per second, rendering a frame in the ticks that need one, until the
// window closes (no error) or Update fails (its error).
base::Status RunLoop(Window& w, Presenter& p);

}  // namespace corvane::viewer
