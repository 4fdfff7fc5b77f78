// The window's part in the statistics, in a real SDL window (offscreen driver, software
// renderer) driven one tick at a time: I shows the overlay in the top-right corner of the
// picture and keeps it on frames drawn between ticks (letterbox included); the window counts
// the frames replaced in its mailbox, the frames presented and their age; S saves the shown
// frame's received JPEG to the pictures folder.
#include <SDL.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/log_capture.h"
#include "viewer/test_frame.h"
#include "viewer/viewer.h"

namespace corvane::viewer {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kBlack = 0xFF000000;
constexpr uint32_t kBlue = 0xFF2060E0;

class StatisticsWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("SDL_VIDEODRIVER", "offscreen", 1);
    setenv("SDL_RENDER_DRIVER", "software", 1);
    setenv("SDL_FRAMEBUFFER_ACCELERATION", "0", 1);
    ViewerOptions o;
    o.width = 1280;
    o.height = 720;
    o.stats = &stats_;
    view_ = std::make_unique<Viewer>(o, nullptr);
    auto st = view_->Open();
    ASSERT_TRUE(st) << st.error().text();
  }
  void TearDown() override { view_->Shutdown(); }

  void Step(bool present = false) {
    auto r = view_->Step(present);
    ASSERT_TRUE(r) << r.error().text();
  }
  void Key(SDL_Keycode k) {
    SDL_Event e{};
    e.type = SDL_KEYDOWN;
    e.key.windowID = SDL_GetWindowID(view_->window()->sdl());
    e.key.state = SDL_PRESSED;
    e.key.keysym.sym = k;
    e.key.keysym.scancode = SDL_GetScancodeFromKey(k);
    ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError();
    e.type = SDL_KEYUP;
    e.key.state = SDL_RELEASED;
    ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError();
  }
  uint32_t Pixel(int x, int y) {
    int w = 0, h = 0;
    auto px = view_->window()->ReadPixels(&w, &h);
    EXPECT_TRUE(px) << px.error().text();
    return px ? (*px)[static_cast<size_t>(y) * w + x] : 0;
  }

  media::Statistics stats_;
  std::unique_ptr<Viewer> view_;
};

TEST_F(StatisticsWindow, IShowsTheOverlayAndFramesBetweenTicksKeepIt) {
  // 1280 x 720 in a 1600 x 720 window: 160 pixels of letterbox on each side.
  SDL_SetWindowSize(view_->window()->sdl(), 1600, 720);
  media::StatsSnapshot s;
  s.sequence = 1;
  s.stream = {"Studio (10.0.0.2:9756)", "display"};
  stats_.Publish(s);
  TestFrame frame(1280, 720, kBlue);
  view_->SetFrame(&frame.f);
  Step();
  // Inside the picture near its top-right corner, the letterbox beside it, the picture's middle.
  const int kCornerX = 160 + 1280 - 30, kCornerY = 25, kBorderX = 1600 - 40;
  ASSERT_TRUE(Near(Pixel(kCornerX, kCornerY), kBlue));

  Key(SDLK_i);
  Step();
  Step();  // a box that sizes itself to its text takes its size in the next frame
  EXPECT_TRUE(view_->menu().stats_on);
  EXPECT_FALSE(Near(Pixel(kCornerX, kCornerY), kBlue)) << "no overlay in the corner";
  EXPECT_EQ(Pixel(kBorderX, kCornerY), kBlack) << "the overlay left the picture";
  EXPECT_TRUE(Near(Pixel(640, 400), kBlue)) << "the overlay covers the middle";

  // A new frame drawn at once, between two ticks (no Update): the overlay is drawn again, in
  // the same place.
  TestFrame next(1280, 720, kBlue);
  view_->SetFrame(&next.f);
  ASSERT_TRUE(view_->window()->WaitEvent(std::chrono::steady_clock::now() + 10s));
  auto drew = view_->Refresh();
  ASSERT_TRUE(drew) << drew.error().text();
  ASSERT_TRUE(*drew);
  EXPECT_FALSE(Near(Pixel(kCornerX, kCornerY), kBlue)) << "overlay lost between ticks";
  EXPECT_EQ(Pixel(kBorderX, kCornerY), kBlack) << "overlay moved between ticks";

  Key(SDLK_i);
  Step();
  EXPECT_FALSE(view_->menu().stats_on);
  EXPECT_TRUE(Near(Pixel(kCornerX, kCornerY), kBlue)) << "second I left the overlay";
}

TEST_F(StatisticsWindow, CountsReplacedAndPresentedFramesAndTheirAge) {
  TestFrame first(64, 36, kBlue), second(64, 36, kBlue);
  first.f.read_end = std::chrono::steady_clock::now() - 50ms;
  second.f.read_end = std::chrono::steady_clock::now() - 20ms;
  view_->SetFrame(&first.f);
  view_->SetFrame(&second.f);  // before the window took the first
  EXPECT_EQ(stats_.display.dropped_replaced.Load(), 1u);
  EXPECT_EQ(stats_.display.shown.Load(), 0u);
  Step(/*present=*/true);
  EXPECT_EQ(stats_.display.shown.Load(), 1u);
  const uint64_t age = stats_.display.latency_ns.Load();
  EXPECT_GE(age, 20'000'000u) << "the second frame's age, from its read to the present";
  EXPECT_LT(age, 50'000'000u + 10'000'000'000u);
  EXPECT_EQ(stats_.display.latency_ns_peak.Take(), static_cast<int64_t>(age));
  Step(/*present=*/true);  // the same picture again is not a frame shown
  EXPECT_EQ(stats_.display.shown.Load(), 1u);
  EXPECT_EQ(stats_.display.dropped_replaced.Load(), 1u);
}

TEST_F(StatisticsWindow, SSavesTheShownFramesJpeg) {
  testing::LogCapture logs;
  const auto home =
      std::filesystem::temp_directory_path() / ("corvane-shotwin-" + std::to_string(getpid()));
  std::filesystem::remove_all(home);
  std::filesystem::create_directories(home);
  setenv("HOME", home.c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");

  Key(SDLK_s);
  Step();
  EXPECT_EQ(logs.Count("corvane: screenshot: no frame on screen"), 1u);

  const std::vector<uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 0x4A, 0x46, 0xFF, 0xD9};
  TestFrame frame(64, 36, kBlue, jpeg);
  view_->SetFrame(&frame.f);
  Step();
  Key(SDLK_s);
  Step();
  const std::string prefix = "corvane: screenshot saved to " + (home / "Pictures").string() + "/";
  // Written on the screenshot writer's thread, not in the tick.
  ASSERT_TRUE(logs.WaitFor(prefix, std::chrono::seconds(10)));
  EXPECT_EQ(logs.Count(prefix), 1u);
  std::string path;
  for (const auto& l : logs.Lines()) {
    if (l.starts_with(prefix)) path = l.substr(std::string("corvane: screenshot saved to ").size());
  }
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}), jpeg);
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace corvane::viewer
