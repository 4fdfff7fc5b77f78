// The window's status screens: what it says in each state (a table over the facts), and, in a
// real SDL window (offscreen video driver, software renderer), that the words drawn are the
// expected line: the white text in the middle of the screen is as wide as that line is when the
// window's own status font lays it out, the picture under it is dimmed when it is stale, and
// the title names the sender while its picture is shown.
#include "viewer/status_screen.h"

#include <SDL.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include <cfloat>
#include <thread>

#include "viewer/test_frame.h"
#include "viewer/viewer.h"

namespace corvane::viewer {
namespace {

using namespace std::chrono_literals;
using Phase = media::LinkStatus::Phase;

media::LinkStatus::View Link(Phase phase, uint64_t generation = 1, std::string reason = "") {
  media::LinkStatus::View v;
  v.phase = phase;
  v.name = "Studio";
  v.address = "10.0.0.2:9756";
  v.reason = std::move(reason);
  v.generation = generation;
  return v;
}

TEST(DescribeStatus, WhatTheWindowSaysInEachState) {
  struct Case {
    const char* what;
    StatusFacts facts;
    std::vector<std::string> lines;
    bool dim;
    std::string sender;
  } cases[] = {
      {"no stream yet", {.link = {}, .since_open = 2s}, {"Looking for senders on the network…"},
       false, ""},
      {"no stream, nothing heard for 10 s",
       {.link = {}, .since_open = 10s},
       {"Looking for senders on the network…", "Nothing heard yet: run corvane doctor"},
       false,
       ""},
      {"no stream, a sender was heard",
       {.link = {}, .heard_any = true, .since_open = 30s},
       {"Looking for senders on the network…"},
       false,
       ""},
      {"connecting",
       {.link = Link(Phase::kConnecting)},
       {"Connecting to Studio (10.0.0.2:9756)…"},
       false,
       ""},
      {"the dial failed",
       {.link = Link(Phase::kFailed, 1, "dial tcp 10.0.0.2:9756: Connection refused")},
       {"Cannot reach Studio: dial tcp 10.0.0.2:9756: Connection refused, retrying"},
       false,
       ""},
      {"live picture",
       {.link = Link(Phase::kConnecting), .picture = true, .picture_generation = 1,
        .since_frame = 200ms},
       {},
       false,
       "Studio"},
      {"a failure after a live picture is not told until the picture is stale",
       {.link = Link(Phase::kFailed, 1, "EOF"), .picture = true, .picture_generation = 1,
        .since_frame = 900ms},
       {},
       false,
       "Studio"},
      {"stale picture",
       {.link = Link(Phase::kFailed, 1, "EOF"), .picture = true, .picture_generation = 1,
        .since_frame = 1s},
       {"Studio stopped sending, reconnecting…"},
       true,
       "Studio"},
      {"the last stream's picture while the next one connects",
       {.link = Link(Phase::kConnecting, 2), .picture = true, .picture_generation = 1,
        .since_frame = 100ms},
       {"Connecting to Studio (10.0.0.2:9756)…"},
       true,
       ""},
  };
  for (const auto& c : cases) {
    StatusText t = DescribeStatus(c.facts);
    EXPECT_EQ(t.lines, c.lines) << c.what;
    EXPECT_EQ(t.dim, c.dim) << c.what;
    EXPECT_EQ(t.sender, c.sender) << c.what;
  }
  EXPECT_EQ(WindowTitle("Studio"), "Studio — Corvane");
  EXPECT_EQ(WindowTitle(""), "Corvane");
}

// A sender's name reaches the screen without its control characters, and cut whole.
TEST(DescribeStatus, HostileNamesAreShownSafely) {
  media::LinkStatus::View v = Link(Phase::kConnecting);
  v.name = "Stu\x1b[2Jdio\n";
  EXPECT_EQ(DescribeStatus({.link = v}).lines[0], "Connecting to Stu?[2Jdio? (10.0.0.2:9756)…");
  std::string long_name;
  for (int i = 0; i < 40; ++i) long_name += "é";  // two bytes each
  EXPECT_EQ(ShownText(long_name), std::string(long_name, 0, 60) + "…");
  EXPECT_EQ(ShownText("a" + long_name), "a" + std::string(long_name, 0, 58) + "…");
  EXPECT_EQ(ShownText(std::string(61, 'a')), std::string(60, 'a') + "…");
}

class StatusWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("SDL_VIDEODRIVER", "offscreen", 1);
    setenv("SDL_RENDER_DRIVER", "software", 1);
    setenv("SDL_FRAMEBUFFER_ACCELERATION", "0", 1);
    ViewerOptions o;
    o.width = 1280;
    o.height = 720;
    o.link = &link_;
    v_ = std::make_unique<Viewer>(o, nullptr);
    auto st = v_->Open();
    ASSERT_TRUE(st) << st.error().text();
  }

  void Step() {
    auto r = v_->Step(true);
    ASSERT_TRUE(r) << r.error().text();
  }

  // The width, in window pixels, of the white text on the rows around the screen's middle, and
  // the colour of the pixel at (x, y).
  int TextWidth(uint32_t* at_corner = nullptr) {
    int w = 0, h = 0;
    auto px = v_->window()->ReadPixels(&w, &h);
    EXPECT_TRUE(px) << px.error().text();
    if (!px) return -1;
    int left = w, right = -1;
    for (int y = h / 2 - 40; y < h / 2 + 40; ++y) {
      for (int x = 0; x < w; ++x) {
        uint32_t p = (*px)[static_cast<size_t>(y) * w + x];
        if (((p >> 16) & 0xFF) > 200 && ((p >> 8) & 0xFF) > 200 && (p & 0xFF) > 200) {
          left = std::min(left, x);
          right = std::max(right, x);
        }
      }
    }
    if (at_corner != nullptr) *at_corner = (*px)[static_cast<size_t>(20) * w + 20];
    return right < 0 ? 0 : right - left + 1;
  }

  // How wide the window's status font lays out `line`.
  static int ExpectedWidth(const std::string& line) {
    ImFontAtlas* fonts = ImGui::GetIO().Fonts;
    EXPECT_GE(fonts->Fonts.Size, 2);
    ImFont* font = fonts->Fonts[fonts->Fonts.Size - 1];
    return static_cast<int>(font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, line.c_str()).x);
  }

  std::string Title() { return SDL_GetWindowTitle(v_->window()->sdl()); }

  media::LinkStatus link_;
  std::unique_ptr<Viewer> v_;
};

TEST_F(StatusWindow, DrawsTheExpectedLineAndDimsAStalePicture) {
  Step();
  const std::string looking = "Looking for senders on the network…";
  EXPECT_NEAR(TextWidth(), ExpectedWidth(looking), 8) << looking;
  EXPECT_EQ(Title(), "Corvane");

  media::Sender s{"Studio", "10.0.0.2", 9756, false, "", {}};
  link_.Connecting(s, "display", "/dev/video10", false);
  Step();
  const std::string connecting = "Connecting to Studio (10.0.0.2:9756)…";
  EXPECT_NEAR(TextWidth(), ExpectedWidth(connecting), 8) << connecting;
  EXPECT_GT(std::abs(ExpectedWidth(connecting) - ExpectedWidth(looking)), 16);

  link_.Failed(link_.Get().generation, "EOF");
  Step();
  EXPECT_NEAR(TextWidth(), ExpectedWidth("Cannot reach Studio: EOF, retrying"), 8);

  // A mid-grey picture: live, no words, the sender in the title.
  TestFrame grey(64, 36, 0xFF808080);
  v_->SetFrame(&grey.f);
  Step();
  uint32_t corner = 0;
  EXPECT_EQ(TextWidth(&corner), 0);
  EXPECT_TRUE(Near(corner, 0xFF808080)) << std::hex << corner;
  EXPECT_EQ(Title(), "Studio — Corvane");

  // No frame for a second: dimmed, with the words over it; the title keeps the sender.
  const auto stale_at = std::chrono::steady_clock::now() + kStoppedAfter;
  while (std::chrono::steady_clock::now() < stale_at + 50ms) std::this_thread::sleep_for(20ms);
  Step();
  EXPECT_NEAR(TextWidth(&corner), ExpectedWidth("Studio stopped sending, reconnecting…"), 8);
  EXPECT_LT(corner & 0xFF, 0x60u) << std::hex << corner;  // darker than 0x80
  EXPECT_GT(corner & 0xFF, 0x10u) << std::hex << corner;  // but not black
  EXPECT_EQ(Title(), "Studio — Corvane");

  // The stream ends: the title no longer names it.
  link_.Idle(link_.Get().generation);
  Step();
  EXPECT_EQ(Title(), "Corvane");
}

}  // namespace
}  // namespace corvane::viewer
