// The viewer: the program's one window. It shows the latest decoded frame scaled to fit and
// centred, a no-signal bar before the first frame, and the settings menu on top when opened.
// Run, Update, Layout, Draw, Close and the menu run on the main thread; SetFrame runs on the
// stream's consumer task and only fills a mailbox that the window loop uploads from (waking the
// loop, which shows the frame at once), so SDL is only ever called from the main thread. The entry
// point owns the viewer; the sender source is borrowed. The Selection queue is read by the stream
// controller's task.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/queue.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "config/config.h"
#include "media/frame.h"
#include "media/frame_pool.h"
#include "media/frame_sink.h"
#include "media/latest_slot.h"
#include "media/av_sync.h"
#include "media/link_status.h"
#include "media/selection.h"
#include "media/sender.h"
#include "media/statistics.h"
#include "viewer/window.h"
#include "viewer/menu.h"
#include "viewer/screenshot.h"
#include "viewer/status_screen.h"

namespace corvane::viewer {

class Ui;

struct ViewerOptions {
  std::string title;  // empty becomes "Corvane"
  int64_t width = 0;  // window size, and the logical screen size when both are > 0
  int64_t height = 0;
  bool fullscreen = false;
  double default_scale = 0;               // upper bound for the frame's scale; 0 or less: none
  std::vector<std::string> devices;       // webcam device paths offered in the menu
  // May be empty. Lists the webcam devices again each time the menu opens (a module loaded,
  // a device unplugged while corvane runs).
  std::function<std::vector<std::string>()> list_devices;
  std::string device;                     // picks the initial device entry
  config::Mode mode;                      // picks the initial mode entry
  int64_t sender_index = 0;               // initial sender entry
  bool audio = false;                     // initial state of the audio button
  // Borrowed, may be null: the figures the overlay shows, and where the window counts the
  // frames replaced in its mailbox and the frames presented.
  media::Statistics* stats = nullptr;
  bool mic = false;  // initial state of the microphone button
  // Borrowed, may be null: how the current stream's connection goes. With it the window says
  // what it waits for while there is no live picture, and names the sender in its title.
  const media::LinkStatus* link = nullptr;
  // The sender given with --connect (or found for --sender), listed in the menu even when it
  // does not announce itself; an empty name when none was given.
  media::Sender pinned;
  // May be empty. Called by Run on the main thread as soon as the window loop has ended, before
  // the window is taken down (which can take a while on a loaded machine).
  std::function<void()> loop_ended;
  // May be empty, then R and the menu's recording row do nothing: whether a recording runs, and
  // starting or stopping one. Called on the main thread; neither may wait for the disk.
  std::function<bool()> recording;
  std::function<void()> toggle_recording;
  // Borrowed, may be null: where [ and ] shift the pictures against the sound.
  media::AvSync* av_sync = nullptr;
};

inline constexpr int64_t kDefaultScreenWidth = 1280;
inline constexpr int64_t kDefaultScreenHeight = 720;

// Where a fw x fh frame goes on a w x h screen: the largest scale at which it fits (capped at
// default_scale when that is > 0), centred. Offsets are not rounded.
struct Placement {
  double scale = 1, x = 0, y = 0, w = 0, h = 0;
};
Placement PlaceFrame(int64_t w, int64_t h, int64_t fw, int64_t fh, double default_scale);

class Viewer {
 public:
  Viewer(ViewerOptions cfg, const media::SenderSource* disc);
  ~Viewer();
  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;

  // Opens the window and runs the window loop until the window is closed (no error), or
  // returns the error that ended it. Main thread.
  base::Status Run();
  // Any thread. Puts the frame in the mailbox, a media::LatestSlot: a newer frame replaces one
  // the loop has not taken yet (counted as replaced). The frame's pooled pixels are kept by
  // reference, not copied; a frame that has no buffer is copied into one of the viewer's own. A
  // frame that is not well formed (media::WellFormed) is dropped, as is every frame once the loop
  // has ended.
  void SetFrame(const media::Frame* f);
  // Any thread: the byte order the window uploads without converting; kBgra until it is open.
  media::PixelOrder PreferredOrder() const { return preferred_order_.load(); }
  // Any thread: the window's size in pixels as last drawn, which no picture is shown larger
  // than; 0 x 0 before the first draw.
  std::pair<int64_t, int64_t> WindowPixels() const { return {window_w_.load(), window_h_.load()}; }
  // Any thread: when the window takes its next picture, as its paced loop last said; the epoch
  // (at once) while it is not paced or has taken none yet.
  // Gets an item each time the paced loop has taken a picture (DisplaySink::Takes).
  base::Queue<std::chrono::steady_clock::time_point>& takes() { return takes_; }
  std::chrono::steady_clock::time_point NextPictureAt() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(next_picture_ns_.load()));
  }
  // Releases the frame image and the mailbox's buffers. Idempotent. After Run, on any thread
  // (the window and its textures went with the end of Run).
  void Close();

  // The menu's choices, for the stream controller; holds at most 4, the menu drops the rest.
  base::Queue<media::Selection>& selections() { return selections_; }

  std::string CurrentSelection() const { return menu_.CurrentSelection(); }
  void RefreshSenders(std::vector<media::Sender> list) { menu_.RefreshSenders(std::move(list)); }

  // The window loop's steps.
  base::Status Update();
  std::pair<int64_t, int64_t> Layout(int64_t outside_width, int64_t outside_height);
  void Draw(Screen& screen);

  // Run is Open, Step at 60 ticks per second until the window closes, then Shutdown; these are
  // public so that a test can drive single ticks.
  base::Status Open();
  // One tick (events, frame upload, Update, Layout, Draw, and Present when asked). False once
  // the window was closed.
  base::Result<bool> Step(bool present = true);
  // One wake between ticks (events, a new frame drawn and presented if there is one), without
  // Update, as the loop of Run does it. Whether it drew; an error once the window is closed.
  base::Result<bool> Refresh();
  void Shutdown();

  const ViewerOptions& config() const { return cfg_; }
  Menu& menu() { return menu_; }
  Window* window() const { return gui_.win.get(); }
  // The image on screen; null before the first frame.
  const Image* image() const { return gui_.img.get(); }

 private:
  class Loop;

  bool TakeFrame();
  void Presented();
  void TakeScreenshot();
  // Applies the full-screen choice of the menu's last Connect to the window.
  void ApplyFullscreenChoice();
  void DrawNoSignal(Screen& screen);
  // Works out the status screen and the title for this tick; true when either changed.
  bool UpdateStatus(bool heard_now);

  ViewerOptions cfg_;
  const media::SenderSource* disc_;
  base::Queue<media::Selection> selections_{media::kSelectionQueueCapacity};
  Menu menu_;

  // The mailbox between SetFrame and the window loop.
  media::LatestSlot<media::Frame> mailbox_;
  media::FramePool copies_;  // for frames that come without a buffer
  base::Mutex mu_;
  Window* wake_ GUARDED_BY(mu_) = nullptr;  // the open window, woken by SetFrame
  bool ended_ GUARDED_BY(mu_) = false;            // the loop has ended or Close ran

  // Window loop only. What lives while the window is open, in the order it is made, so that it
  // goes in reverse: the frame's texture and the UI before the window and renderer they belong
  // to. The image and its size change together, in TakeFrame.
  struct Gui {
    std::unique_ptr<Window> win;
    std::unique_ptr<Ui> ui;
    std::unique_ptr<Image> img;
  };
  Gui gui_;
  int64_t log_w_ = 0;
  int64_t log_h_ = 0;
  bool no_signal_ = false;
  bool redraw_ = true;        // the picture changed since the last rendered frame
  bool unpresented_ = false;  // the image holds a frame not presented yet
  std::chrono::steady_clock::time_point shown_read_end_;  // of the frame in the image
  std::shared_ptr<const base::Bytes> shown_jpeg_;         // its received JPEG, for S
  std::unique_ptr<ScreenshotWriter> screenshots_;         // made at the first S
  bool overlay_shown_ = false;
  bool fullscreen_choice_ =
      false;  // the menu's full-screen choice last applied; the button starts off
  uint64_t overlay_sequence_ = 0;  // the snapshot overlay_lines_ was made from
  std::vector<std::string> overlay_lines_;
  // The status screen: when the window opened, whether discovery heard anyone since, which
  // stream the shown picture is of and when it came, and what the screen says now.
  std::chrono::steady_clock::time_point opened_at_;
  bool heard_any_ = false;
  uint64_t picture_generation_ = 0;
  std::chrono::steady_clock::time_point picture_at_;
  StatusText status_;
  bool status_stale_ = false;  // a picture came after status_ was worked out
  std::string rec_marker_;  // the REC marker's text; empty while nothing is recorded

  std::atomic<media::PixelOrder> preferred_order_{media::PixelOrder::kBgra};
  std::atomic<int64_t> window_w_{0};
  std::atomic<int64_t> window_h_{0};
  std::atomic<std::chrono::steady_clock::rep> next_picture_ns_{0};
  base::Queue<std::chrono::steady_clock::time_point> takes_{1};
};

// The viewer as the pipeline's display: each frame goes to SetFrame. The window outlives every
// stream and shows it in every mode, so a session has nothing to open or close.
class DisplaySink : public media::FrameSink {
 public:
  explicit DisplaySink(Viewer* viewer) : viewer_(viewer) {}
  base::Status Open(const media::Session&) override { return base::Ok(); }
  void Push(const media::Frame& frame) override { viewer_->SetFrame(&frame); }
  void Close() override {}
  // The window's order, and its size: a picture decoded larger than the window is scaled down
  // again before anyone sees it.
  media::FrameNeed Need() const override {
    media::FrameNeed need;
    need.order = viewer_->PreferredOrder();
    std::tie(need.width, need.height) = viewer_->WindowPixels();
    need.take_at = viewer_->NextPictureAt();
    need.with_sound = true;
    return need;
  }
  base::Queue<std::chrono::steady_clock::time_point>* Takes() override {
    return &viewer_->takes();
  }

 private:
  Viewer* const viewer_;
};

}  // namespace corvane::viewer
