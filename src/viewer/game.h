// The 2D game layer over SDL2: one window with its renderer, a loop of 60 ticks per second that
// calls a Game's Update, Layout and Draw, streaming images drawn with linear filtering, and keys
// that report only the tick in which they went down. Main thread only: everything here calls
// SDL's video functions, which belong to the thread that opened the window. Window owns the SDL
// window and renderer; an Image owns its texture and must be released before its Window.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

struct SDL_Window;
struct SDL_Renderer;
struct SDL_Texture;
union SDL_Event;

namespace corvane::viewer::game {

struct Color {
  uint8_t r = 0, g = 0, b = 0, a = 0xFF;
};

// A streaming texture in the decoder's byte order: B, G, R, A in memory is ARGB8888 on a
// little-endian machine, so frames are uploaded as they come, without swapping red and blue.
class Image {
 public:
  static base::Result<Image> Create(SDL_Renderer* renderer, int64_t width, int64_t height);

  Image() = default;
  Image(Image&&) noexcept = default;
  Image& operator=(Image&&) noexcept = default;

  // Replaces every pixel; pix must hold exactly 4 * Width() * Height() bytes, rows packed.
  base::Status Write(std::span<const uint8_t> pix);
  // Frees the texture at once.
  void Release() { tex_.reset(); }

  explicit operator bool() const { return tex_ != nullptr; }
  int64_t Width() const { return w_; }
  int64_t Height() const { return h_; }
  SDL_Texture* texture() const { return tex_.get(); }

 private:
  struct Deleter {
    void operator()(SDL_Texture* t) const;
  };
  std::unique_ptr<SDL_Texture, Deleter> tex_;
  int64_t w_ = 0;
  int64_t h_ = 0;
};

// The logical screen of one rendered frame: coordinates in logical pixels, which SDL fits into
// the window (scale min(window/screen), centred).
class Screen {
 public:
  Screen(SDL_Renderer* renderer, int64_t width, int64_t height)
      : r_(renderer), w_(width), h_(height) {}

  int64_t Width() const { return w_; }
  int64_t Height() const { return h_; }
  SDL_Renderer* renderer() const { return r_; }

  // Every pixel of the window set to c, the borders around the logical screen included.
  void Fill(Color c);
  // Sets every pixel of the rectangle that lies on the screen.
  void FillRect(int64_t x, int64_t y, int64_t w, int64_t h, Color c);
  // Draws img scaled by scale, then moved by (tx, ty) screen pixels, with bilinear sampling,
  // blended over what is there. The offsets are kept as they are, not rounded.
  void DrawImage(const Image& img, double scale, double tx, double ty);

 private:
  SDL_Renderer* r_;
  int64_t w_;
  int64_t h_;
};

enum class Key { kF11, kM, kEscape };

// Keys that went down in the current tick; key repeat does not count.
class Keys {
 public:
  void BeginTick() { down_.clear(); }
  void OnEvent(const SDL_Event& ev);
  bool JustPressed(Key k) const;

 private:
  std::vector<int32_t> down_;  // SDL key codes
};

class Game {
 public:
  virtual ~Game() = default;
  // Every event of the tick, before Update (the UI toolkit reads pointer and keys here).
  virtual void OnEvent(const SDL_Event& /*ev*/) {}
  virtual base::Status Update() = 0;
  virtual std::pair<int64_t, int64_t> Layout(int64_t outside_width, int64_t outside_height) = 0;
  virtual void Draw(Screen& screen) = 0;
  // Asked after Update: whether the picture changed since the last rendered frame. A tick in
  // which nothing changed renders nothing, so an idle or slow stream costs no drawing.
  virtual bool NeedsRedraw() { return true; }
};

struct WindowOptions {
  std::string title;
  int64_t width = 0;  // the window size out of full screen; 0 or less keeps the default
  int64_t height = 0;
  bool fullscreen = false;
};

class Window {
 public:
  // Initialises SDL's video, opens the window and its renderer (SDL_RENDER_DRIVER picks one).
  static base::Result<std::unique_ptr<Window>> Open(const WindowOptions& opts);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // The window's actual state, as the window system left it.
  bool Fullscreen() const;
  void SetFullscreen(bool on);

  const Keys& keys() const { return keys_; }
  SDL_Window* sdl() const { return win_; }
  SDL_Renderer* renderer() const { return r_; }

  // One tick without presenting: drains the pending events, then calls Update, and Layout and
  // Draw when the game or the window system (exposure, resizing) asks for a new frame, or when
  // `force` is set. *drew tells whether it drew. False once the window was closed (or
  // SIGINT/SIGTERM arrived); Update's error if it failed.
  base::Result<bool> Tick(Game& g, bool force = true, bool* drew = nullptr);
  void Present();

  // The whole window's pixels as 0xAARRGGBB, row by row, as the last Tick drew them.
  base::Result<std::vector<uint32_t>> ReadPixels(int* width, int* height);

 private:
  Window() = default;
  SDL_Window* win_ = nullptr;
  SDL_Renderer* r_ = nullptr;
  Keys keys_;
  bool damaged_ = true;  // the window system changed or lost what was shown
};

// Runs g at 60 ticks per second, rendering a frame in the ticks that need one, until the
// window closes (no error) or Update fails (its error).
base::Status Run(Window& w, Game& g);

}  // namespace corvane::viewer::game
