// The viewer: the program's one window. It shows the latest decoded frame scaled to fit and
// centred, a no-signal bar before the first frame, and the settings menu on top when opened.
// Run, Update, Layout, Draw, Close and the menu run on the main thread; SetFrame runs on the
// stream's consumer task and only fills a mailbox that the game loop uploads from, so SDL is
// only ever called from the main thread. The entry point owns the viewer; the sender source is
// borrowed. The Selection queue is read by the stream controller's task.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/queue.h"
#include "base/result.h"
#include "config/config.h"
#include "decode/frame.h"
#include "receive/sender.h"
#include "viewer/game.h"
#include "viewer/menu.h"
#include "viewer/selection.h"

namespace corvane::viewer {

class Ui;

struct Config {
  std::string Title;  // empty becomes "Corvane"
  int64_t Width = 0;  // window size, and the logical screen size when both are > 0
  int64_t Height = 0;
  bool Fullscreen = false;
  double DefaultScale = 0;               // upper bound for the frame's scale; 0 or less: none
  std::vector<std::string> SenderNames;  // not read by the viewer
  std::vector<std::string> Devices;      // webcam device paths offered in the menu
  std::string Device;                    // picks the initial device entry
  config::Mode Mode;                     // picks the initial mode entry
  int64_t SenderIdx = 0;                 // initial sender entry
  bool Audio = false;                    // initial state of the audio button
};

inline constexpr int64_t kDefaultScreenWidth = 1280;
inline constexpr int64_t kDefaultScreenHeight = 720;

// Where a fw x fh frame goes on a w x h screen: the largest scale at which it fits (capped at
// defaultScale when that is > 0), centred. Offsets are not rounded.
struct Placement {
  double Scale = 1, X = 0, Y = 0, W = 0, H = 0;
};
Placement placeFrame(int64_t w, int64_t h, int64_t fw, int64_t fh, double defaultScale);

class Viewer {
 public:
  Viewer(Config cfg, const receive::SenderSource* disc);
  ~Viewer();
  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;

  // Opens the window and runs the game loop until the window is closed (no error), or
  // returns the error that ended it. Main thread.
  base::Status Run();
  // Any thread. Copies the frame's pixels before returning; a frame that breaks the decoder's
  // contract (size <= 0, Pix not 4 * Width * Height bytes) is dropped, as is every frame once
  // the loop has ended.
  void SetFrame(const decode::Frame* f);
  // Releases the frame image. Idempotent. Main thread, after Run.
  void Close();

  // The menu's choices, for the stream controller; holds at most 4, the menu drops the rest.
  base::Queue<::corvane::viewer::Selection> Selection{kSelectionQueueCapacity};

  std::string CurrentSelection() const { return menu_.CurrentSelection(); }
  void RefreshSenders(std::vector<receive::Sender> list) { menu_.RefreshSenders(std::move(list)); }

  // The game loop's steps.
  base::Status Update();
  std::pair<int64_t, int64_t> Layout(int64_t outsideWidth, int64_t outsideHeight);
  void Draw(game::Screen& screen);

  // Run is Open, Step at 60 ticks per second until the window closes, then Shutdown; these are
  // public so that a test can drive single ticks.
  base::Status Open();
  // One tick (events, frame upload, Update, Layout, Draw, and Present when asked). False once
  // the window was closed.
  base::Result<bool> Step(bool present = true);
  void Shutdown();

  const Config& config() const { return cfg_; }
  Menu& menuState() { return menu_; }
  game::Window* window() const { return win_.get(); }
  const game::Image& image() const { return img_; }

 private:
  class Loop;

  void takeFrame();
  void drawNoSignal(game::Screen& screen);

  Config cfg_;
  const receive::SenderSource* disc_;
  Menu menu_;

  // The mailbox between SetFrame and the game loop.
  std::mutex mu_;
  std::vector<uint8_t> pending_;  // guarded by mu_
  int64_t pendingW_ = 0;          // guarded by mu_
  int64_t pendingH_ = 0;          // guarded by mu_
  bool fresh_ = false;            // guarded by mu_; pending_ holds a frame not yet uploaded
  bool ended_ = false;            // guarded by mu_; the loop has ended or Close ran

  // Game loop only. The image and its size change together, in takeFrame.
  std::unique_ptr<game::Window> win_;
  std::unique_ptr<Ui> ui_;
  game::Image img_;
  std::vector<uint8_t> uploadPix_;  // swapped with pending_, so each buffer is reused
  int64_t logW_ = 0;
  int64_t logH_ = 0;
  bool noSignal_ = false;
  bool redraw_ = true;  // the picture changed since the last rendered frame
};

std::unique_ptr<Viewer> New(Config cfg, const receive::SenderSource* disc);

}  // namespace corvane::viewer
