// The settings menu's state and widgets: the sorted sender list that follows the chosen name,
// the mode, device, full-screen and audio choices, and the Connect button that offers a
// Selection to the stream controller's queue and hands the full-screen choice to the viewer. Owned
// by the viewer; every member runs on the window loop (main thread), so nothing here needs a lock.
// The queue is the viewer's, shared with the controller's task, and never waited on.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/queue.h"
#include "config/config.h"
#include "media/selection.h"
#include "media/sender.h"

namespace corvane::viewer {

struct ViewerOptions;

// "webcam" -> 1, "both" -> 2, anything else -> 0.
int ModeIndex(const config::Mode& m);

// Webcam device paths: the entries of /dev whose names start with "video", sorted bytewise
// (/dev/video10 before /dev/video2). An unreadable directory gives an empty list.
std::vector<std::string> ListV4L2Devices();
std::vector<std::string> ListV4L2DevicesIn(std::string_view dir);

inline constexpr const char* kSettingsTitle = "Corvane settings";
inline constexpr const char* kKeysHelp =
    "Keys: M or Esc menu, F11 full screen, I statistics, S screenshot, R recording";

class Menu {
 public:
  Menu(const ViewerOptions& cfg, base::Queue<media::Selection>* out);

  // Replaces the sender list with a sorted copy (Name, then Address, bytewise) and keeps the
  // choice on the previously chosen entry (the same name at the same address and port), else
  // on the same name, else on the first entry.
  void RefreshSenders(std::vector<media::Sender> list);
  // Moves every choice to what the running stream uses, as the menu opens: its sender (added
  // to the list when discovery does not list it, as a --connect address), mode, device and
  // audio. The full-screen and microphone choices are the menu's own and stay.
  void ShowCurrent(const media::Sender& sender, const std::string& mode, const std::string& device,
                   bool audio);
  // The webcam devices there are now; the chosen one stays chosen, and stays listed even while
  // it is missing (the webcam opens it when it appears).
  void RefreshDevices(std::vector<std::string> list);
  // The Name of the chosen sender, or empty when the choice is outside the list.
  std::string CurrentSelection() const;
  // Offers the current choices to the queue (a full queue drops them) and leaves the full-screen
  // choice in connected_fullscreen for the viewer: the window is the viewer's, not the stream's.
  void ApplySelection();

  // The UI update's body: the settings window, first at (10, 10) sized 410 x 350, then where
  // the user leaves it, with Widgets() inside unless collapsed.
  void SettingsWindow();
  // The window's widgets, one per row.
  void Widgets();

  // Where each interactive widget stood in the last UI frame, in logical pixels.
  enum Widget {
    kSenderDropdown,
    kModeDropdown,
    kDeviceDropdown,
    kFullscreenButton,
    kAudioButton,
    kMicrophoneButton,
    kConnectButton,
    kStatisticsCheckbox,
    kRecordButton,
    kWidgetCount
  };
  struct Rect {
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  };
  Rect LastRect(Widget w) const { return rects_[w]; }

  bool menu_open = false;
  int64_t sender_sel = 0;
  int64_t mode_sel = 0;
  int64_t dev_sel = 0;
  bool full_btn = false;
  bool audio_btn = false;
  bool stats_on = false;  // the statistics overlay is shown (the I key or the checkbox)
  bool mic_btn = false;
  std::optional<bool>
      connected_fullscreen;  // full_btn at the last Connect, until the viewer takes it
  std::vector<media::Sender> senders;
  std::vector<std::string> devices;

 private:
  void Record(Widget w);

  base::Queue<media::Selection>* out_;
  std::function<bool()> recording_;  // the viewer's, may be empty
  std::function<void()> toggle_recording_;
  std::array<Rect, kWidgetCount> rects_{};
};

}  // namespace corvane::viewer
