// How a decoded frame reaches the screen: the viewer keeps a reference to the frame's pooled
// buffer instead of copying it and lets go of it once another frame replaced it, frames in either byte order show the
// same colours, a frame wakes the loop between ticks and is drawn without an Update, and an
// upload that fails never leaves an image with another image's size. Offscreen SDL window, built
// once for the software renderer and once for GL; SDL_UpdateTexture is wrapped in this binary so
// a test can make it fail.
#include <SDL.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "media/frame_pool.h"
#include "viewer/viewer.h"

// The renderer the binary is built for: "software", which keeps frames, or "opengl" (Mesa's,
// on the CPU here), which uploads them.
#ifndef HANDOVER_RENDERER
#define HANDOVER_RENDERER "software"
#endif

namespace {
constexpr const char* kRenderer = HANDOVER_RENDERER;
std::atomic<bool> fail_texture_updates{false};
std::atomic<int> clears{0};
}  // namespace

// Ahead of the shared library in symbol lookup, so the viewer's uploads come here first.
extern "C" int SDL_UpdateTexture(SDL_Texture* texture, const SDL_Rect* rect, const void* pixels,
                                 int pitch) {
  using Fn = int (*)(SDL_Texture*, const SDL_Rect*, const void*, int);
  static const Fn kReal = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "SDL_UpdateTexture"));
  if (fail_texture_updates.load()) return SDL_SetError("injected upload failure");
  return kReal(texture, rect, pixels, pitch);
}

extern "C" int SDL_RenderClear(SDL_Renderer* renderer) {
  using Fn = int (*)(SDL_Renderer*);
  static const Fn kReal = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "SDL_RenderClear"));
  ++clears;
  return kReal(renderer);
}

namespace corvane::viewer {
namespace {

// The decoder's side of a frame: a buffer from its pool, filled with one colour, or (with no
// pool) pixels only lent for the call.
struct Decoded {
  Decoded(int64_t w, int64_t h, uint8_t b, uint8_t g, uint8_t r,
          media::PixelOrder order = media::PixelOrder::kBgra, media::FramePool* pool = nullptr)
      : lent(static_cast<size_t>(w * h * 4)) {
    const bool rgba = order == media::PixelOrder::kRgba;
    for (size_t i = 0; i < lent.size(); i += 4) {
      lent[i] = rgba ? r : b;
      lent[i + 1] = g;
      lent[i + 2] = rgba ? b : r;
      lent[i + 3] = 0xFF;
    }
    frame.width = w;
    frame.height = h;
    frame.stride = w * 4;
    frame.order = order;
    frame.pix = lent;
    if (pool != nullptr) {
      std::shared_ptr<media::PixelBuffer> buf = pool->Acquire(lent.size());
      std::copy(lent.begin(), lent.end(), buf->data());
      frame.pix = std::span<const uint8_t>(buf->data(), lent.size());
      frame.buffer = std::move(buf);
    }
  }
  std::vector<uint8_t> lent;
  media::Frame frame;
};

// Counts the viewer's Updates: each one refreshes the sender list.
class CountingSenders : public media::SenderSource {
 public:
  std::vector<media::Sender> Senders() const override {
    ++calls;
    return {};
  }
  mutable std::atomic<int> calls{0};
};

class ViewerHandOver : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("SDL_VIDEODRIVER", "offscreen", 1);
    setenv("SDL_RENDER_DRIVER", kRenderer, 1);
    setenv("SDL_FRAMEBUFFER_ACCELERATION", "0", 1);
    fail_texture_updates = false;
    view_ = std::make_unique<Viewer>(ViewerOptions{}, &senders_);
    auto st = view_->Open();
    if (!st && std::string(kRenderer) != "software") {
      GTEST_SKIP() << kRenderer << " renderer: " << st.error().text();
    }
    ASSERT_TRUE(st) << st.error().text();
  }
  void TearDown() override {
    fail_texture_updates = false;
    view_->Shutdown();
  }

  void Step() {
    auto r = view_->Step(true);
    ASSERT_TRUE(r) << r.error().text();
  }
  uint32_t Centre() {
    int w = 0, h = 0;
    auto px = view_->window()->ReadPixels(&w, &h);
    EXPECT_TRUE(px) << px.error().text();
    return px ? (*px)[static_cast<size_t>(h / 2) * w + w / 2] : 0;
  }

  CountingSenders senders_;
  std::unique_ptr<Viewer> view_;
};

// The viewer keeps the frame's own buffer, not a copy, and lets go of it once a newer frame
// replaced it: a few buffers go round the pool (the decoder's, the mailbox's, the image's) and
// none is made per frame.
TEST_F(ViewerHandOver, KeepsThePooledBufferAndFewGoRound) {
  media::FramePool pool;
  for (int i = 0; i < 12; ++i) {
    Decoded d(64, 32, 0x10, 0x20, uint8_t(0x30 + i), media::PixelOrder::kBgra, &pool);
    view_->SetFrame(&d.frame);
    EXPECT_GT(d.frame.buffer.use_count(), 1) << "the viewer holds the buffer itself, frame " << i;
    if (i % 2 == 1) Step();
  }
  Step();
  EXPECT_EQ(Centre(), 0xFF3B2010u);
  EXPECT_LE(pool.Allocations(), 4u);
}

// A huge frame's buffer is let go as soon as a small frame replaced it on screen, so it does not
// stay pinned by the window.
TEST_F(ViewerHandOver, AHugeFramesBufferIsLetGoOnceReplaced) {
  media::FramePool pool;
  std::weak_ptr<const media::PixelBuffer> huge;
  {
    Decoded big(2048, 2048, 0x01, 0x02, 0x03, media::PixelOrder::kBgra, &pool);
    huge = big.frame.buffer;
    view_->SetFrame(&big.frame);
    Step();
  }
  EXPECT_EQ(huge.expired(), !view_->image()->kept()) << "kept while on screen, or uploaded";
  for (int i = 0; i < 2; ++i) {
    Decoded small(64, 32, 0x10, 0x20, 0x30, media::PixelOrder::kBgra, &pool);
    view_->SetFrame(&small.frame);
    Step();
  }
  EXPECT_TRUE(huge.expired());
  EXPECT_EQ(Centre(), 0xFF302010u);
}

TEST_F(ViewerHandOver, AFrameThatLendsNothingIsCopied) {
  Decoded d(16, 16, 0x40, 0x50, 0x60);
  const std::vector<uint8_t> before = d.lent;
  view_->SetFrame(&d.frame);
  std::fill(d.lent.begin(), d.lent.end(), 0);  // the producer's pixels are its own again
  EXPECT_NE(d.lent, before);
  Step();
  EXPECT_EQ(Centre(), 0xFF605040u);
}

// The software renderer does not clear a window that the picture covers (a clear on the CPU
// costs as much as a copy of the window); a picture of another shape is drawn between black
// borders.
TEST_F(ViewerHandOver, NoClearWhenThePictureCoversTheWindow) {
  if (std::string(kRenderer) != "software") GTEST_SKIP() << "an uploaded image lands between pixels";
  int ww = 0, wh = 0;
  SDL_GetRendererOutputSize(view_->window()->renderer(), &ww, &wh);
  ASSERT_GT(ww, 0);
  // Same shape as the window, whatever size the offscreen driver gave it.
  Decoded covering(ww / 4, wh / 4, 0x10, 0x20, 0x30);
  view_->SetFrame(&covering.frame);
  Step();
  clears = 0;
  Decoded again(ww / 4, wh / 4, 0x10, 0x20, 0x31);
  view_->SetFrame(&again.frame);
  Step();
  EXPECT_EQ(clears, 0);
  EXPECT_EQ(Centre(), 0xFF312010u);

  Decoded square(32, 32, 0x40, 0x50, 0x60);
  view_->SetFrame(&square.frame);
  Step();
  EXPECT_GE(clears, 1);
  int w = 0, h = 0;
  auto px = view_->window()->ReadPixels(&w, &h);
  ASSERT_TRUE(px);
  EXPECT_EQ((*px)[static_cast<size_t>(h / 2) * w + 1], 0xFF000000u) << "the border is black";
  EXPECT_EQ(Centre(), 0xFF605040u);
}

TEST_F(ViewerHandOver, BothByteOrdersShowTheSameColour) {
  for (auto order :
       {media::PixelOrder::kBgra, media::PixelOrder::kRgba, media::PixelOrder::kBgra}) {
    Decoded d(32, 32, 0x10, 0x80, 0xE0, order);
    view_->SetFrame(&d.frame);
    Step();
    EXPECT_EQ(Centre(), 0xFFE08010u) << (order == media::PixelOrder::kRgba ? "rgba" : "bgra");
  }
}

TEST_F(ViewerHandOver, AFrameWakesTheLoopAndIsDrawnWithoutAnUpdate) {
  Step();  // the opening's events
  Decoded d(32, 32, 0x00, 0xFF, 0x00);
  std::jthread consumer([&] { view_->SetFrame(&d.frame); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  ASSERT_TRUE(view_->window()->WaitEvent(deadline)) << "no wake before the deadline";
  EXPECT_LT(std::chrono::steady_clock::now(), deadline - std::chrono::seconds(20));
  consumer.join();
  const int updates = senders_.calls;
  auto drew = view_->Refresh();
  ASSERT_TRUE(drew) << drew.error().text();
  EXPECT_TRUE(*drew);
  EXPECT_EQ(senders_.calls, updates);
  EXPECT_EQ(Centre(), 0xFF00FF00u);
}

TEST_F(ViewerHandOver, TheSoftwareRendererKeepsTheFrameAndGlUploadsIt) {
  Decoded d(64, 32, 0x10, 0x20, 0x30);
  view_->SetFrame(&d.frame);
  Step();
  EXPECT_EQ(view_->image()->kept(), std::string(kRenderer) == "software");
}

TEST_F(ViewerHandOver, AFailedUploadKeepsTheShownImageWithItsOwnSize) {
  Decoded first(64, 32, 0x00, 0x00, 0xFF);
  view_->SetFrame(&first.frame);
  Step();
  ASSERT_EQ(view_->image()->Width(), 64);
  if (view_->image()->kept()) GTEST_SKIP() << "a kept image uploads nothing";

  fail_texture_updates = true;
  Decoded second(32, 64, 0xFF, 0x00, 0x00);  // another size: a new image would be made
  view_->SetFrame(&second.frame);
  Step();
  fail_texture_updates = false;
  // What is drawn is the image that holds a frame, at that frame's own size.
  EXPECT_EQ(view_->image()->Width(), 64);
  EXPECT_EQ(view_->image()->Height(), 32);
  EXPECT_EQ(view_->Layout(0, 0), std::make_pair(int64_t{64}, int64_t{32}));
  EXPECT_EQ(Centre(), 0xFFFF0000u);

  // The next frame that uploads is shown as usual.
  Decoded third(32, 64, 0xFF, 0x00, 0x00);
  view_->SetFrame(&third.frame);
  Step();
  EXPECT_EQ(view_->Layout(0, 0), std::make_pair(int64_t{32}, int64_t{64}));
  EXPECT_EQ(Centre(), 0xFF0000FFu);
}

}  // namespace
}  // namespace corvane::viewer
