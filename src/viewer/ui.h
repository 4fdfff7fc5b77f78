// The settings menu's UI toolkit: one Dear ImGui context, fed by the window's events and drawn
// by its SDL renderer inside the logical screen, letterbox and scale included. Owned by the
// viewer while its window is open; main thread only. Nothing runs while the menu is closed:
// the viewer calls Update and Draw only while it is open.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/result.h"
#include "viewer/window.h"

struct ImGuiContext;
struct ImFont;

namespace corvane::viewer {

class Ui {
 public:
  // Needs the window's renderer; must be destroyed before the window.
  static base::Result<std::unique_ptr<Ui>> Create(SDL_Window* window, SDL_Renderer* renderer);
  ~Ui();
  Ui(const Ui&) = delete;
  Ui& operator=(const Ui&) = delete;

  // Keys always reach the toolkit, so none stays held while the menu is closed; the pointer's
  // buttons and wheel only while `active`, so a click made then is not replayed on opening.
  void OnEvent(const SDL_Event& ev, bool active);

  // One UI frame on a logical screen of width x height pixels: reads the pointer, runs body to
  // declare the widgets, and keeps the result for Draw.
  void Update(int64_t width, int64_t height, const std::function<void()>& body);

  // Draws the widgets of the last Update over the screen; a frame presented between two
  // Updates (a new picture between ticks) shows the same widgets again.
  void Draw(Screen& screen);

  // The status screens' typeface (the program's own, large); the toolkit's own when it could
  // not be loaded. Lives as long as the Ui.
  ImFont* status_font() const { return status_font_; }

 private:
  Ui() = default;

  struct ContextDeleter {
    void operator()(ImGuiContext* ctx) const;
  };
  // Each backend, once started, holds the context it was started on and shuts down on it.
  struct PlatformShutdown {
    void operator()(ImGuiContext* ctx) const;
  };
  struct RendererShutdown {
    void operator()(ImGuiContext* ctx) const;
  };

  SDL_Window* win_ = nullptr;  // borrowed from the window
  SDL_Renderer* r_ = nullptr;  // borrowed from the window
  // In the order they start, so they end in reverse: renderer backend, platform backend, then
  // the context both belong to.
  std::unique_ptr<ImGuiContext, ContextDeleter> ctx_;
  std::unique_ptr<ImGuiContext, PlatformShutdown> platform_;
  std::unique_ptr<ImGuiContext, RendererShutdown> renderer_;
  ImFont* status_font_ = nullptr;
  bool pointer_in_ = false;  // the pointer moved in the window and has not left it
  bool rendered_ = false;    // an Update has made draw data
  // How far the last Draw moved the draw data's vertices; the data is drawn again, unchanged,
  // in every frame presented until the next Update.
  float shift_x_ = 0, shift_y_ = 0;
};

}  // namespace corvane::viewer
