#include "viewer/ui.h"

#include <SDL.h>
#include <backends/imgui_impl_sdl.h>
#include <backends/imgui_impl_sdlrenderer.h>
#include <imgui.h>

#include <cfloat>
#include <span>

#include "media/font.h"

namespace corvane::viewer {

void Ui::ContextDeleter::operator()(ImGuiContext* ctx) const { ImGui::DestroyContext(ctx); }

void Ui::PlatformShutdown::operator()(ImGuiContext* ctx) const {
  ImGui::SetCurrentContext(ctx);
  ImGui_ImplSDL2_Shutdown();
}

void Ui::RendererShutdown::operator()(ImGuiContext* ctx) const {
  ImGui::SetCurrentContext(ctx);
  ImGui_ImplSDLRenderer_Shutdown();
}

namespace {

// Big enough to read across a room on the default 1280x720 screen.
constexpr float kStatusFontPixels = 30;

}  // namespace

base::Result<std::unique_ptr<Ui>> Ui::Create(SDL_Window* window, SDL_Renderer* renderer) {
  std::unique_ptr<Ui> ui(new Ui());
  ui->win_ = window;
  ui->r_ = renderer;
  ui->ctx_.reset(ImGui::CreateContext());
  ImGui::SetCurrentContext(ui->ctx_.get());
  ImGuiIO& io = ImGui::GetIO();
  // The menu's choices live in the viewer; the toolkit writes no files of its own.
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  ImGui::StyleColorsDark();
  // The menu keeps the toolkit's own font (the first one added is the default); the status
  // screens' words are larger, in the program's typeface, with the marks they use (… and —)
  // and the letters of most European names.
  io.Fonts->AddFontDefault();
  {
    static const ImWchar kRanges[] = {0x0020, 0x024F, 0x0370, 0x03FF, 0x0400,
                                      0x04FF, 0x2010, 0x2027, 0};
    ImFontConfig font_cfg;
    font_cfg.FontDataOwnedByAtlas = false;  // static, read-only: the atlas must not free it
    const std::span<const uint8_t> ttf = media::EmbeddedFont();
    // The toolkit takes a mutable pointer but, as told above, neither writes nor frees it.
    ui->status_font_ = io.Fonts->AddFontFromMemoryTTF(const_cast<uint8_t*>(ttf.data()),
                                                      static_cast<int>(ttf.size()),
                                                      kStatusFontPixels, &font_cfg, kRanges);
  }
  if (!ImGui_ImplSDL2_InitForSDLRenderer(window))
    return base::Error("imgui: sdl platform init failed");
  ui->platform_.reset(ui->ctx_.get());
  if (!ImGui_ImplSDLRenderer_Init(renderer)) return base::Error("imgui: sdl renderer init failed");
  ui->renderer_.reset(ui->ctx_.get());
  return ui;
}

Ui::~Ui() = default;

void Ui::OnEvent(const SDL_Event& ev, bool active) {
  Uint32 id = SDL_GetWindowID(win_);
  switch (ev.type) {
    case SDL_MOUSEMOTION:
      if (ev.motion.windowID == id) pointer_in_ = true;
      break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
      if (ev.button.windowID == id) pointer_in_ = true;
      if (!active) return;
      break;
    case SDL_MOUSEWHEEL:
      if (!active) return;
      break;
    case SDL_WINDOWEVENT:
      if (ev.window.windowID == id && ev.window.event == SDL_WINDOWEVENT_LEAVE) pointer_in_ = false;
      if (ev.window.windowID == id && ev.window.event == SDL_WINDOWEVENT_ENTER) pointer_in_ = true;
      break;
    default:
      break;
  }
  ImGui::SetCurrentContext(ctx_.get());
  ImGui_ImplSDL2_ProcessEvent(&ev);
}

void Ui::Update(int64_t width, int64_t height, const std::function<void()>& body) {
  ImGui::SetCurrentContext(ctx_.get());
  ImGui_ImplSDLRenderer_NewFrame();
  ImGui_ImplSDL2_NewFrame();
  ImGuiIO& io = ImGui::GetIO();
  // The SDL platform backend measures in window pixels; the menu lives on the logical screen,
  // which SDL scales and centres in the window. Bring the pointer over to it.
  io.DisplaySize = ImVec2(static_cast<float>(width), static_cast<float>(height));
  io.DisplayFramebufferScale = ImVec2(1, 1);
  if ((io.MousePos.x == -FLT_MAX || io.MousePos.y == -FLT_MAX) && pointer_in_) {
    // The backend only trusts a window that SDL marks as hovered or focused; a window system
    // that never marks one (the offscreen driver) still reports where the pointer went.
    int x = 0, y = 0;
    SDL_GetMouseState(&x, &y);
    io.MousePos = ImVec2(static_cast<float>(x), static_cast<float>(y));
  }
  if (io.MousePos.x != -FLT_MAX && io.MousePos.y != -FLT_MAX) {
    float lx = 0, ly = 0;
    SDL_RenderWindowToLogical(r_, static_cast<int>(io.MousePos.x), static_cast<int>(io.MousePos.y),
                              &lx, &ly);
    io.MousePos = ImVec2(lx, ly);
  }
  ImGui::NewFrame();
  body();
  ImGui::Render();
  rendered_ = true;
  shift_x_ = shift_y_ = 0;
}

void Ui::Draw(Screen& screen) {
  if (!rendered_) return;
  ImGui::SetCurrentContext(ctx_.get());
  ImDrawData* dd = ImGui::GetDrawData();
  if (dd == nullptr) return;
  SDL_Renderer* r = screen.renderer();
  // The renderer backend resets SDL's viewport to the whole window before it draws, which
  // drops the letterbox offset (the scale stays). Move the geometry by that offset instead,
  // and widen the display so clipping covers the whole window.
  SDL_Rect vp{};
  SDL_RenderGetViewport(r, &vp);
  float sx = 1, sy = 1;
  SDL_RenderGetScale(r, &sx, &sy);
  int ow = 0, oh = 0;
  SDL_GetRendererOutputSize(r, &ow, &oh);
  // The vertices may have been moved for an earlier present of the same data: move them only
  // by what changed since.
  const float dx = static_cast<float>(vp.x) - shift_x_, dy = static_cast<float>(vp.y) - shift_y_;
  if (dx != 0 || dy != 0) {
    for (int n = 0; n < dd->CmdListsCount; n++) {
      for (ImDrawVert& v : dd->CmdLists[n]->VtxBuffer) {
        v.pos.x += dx;
        v.pos.y += dy;
      }
    }
    shift_x_ = static_cast<float>(vp.x);
    shift_y_ = static_cast<float>(vp.y);
  }
  dd->DisplayPos = ImVec2(-shift_x_, -shift_y_);
  dd->DisplaySize = ImVec2(static_cast<float>(ow) / sx, static_cast<float>(oh) / sy);
  ImGui_ImplSDLRenderer_RenderDrawData(dd);
}

}  // namespace corvane::viewer
