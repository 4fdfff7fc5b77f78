// The viewer in a real SDL window (offscreen video driver, software renderer), driven one tick
// at a time: what the screen shows before and after frames, where frames land, keys, pointer
// clicks on the menu at several window sizes, and how Run ends.
#include <SDL.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <utility>

#include "viewer/test_frame.h"
#include "viewer/viewer.h"

namespace corvane::viewer {
namespace {


constexpr uint32_t kBlack = 0xFF000000;
constexpr uint32_t kBar = 0xFF303030;

// One picture of the whole window, stored row by row. at() does no range check, and px stays empty
// when the read failed.
struct Shot {
  int w = 0, h = 0;
  std::vector<uint32_t> px;
  uint32_t at(int x, int y) const { return px[static_cast<size_t>(y) * w + x]; }
};

// Stands in for discovery. The hook runs inside the viewer's own refresh, after calls has been
// raised, so it can act on an exact tick.
class FakeSenders : public media::SenderSource {
 public:
  std::vector<media::Sender> Senders() const override {
    calls++;
    if (on_call) on_call();
    return list;
  }
  std::vector<media::Sender> list;
  std::function<void()> on_call;
  mutable int calls = 0;
};

// Each test opens its own viewer through the helpers below and moves it on by hand, so events
// pushed between two steps are handled in a known tick.
class ViewerWindow : public ::testing::Test {
 protected:
  // SDL reads these variables when it starts up, so they must be set before a viewer is opened.
  void SetUp() override {
    setenv("SDL_VIDEODRIVER", "offscreen", 1);
    setenv("SDL_RENDER_DRIVER", "software", 1);
    // Keeps SDL from backing the window surface with a GL context: the software renderer
    // draws into plain memory, and no graphics driver is loaded (or leaks) on the way.
    setenv("SDL_FRAMEBUFFER_ACCELERATION", "0", 1);
  }

  // The viewer asks disc for senders in later ticks too, so disc must outlive the viewer returned
  // here. A failed Open is reported, but the viewer is still returned.
  std::unique_ptr<Viewer> open(ViewerOptions cfg, const media::SenderSource* disc = nullptr) {
    auto v = std::make_unique<Viewer>(std::move(cfg), disc);
    auto st = v->Open();
    EXPECT_TRUE(st) << st.error().text();
    return v;
  }

  // A failed ASSERT leaves only this helper; the calling test goes on with its next line.
  static void step(Viewer& v, int n = 1) {
    for (int i = 0; i < n; i++) {
      auto r = v.Step(false);
      ASSERT_TRUE(r) << r.error().text();
      ASSERT_TRUE(*r);
    }
  }

  static Shot shot(Viewer& v) {
    Shot s;
    auto px = v.window()->ReadPixels(&s.w, &s.h);
    EXPECT_TRUE(px) << px.error().text();
    if (px) s.px = std::move(*px);
    return s;
  }

  static void push(Viewer& v, SDL_Event e) {
    // The window id sits at the same place in SDL's key and window events, so this also addresses
    // the window event that one test pushes.
    e.key.windowID = SDL_GetWindowID(v.window()->sdl());
    ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError();
  }
  // Sends only the press. The key counts as held until KeyUp is called, and `repeat` marks the
  // event as one that a held key produces.
  static void key(Viewer& v, SDL_Keycode k, bool repeat = false) {
    SDL_Event e{};
    e.type = SDL_KEYDOWN;
    e.key.state = SDL_PRESSED;
    e.key.repeat = repeat ? 1 : 0;
    e.key.keysym.sym = k;
    e.key.keysym.scancode = SDL_GetScancodeFromKey(k);
    push(v, e);
  }
  static void KeyUp(Viewer& v, SDL_Keycode k) {
    SDL_Event e{};
    e.type = SDL_KEYUP;
    e.key.state = SDL_RELEASED;
    e.key.keysym.sym = k;
    e.key.keysym.scancode = SDL_GetScancodeFromKey(k);
    push(v, e);
  }
  // A left click at window pixel (x, y): the pointer moves there in one tick, goes down in the
  // next and up in the one after.
  static void click(Viewer& v, int x, int y) {
    SDL_WarpMouseInWindow(v.window()->sdl(), x, y);
    // The tick gives the UI a frame in which the pointer is already over the widget before the
    // button goes down.
    step(v);
    SDL_Event e{};
    e.type = SDL_MOUSEBUTTONDOWN;
    e.button.windowID = SDL_GetWindowID(v.window()->sdl());
    e.button.button = SDL_BUTTON_LEFT;
    e.button.state = SDL_PRESSED;
    e.button.clicks = 1;
    e.button.x = x;
    e.button.y = y;
    ASSERT_EQ(SDL_PushEvent(&e), 1);
    step(v);
    e.type = SDL_MOUSEBUTTONUP;
    e.button.state = SDL_RELEASED;
    ASSERT_EQ(SDL_PushEvent(&e), 1);
    step(v);
  }
};

// A width of zero or less is passed through unchanged; one test relies on that to get a screen
// without a configured size.
ViewerOptions Sized(int64_t w, int64_t h) {
  ViewerOptions c;
  c.width = w;
  c.height = h;
  return c;
}

// Every pixel inside [x0, x1) x [y0, y1) is `inside`, every other one black; pixels within one
// pixel of a fractional edge may be either.
int Mismatches(const Shot& s, double x0, double y0, double x1, double y1, uint32_t inside) {
  int bad = 0;
  for (int y = 0; y < s.h; y++) {
    for (int x = 0; x < s.w; x++) {
      // A pixel is `in` or `out` only when it is clear of the border by a full pixel; the rest are
      // `edge`. With x0 = 437.5 and x1 = 842.5, columns 436 to 438 and 841 to 843 are edge.
      bool in = x >= x0 + 1 && x + 1 <= x1 - 1 && y >= y0 + 1 && y + 1 <= y1 - 1;
      bool out = x + 1 <= x0 - 1 || x >= x1 + 1 || y + 1 <= y0 - 1 || y >= y1 + 1;
      bool edge = !in && !out;
      bool in_rect = x >= x0 && x < x1 && y >= y0 && y < y1;
      // Edge pixels are skipped as soon as one of the four bounds is fractional. When all are
      // whole numbers the border is exact, and in_rect decides which colour is due.
      if (edge && !(x0 == std::floor(x0) && x1 == std::floor(x1) && y0 == std::floor(y0) &&
                    y1 == std::floor(y1))) {
        continue;
      }
      uint32_t want = (in || (edge && in_rect)) ? inside : kBlack;
      if (!Near(s.at(x, y), want)) bad++;
    }
  }
  return bad;
}

TEST_F(ViewerWindow, NoSignalBarBeforeTheFirstFrame) {
  struct Case {
    int64_t w, h;
    int x0, y0, x1, y1;  // the visible bar, end exclusive
  };
  // The bar is 160 x 14, 8 pixels from the left and from the bottom: in 720 rows it covers 698 to
  // 711. With a height of 15 it would start at row -7 and is clipped to rows 0 to 6, and at a
  // width of 6 it begins beyond the right edge, so nothing shows.
  for (const Case& c : std::vector<Case>{
           {1280, 720, 8, 698, 168, 712}, {100, 15, 8, 0, 100, 7}, {6, 30, 0, 0, 0, 0}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    auto v = open(Sized(c.w, c.h));
    step(*v);
    Shot s = shot(*v);
    ASSERT_EQ(s.w, c.w);
    ASSERT_EQ(s.h, c.h);
    int bad = 0;
    for (int y = 0; y < s.h; y++) {
      for (int x = 0; x < s.w; x++) {
        bool bar = x >= c.x0 && x < c.x1 && y >= c.y0 && y < c.y1;
        if (s.at(x, y) != (bar ? kBar : kBlack)) bad++;
      }
    }
    EXPECT_EQ(bad, 0);
  }
}

TEST_F(ViewerWindow, FramesAreScaledToFitAndCentred) {
  struct Case {
    int64_t fw, fh;
    double default_scale;
    Placement want;
  };
  // The scale is the smaller of 1280 / width and 720 / height, limited by a non-zero
  // default_scale. For 1024 x 768 that is min(1.25, 0.9375), so the frame is 960 wide and starts
  // at (1280 - 960) / 2 = 160. A cap of 1.5 holds 640 x 360 below its fit of 2, but does not
  // enlarge 1280 x 720, whose fit is 1.
  std::vector<Case> cases = {
      {1920, 1080, 0, {2.0 / 3, 0, 0, 1280, 720}},  {1024, 768, 0, {0.9375, 160, 0, 960, 720}},
      {1080, 1920, 0, {0.375, 437.5, 0, 405, 720}}, {640, 360, 0, {2, 0, 0, 1280, 720}},
      {640, 360, 1.5, {1.5, 160, 90, 960, 540}},    {1280, 720, 1.5, {1, 0, 0, 1280, 720}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.fw) + "x" + std::to_string(c.fh) + " cap " +
                 std::to_string(c.default_scale));
    // The arithmetic is checked on its own first; the same placement then tells where the drawn
    // pixels must be.
    Placement p = PlaceFrame(1280, 720, c.fw, c.fh, c.default_scale);
    EXPECT_DOUBLE_EQ(p.scale, c.want.scale);
    EXPECT_EQ(p.x, c.want.x);
    EXPECT_EQ(p.y, c.want.y);
    EXPECT_DOUBLE_EQ(p.w, c.want.w);
    EXPECT_DOUBLE_EQ(p.h, c.want.h);

    ViewerOptions cfg = Sized(1280, 720);
    cfg.default_scale = c.default_scale;
    auto v = open(cfg);
    TestFrame f(c.fw, c.fh, 0xFF4080C0);
    v->SetFrame(&f.f);
    step(*v);
    // With a configured size the logical screen ignores both the frame's size and the outer size
    // passed in.
    EXPECT_EQ(v->Layout(0, 0), (std::pair<int64_t, int64_t>{1280, 720}));
    Shot s = shot(*v);
    EXPECT_EQ(Mismatches(s, p.x, p.y, p.x + p.w, p.y + p.h, 0xFF4080C0), 0);
  }
}

TEST_F(ViewerWindow, WithoutAConfiguredSizeTheScreenFollowsTheFrame) {
  // A width that is not positive is enough to turn the configured size off, although the height of
  // 720 is valid.
  for (int64_t w : {0, -5}) {
    SCOPED_TRACE(w);
    auto v = open(Sized(w, 720));
    // Until a frame has arrived, the screen takes the outer size passed in.
    EXPECT_EQ(v->Layout(1280, 720), (std::pair<int64_t, int64_t>{1280, 720}));
    TestFrame a(640, 360, 0xFF204060);
    v->SetFrame(&a.f);
    step(*v);
    EXPECT_EQ(v->Layout(1280, 720), (std::pair<int64_t, int64_t>{640, 360}));
    Shot s = shot(*v);
    ASSERT_EQ(s.w, 1280);  // the window keeps its default size; SDL fits the screen into it
    EXPECT_EQ(Mismatches(s, 0, 0, 1280, 720, 0xFF204060), 0);

    TestFrame b(320, 240, 0xFF608040);
    v->SetFrame(&b.f);
    step(*v);
    EXPECT_EQ(v->Layout(1280, 720), (std::pair<int64_t, int64_t>{320, 240}));
    s = shot(*v);
    // A 320 x 240 screen fits the window at scale 3, which makes it 960 x 720 with 160 black
    // columns on each side.
    EXPECT_EQ(Mismatches(s, 160, 0, 1120, 720, 0xFF608040), 0);
  }
}

TEST_F(ViewerWindow, PixelsReachTheScreenWithTheirColours) {
  // Window and frame have the same size, so nothing is scaled and colours can be compared exactly.
  auto v = open(Sized(64, 32));
  TestFrame f(64, 32, 0);
  for (int64_t y = 0; y < 32; y++) {
    for (int64_t x = 0; x < 64; x++) {
      uint8_t* p = &f.pix[static_cast<size_t>((y * 64 + x) * 4)];
      if (x < 32) {
        p[0] = 0x10, p[1] = 0x20, p[2] = 0x30, p[3] = 0xFF;  // B, G, R, A
      } else {
        p[0] = 0xA0, p[1] = 0xB0, p[2] = 0xC0, p[3] = 0xFF;
      }
    }
  }
  v->SetFrame(&f.f);
  std::fill(f.pix.begin(), f.pix.end(), 0xEE);  // the viewer copied them before returning
  step(*v);
  Shot s = shot(*v);
  // The bytes 10 20 30 FF, blue first, read back as 0xFF302010. As the channels all differ, a
  // swapped pair would show.
  EXPECT_EQ(s.at(10, 10), 0xFF302010u) << std::hex << s.at(10, 10);
  EXPECT_EQ(s.at(50, 20), 0xFFC0B0A0u) << std::hex << s.at(50, 20);
}

TEST_F(ViewerWindow, OneImagePerFrameSize) {
  auto v = open(Sized(1280, 720));
  TestFrame a(64, 32, 0xFF0000FF), a2(64, 32, 0xFF00FF00), b(32, 64, 0xFFFF0000);
  v->SetFrame(&a.f);
  step(*v);
  ASSERT_TRUE(v->image());
  const uint64_t first = v->image()->serial();
  const SDL_Texture* first_texture = v->image()->texture();
  v->SetFrame(&a2.f);
  step(*v);
  EXPECT_EQ(v->image()->serial(), first);
  EXPECT_EQ(v->image()->texture(), first_texture) << "the same texture, refilled";
  EXPECT_TRUE(Near(shot(*v).at(640, 360), 0xFF00FF00));
  v->SetFrame(&b.f);
  step(*v);
  EXPECT_NE(v->image()->serial(), first);
  EXPECT_EQ(v->image()->Width(), 32);
  EXPECT_EQ(v->image()->Height(), 64);
}

TEST_F(ViewerWindow, FramesThatCannotBeShownLeaveTheScreenAsItWas) {
  auto v = open(Sized(320, 240));
  // A 16 x 16 frame needs 1024 bytes and this one offers 100, so drawing it would read past its
  // end.
  TestFrame short_pix(16, 16, 0xFF00FF00);
  short_pix.f.pix = std::span<const uint8_t>(short_pix.pix).first(100);
  TestFrame zero(16, 16, 0xFF00FF00);
  zero.f.width = 0;
  TestFrame huge(16, 16, 0xFF00FF00);
  // Width times height is 2^80 here, more than 64 bits hold, so a size check that simply
  // multiplied could overflow and let the frame pass.
  huge.f.width = int64_t{1} << 40;
  huge.f.height = int64_t{1} << 40;
  std::vector<const media::Frame*> bad = {nullptr, &short_pix.f, &zero.f, &huge.f};
  for (const media::Frame* f : bad) {
    v->SetFrame(f);
    step(*v);
    // Row 225 lies inside the bar, which covers rows 218 to 231 at this height.
    EXPECT_EQ(shot(*v).at(10, 240 - 15), kBar) << "still no signal";
  }
  TestFrame good(320, 240, 0xFF112233);
  v->SetFrame(&good.f);
  step(*v);
  // A null frame does not clear the picture; like the short one, it is ignored.
  v->SetFrame(nullptr);
  v->SetFrame(&short_pix.f);
  step(*v, 3);
  Shot s = shot(*v);
  EXPECT_EQ(s.at(10, 240 - 15), 0xFF112233u) << "the last frame stays; the bar does not return";
  EXPECT_EQ(s.at(300, 10), 0xFF112233u);
}

TEST_F(ViewerWindow, FramesFromAnotherTaskArriveWithTheirSize) {
  // Two frame sizes in two colours, so each drawn frame shows whether image and size matched.
  auto v = open(ViewerOptions{});
  TestFrame wide(64, 32, 0xFFFF0000), tall(32, 64, 0xFF0000FF);
  std::jthread producer([&](std::stop_token stop) {
    for (int i = 0; !stop.stop_requested(); i++) v->SetFrame(i % 2 ? &wide.f : &tall.f);
  });
  for (int i = 0; i < 30; i++) {
    step(*v);
    if (!v->image()) continue;  // no frame taken yet
    auto [lw, lh] = v->Layout(0, 0);
    ASSERT_EQ(lw, v->image()->Width());
    ASSERT_EQ(lh, v->image()->Height());
    Shot s = shot(*v);
    EXPECT_TRUE(Near(s.at(640, 360), lw == 64 ? 0xFFFF0000 : 0xFF0000FF));
  }
  producer.request_stop();
  producer.join();
  v->Shutdown();
  v->SetFrame(&wide.f);  // after the loop: dropped without touching SDL
  v->Close();
  v->Close();
  v->SetFrame(&wide.f);
}

// The menu's full-screen choice is applied by the viewer at Connect, and only when it changed,
// so changing sender does not undo a full screen the button did not choose.
TEST_F(ViewerWindow, ConnectAppliesAChangedFullScreenChoice) {
  ViewerOptions cfg = Sized(800, 600);
  cfg.fullscreen = true;
  auto v = open(cfg);
  key(*v, SDLK_m);
  step(*v, 2);
  struct Case {
    const char* what;
    bool button;
    bool want;
  };
  // The cases share one viewer and build on each other, so their order matters. The window starts
  // in full screen with the button off; the first Connect finds the choice still off and does
  // nothing, and only the last one, from on to off, leaves full screen.
  const Case cases[] = {
      {"unchanged choice off: the start's full screen stays", false, true},
      {"choice turned on", true, true},
      {"on again: nothing to change", true, true},
      {"choice turned off", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    v->menu().full_btn = c.button;
    v->menu().ApplySelection();
    step(*v, 1);
    EXPECT_EQ(v->window()->Fullscreen(), c.want);
    EXPECT_FALSE(v->menu().connected_fullscreen) << "taken by the viewer";
  }
}

TEST_F(ViewerWindow, WindowTitleAndStartInFullScreen) {
  ViewerOptions cfg = Sized(800, 600);
  cfg.fullscreen = true;
  auto v = open(cfg);
  EXPECT_STREQ(SDL_GetWindowTitle(v->window()->sdl()), "Corvane");
  EXPECT_TRUE(v->window()->Fullscreen());
  EXPECT_FALSE(v->menu().full_btn);
  // Leaving full screen for the windowed size needs a window manager: the integration test.

  ViewerOptions titled;
  titled.title = "Other";
  EXPECT_EQ(std::make_unique<Viewer>(titled, nullptr)->config().title, "Other");
}

TEST_F(ViewerWindow, MAndEscapeToggleTheMenuOncePerTick) {
  auto v = open(Sized(640, 360));
  key(*v, SDLK_m);
  key(*v, SDLK_ESCAPE);
  step(*v);
  // If each key toggled on its own, the second would close the menu again.
  EXPECT_TRUE(v->menu().menu_open) << "both keys in one tick toggle once";
  KeyUp(*v, SDLK_m);
  KeyUp(*v, SDLK_ESCAPE);
  key(*v, SDLK_ESCAPE);
  step(*v);
  EXPECT_FALSE(v->menu().menu_open);
  key(*v, SDLK_m);
  step(*v);
  EXPECT_TRUE(v->menu().menu_open);
  // The number of repeats is odd: if each one toggled the menu, it would end up closed and the
  // check below would fail.
  for (int i = 0; i < 5; i++) {
    key(*v, SDLK_m, /*repeat=*/true);
    step(*v);
  }
  EXPECT_TRUE(v->menu().menu_open) << "holding M does not repeat";
  KeyUp(*v, SDLK_m);
  key(*v, SDLK_ESCAPE);
  step(*v);
  EXPECT_FALSE(v->menu().menu_open);
  key(*v, SDLK_a);
  step(*v);
  EXPECT_FALSE(v->menu().menu_open);
}

TEST_F(ViewerWindow, F11SwitchesRelativeToTheWindowsState) {
  auto v = open(Sized(640, 360));
  Window& w = *v->window();
  key(*v, SDLK_F11);
  step(*v);
  EXPECT_TRUE(w.Fullscreen());
  w.SetFullscreen(false);  // as a window manager might
  key(*v, SDLK_F11);
  step(*v);
  EXPECT_TRUE(w.Fullscreen()) << "F11 follows the actual state, not a remembered one";
  key(*v, SDLK_m);
  step(*v);
  key(*v, SDLK_F11);
  step(*v);
  EXPECT_FALSE(w.Fullscreen()) << "with the menu open too";
  EXPECT_FALSE(v->menu().full_btn) << "F11 leaves the menu's button alone";
}

TEST_F(ViewerWindow, SenderListIsRefreshedEveryTickAndTheMenuIdlesWhileClosed) {
  FakeSenders disc;
  media::Sender a;
  a.name = "zed";
  disc.list = {a};
  auto v = open(Sized(640, 360), &disc);
  step(*v, 3);
  EXPECT_EQ(disc.calls, 3);
  EXPECT_EQ(v->CurrentSelection(), "zed");
  // The counter belongs to the current ImGui context, so it can be read only while a viewer is
  // open.
  int frames = ImGui::GetFrameCount();
  step(*v, 3);
  EXPECT_EQ(ImGui::GetFrameCount(), frames) << "no UI frame while the menu is closed";
  key(*v, SDLK_m);
  step(*v, 2);
  // The tick that handles the key already draws the menu, so two ticks make two UI frames.
  EXPECT_EQ(ImGui::GetFrameCount(), frames + 2);
  // 3 + 3 + 2 ticks, one refresh each, whether the menu is open or closed.
  EXPECT_EQ(disc.calls, 8);
}

TEST_F(ViewerWindow, SettingsWindowStartsInPlaceAndStaysWhereTheUserLeftIt) {
  auto v = open(Sized(1280, 720));
  key(*v, SDLK_m);
  step(*v);
  ImGuiWindow* w = ImGui::FindWindowByName(kSettingsTitle);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->Pos.x, 10);
  EXPECT_EQ(w->Pos.y, 10);
  EXPECT_EQ(w->Size.x, 410);
  EXPECT_EQ(w->Size.y, 350);
  // Moves and collapses the window by its title, as a user would with the pointer. Reopening the
  // menu must not put the start position back.
  ImGui::SetWindowPos(kSettingsTitle, ImVec2(300, 200));
  ImGui::SetWindowCollapsed(kSettingsTitle, true);
  KeyUp(*v, SDLK_m);
  key(*v, SDLK_ESCAPE);
  step(*v, 3);
  key(*v, SDLK_m);
  step(*v, 2);
  w = ImGui::FindWindowByName(kSettingsTitle);
  EXPECT_EQ(w->Pos.x, 300);
  EXPECT_EQ(w->Pos.y, 200);
  EXPECT_TRUE(w->Collapsed);
  // A collapsed window's Size covers only the title bar; SizeFull keeps the size it will have when
  // opened again.
  EXPECT_EQ(w->SizeFull.x, 410);
}

// A click at a widget's place lands on it, whatever the window size: SDL scales and centres
// the logical screen, and the pointer is mapped the same way.
TEST_F(ViewerWindow, ClicksLandOnTheWidgetUnderThePointer) {
  struct Case {
    int w, h;
  };
  for (const Case& c :
       std::vector<Case>{{1280, 720}, {1600, 1000}, {1920, 720}, {800, 400}, {700, 1000}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    ViewerOptions cfg = Sized(1280, 720);
    cfg.devices = {"/dev/video10", "/dev/video2"};
    FakeSenders disc;
    media::Sender s;
    s.name = "one";
    disc.list = {s};
    auto v = open(cfg, &disc);
    SDL_SetWindowSize(v->window()->sdl(), c.w, c.h);
    key(*v, SDLK_m);
    step(*v, 2);
    // The same fit as SDL's logical size. At 1600 x 1000 the scale is min(1.25, 1.39) = 1.25, so
    // the picture is 900 high and oy is 50.
    double scale = std::min(c.w / 1280.0, c.h / 720.0);
    double ox = (c.w - 1280 * scale) / 2, oy = (c.h - 720 * scale) / 2;
    // Maps the middle of a widget from logical to window pixels. LastRect holds the place from the
    // last time the widget was drawn, so the menu must have been drawn first.
    auto at = [&](Menu::Widget wd) {
      Menu::Rect r = v->menu().LastRect(wd);
      return std::pair<int, int>(static_cast<int>(ox + (r.x0 + r.x1) / 2 * scale),
                                 static_cast<int>(oy + (r.y0 + r.y1) / 2 * scale));
    };
    auto [ax, ay] = at(Menu::kAudioButton);
    click(*v, ax, ay);
    EXPECT_TRUE(v->menu().audio_btn);
    EXPECT_FALSE(v->menu().full_btn);
    auto [fx, fy] = at(Menu::kFullscreenButton);
    click(*v, fx, fy);
    EXPECT_TRUE(v->menu().full_btn);
    EXPECT_FALSE(v->window()->Fullscreen()) << "the button alone does not switch the window";
    EXPECT_EQ(v->selections().Size(), 0u) << "nothing leaves the menu before Connect";

    // The device dropdown: open it, then pick the second entry just below it.
    auto [dx, dy] = at(Menu::kDeviceDropdown);
    click(*v, dx, dy);
    Menu::Rect dr = v->menu().LastRect(Menu::kDeviceDropdown);
    // The open list's rows are taken to be as high as the closed box, so 1.5 rows below its lower
    // edge is the middle of the second entry.
    float row_h = dr.y1 - dr.y0;
    int second_y = static_cast<int>(oy + (dr.y1 + row_h * 1.5f) * scale);
    click(*v, dx, second_y);
    EXPECT_EQ(v->menu().dev_sel, 1);

    auto [cx, cy] = at(Menu::kConnectButton);
    click(*v, cx, cy);
    auto sel = v->selections().TryTake();
    ASSERT_TRUE(sel);
    EXPECT_EQ(sel->sender, "one");
    EXPECT_EQ(sel->mode, "display");
    EXPECT_EQ(sel->device, "/dev/video2");
    EXPECT_TRUE(sel->audio);
    EXPECT_TRUE(v->window()->Fullscreen())
        << "Connect applies the full-screen choice in the viewer";
    EXPECT_TRUE(v->menu().full_btn);
  }
}

// R and the menu's recording row both go to the recorder's switch, and the row shows its state.
TEST_F(ViewerWindow, RAndTheRecordingRowToggleTheRecorder) {
  bool on = false;
  int toggles = 0;
  ViewerOptions cfg = Sized(1280, 720);
  cfg.recording = [&on] { return on; };
  cfg.toggle_recording = [&] {
    on = !on;
    ++toggles;
  };
  auto v = open(cfg);
  key(*v, SDLK_r);
  step(*v, 1);
  EXPECT_EQ(toggles, 1);
  EXPECT_TRUE(on);
  key(*v, SDLK_m);
  step(*v, 2);
  const Menu::Rect r = v->menu().LastRect(Menu::kRecordButton);
  ASSERT_GT(r.x1, r.x0) << "no recording row in the menu";
  click(*v, static_cast<int>((r.x0 + r.x1) / 2), static_cast<int>((r.y0 + r.y1) / 2));
  EXPECT_EQ(toggles, 2);
  EXPECT_FALSE(on);
}

// The menu is drawn where the pointer finds it: inside the letterbox, not at the window's corner.
TEST_F(ViewerWindow, MenuIsDrawnInsideTheLetterbox) {
  auto v = open(Sized(1280, 720));
  SDL_SetWindowSize(v->window()->sdl(), 1600, 720);  // scale 1, 160 pixels of border each side
  key(*v, SDLK_m);
  step(*v, 2);
  Shot s = shot(*v);
  ASSERT_EQ(s.w, 1600);
  // The settings window covers logical x 10 to 420, which is 170 to 580 after the 160-pixel
  // border. The probes sit 5 pixels either side of both edges; the one at 15 would hit the menu if
  // the border were ignored.
  EXPECT_EQ(s.at(165, 200), kBlack);
  EXPECT_NE(s.at(175, 200), kBlack);
  EXPECT_NE(s.at(575, 200), kBlack);
  EXPECT_EQ(s.at(585, 200), kBlack);
  EXPECT_EQ(s.at(15, 200), kBlack);
}

// The loop draws only in the ticks where the presenter says the picture changed or the window
// system asks for a new frame; an idle window renders nothing.
TEST_F(ViewerWindow, TicksDrawOnlyWhenSomethingChanged) {
  auto v = open(ViewerOptions{});
  struct Counting : Presenter {
    bool want = false;
    int draws = 0;
    base::Status Update() override { return base::Ok(); }
    std::pair<int64_t, int64_t> Layout(int64_t, int64_t) override { return {64, 48}; }
    void Draw(Screen&) override { ++draws; }
    bool NeedsRedraw() override { return std::exchange(want, false); }
  } g;
  Window* w = v->window();
  bool drew = false;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(w->Tick(g, false, &drew));  // the opening's events
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(w->Tick(g, false, &drew));
    EXPECT_FALSE(drew) << i;
  }
  g.want = true;
  ASSERT_TRUE(w->Tick(g, false, &drew));
  EXPECT_TRUE(drew);
  ASSERT_TRUE(w->Tick(g, false, &drew));
  EXPECT_FALSE(drew);
  SDL_Event e{};
  e.type = SDL_WINDOWEVENT;
  e.window.event = SDL_WINDOWEVENT_EXPOSED;
  push(*v, e);
  ASSERT_TRUE(w->Tick(g, false, &drew));
  EXPECT_TRUE(drew);
  ASSERT_TRUE(w->Tick(g, true, &drew));  // a forced tick always draws
  EXPECT_TRUE(drew);
}

TEST_F(ViewerWindow, RunEndsWithoutErrorWhenTheWindowIsClosed) {
  for (int how : {0, SIGINT, SIGTERM}) {
    SCOPED_TRACE(how);
    FakeSenders disc;
    disc.on_call = [&] {
      // The quit is raised from within the third refresh. It must end the loop before a fourth,
      // which is why exactly 3 calls are expected below.
      if (disc.calls != 3) return;
      if (how == 0) {
        SDL_Event e{};
        e.type = SDL_QUIT;
        SDL_PushEvent(&e);
      } else {
        raise(how);  // SDL turns these into a quit event
      }
    };
    // Open is not called here, because Run opens the window itself.
    auto v = std::make_unique<Viewer>(Sized(320, 240), &disc);
    auto st = v->Run();
    EXPECT_TRUE(st) << st.error().text();
    EXPECT_EQ(disc.calls, 3);
    TestFrame f(8, 8, 0xFFFFFFFF);
    // The loop has ended, and a late frame from a decoder must still be accepted without harm.
    v->SetFrame(&f.f);
    v->Close();
  }
}

// Pictures far faster than the display refreshes (tiny frames as fast as a socket takes them)
// are not all drawn: about one per refresh is presented, the rest are counted as replaced.
TEST_F(ViewerWindow, PresentsAreCappedAtTheDisplaysRate) {
  media::Statistics stats;
  ViewerOptions cfg = Sized(320, 240);
  cfg.stats = &stats;
  FakeSenders disc;
  auto v = open(cfg, &disc);
  ASSERT_TRUE(v);
  const double hz = 1e9 / double(v->window()->RefreshPeriod().count());
  const auto start = std::chrono::steady_clock::now();
  disc.on_call = [&] {
    if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1500)) return;
    SDL_Event e{};
    e.type = SDL_QUIT;
    SDL_PushEvent(&e);
  };
  std::atomic<uint64_t> offered{0};
  std::jthread flood([&](std::stop_token st) {
    TestFrame a(16, 16, 0xFFFF0000), b(16, 16, 0xFF0000FF);
    for (uint64_t i = 0; !st.stop_requested(); ++i) {
      v->SetFrame(i % 2 ? &a.f : &b.f);
      offered = i + 1;
    }
  });
  auto st = v->Run();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  flood.request_stop();
  flood.join();
  ASSERT_TRUE(st) << st.error().text();
  const uint64_t shown = stats.display.shown.Load();
  const uint64_t replaced = stats.display.dropped_replaced.Load();
  EXPECT_LE(double(shown), seconds * hz + PresentPacer::kBurst + 1)
      << shown << " presented in " << seconds << " s at " << hz << " Hz";
  EXPECT_GT(shown, 0u);
  EXPECT_GT(replaced, shown) << "the frames in between are counted as replaced, of " << offered;
  v->Close();
}

// The display sink asks for pictures no larger than the window, in the window's byte order, so
// that a decoder may decode a large frame at a smaller scale; unknown (full size) until drawn.
TEST_F(ViewerWindow, TheDisplayNeedsNoMoreThanTheWindowsPixels) {
  auto v = open(Sized(320, 240));
  ASSERT_TRUE(v);
  DisplaySink sink(v.get());
  EXPECT_EQ(sink.Need().width, 0);
  TestFrame f(64, 48, 0xFF102030);
  v->SetFrame(&f.f);
  step(*v);
  int w = 0, h = 0;
  SDL_GetRendererOutputSize(v->window()->renderer(), &w, &h);
  const media::FrameNeed need = sink.Need();
  EXPECT_EQ(need.width, w);
  EXPECT_EQ(need.height, h);
  EXPECT_EQ(need.order, v->window()->NativeOrder());
  v->Close();
}

// The pacer's token bucket: a burst of two, then one picture per period; a picture that waits
// is due when the next token is.
TEST(PresentPacer, OnePicturePerPeriodAfterABurstOfTwo) {
  using std::chrono::milliseconds;
  const auto t0 = std::chrono::steady_clock::now();
  PresentPacer p(milliseconds(10));
  ASSERT_TRUE(p.MayTake(t0));
  p.Took(t0);
  ASSERT_TRUE(p.MayTake(t0 + milliseconds(1)));
  p.Took(t0 + milliseconds(1));
  EXPECT_FALSE(p.MayTake(t0 + milliseconds(2)));
  // Two tenths of a token came back since the first take: the next is due at 10 ms.
  EXPECT_LT(std::chrono::abs(p.Due(t0 + milliseconds(2)) - (t0 + milliseconds(10))),
            std::chrono::microseconds(1));
  EXPECT_TRUE(p.MayTake(t0 + milliseconds(11)));
  p.Took(t0 + milliseconds(11));
  EXPECT_FALSE(p.MayTake(t0 + milliseconds(15)));
  // A long quiet spell fills the bucket to its burst, never more.
  int taken = 0;
  for (int i = 0; i < 5; ++i) {
    const auto t = t0 + milliseconds(1000 + i);
    if (p.MayTake(t)) {
      p.Took(t);
      ++taken;
    }
  }
  EXPECT_EQ(taken, 2);
}

TEST_F(ViewerWindow, RunReportsAWindowThatCannotOpen) {
  setenv("SDL_VIDEODRIVER", "no-such-driver", 1);
  auto v = std::make_unique<Viewer>(ViewerOptions{}, nullptr);
  auto st = v->Run();
  ASSERT_FALSE(st);
  // Told apart from other failures, so the caller can say that no display was found.
  EXPECT_EQ(st.error().code(), base::ErrorCode::kNotFound);
  EXPECT_NE(st.error().text().find("sdl: "), std::string::npos) << st.error().text();
}

}  // namespace
}  // namespace corvane::viewer
