#include "viewer/menu.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <filesystem>
#include <system_error>

#include "base/strings.h"
#include "viewer/viewer.h"

namespace corvane::viewer {

namespace {

constexpr std::array<const char*, 3> kModeLabels = {"Display", "Virtual webcam",
                                                    "Display + webcam"};
// Parallel to kModeLabels and to the numbers in ModeIndex(): index 2 is "Display + webcam", "both"
// and 2. Reordering one means reordering all three.
constexpr std::array<const char*, 3> kModeValues = {"display", "webcam", "both"};

// A dropdown bound to idx; an index outside the options is moved to 0 first.
void Dropdown(const char* id, int64_t& idx, const std::vector<std::string>& options) {
  // options must not be empty, since index 0 is read right after this; callers pass a one-line
  // placeholder instead. With three options, 5 or -1 becomes 0.
  if (idx < 0 || idx >= static_cast<int64_t>(options.size())) idx = 0;
  if (ImGui::BeginCombo(id, options[idx].c_str())) {
    for (size_t i = 0; i < options.size(); i++) {
      // Entries are told apart by position: two senders may share a name.
      ImGui::PushID(static_cast<int>(i));
      if (ImGui::Selectable(options[i].c_str(), static_cast<int64_t>(i) == idx)) {
        idx = static_cast<int64_t>(i);
      }
      ImGui::PopID();
    }
    ImGui::EndCombo();
  }
}

// A full-width button that acts in the tick the pointer goes down on it. The id keeps the two
// on/off buttons apart when they show the same label.
bool Button(const char* label, const char* id) {
  // ImGui hides the text from "##" on but hashes the whole string, so "##audio" and "##microphone"
  // give separate widgets.
  std::string full = std::string(label) + id;
  return ImGui::ButtonEx(full.c_str(), ImVec2(-FLT_MIN, 0), ImGuiButtonFlags_PressedOnClick);
}

}  // namespace

int ModeIndex(const config::Mode& m) {
  if (m == "webcam") return 1;
  if (m == "both") return 2;
  return 0;
}

std::vector<std::string> ListV4L2Devices() { return ListV4L2DevicesIn("/dev"); }

std::vector<std::string> ListV4L2DevicesIn(std::string_view dir) {
  std::vector<std::string> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(std::filesystem::path(dir), ec);
  if (ec) return out;
  // A read error partway ends the loop but keeps the names found so far. Entries are matched by
  // name alone, without checking that they are devices.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (name.starts_with("video")) out.push_back(std::string(dir) + "/" + name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

Menu::Menu(const ViewerOptions& cfg, base::Queue<media::Selection>* out)
    : sender_sel(cfg.sender_index),
      mode_sel(ModeIndex(cfg.mode)),
      audio_btn(cfg.audio),
      mic_btn(cfg.mic),
      devices(cfg.devices),
      out_(out),
      recording_(cfg.recording),
      toggle_recording_(cfg.toggle_recording) {
  if (!cfg.device.empty()) {
    // A device that is not there yet is still the one in use (it opens once it appears).
    auto it = std::find(devices.begin(), devices.end(), cfg.device);
    if (it == devices.end()) it = devices.insert(devices.end(), cfg.device);
    dev_sel = it - devices.begin();
  }
}

void Menu::RefreshSenders(std::vector<media::Sender> list) {
  std::optional<media::Sender> selected;
  if (sender_sel >= 0 && sender_sel < static_cast<int64_t>(senders.size())) {
    selected = senders[sender_sel];
  }
  // std::string compares as unsigned bytes, which is the order wanted; a stable sort keeps
  // discovery's order between senders that agree on both keys.
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    if (a.name != b.name) return a.name < b.name;
    return a.address < b.address;
  });
  senders = std::move(list);
  sender_sel = 0;
  if (!selected) return;
  auto it = std::find_if(senders.begin(), senders.end(), [&](const media::Sender& s) {
    return s.name == selected->name && s.address == selected->address && s.port == selected->port;
  });
  if (it == senders.end()) {
    it = std::find_if(senders.begin(), senders.end(),
                      [&](const media::Sender& s) { return s.name == selected->name; });
  }
  if (it != senders.end()) sender_sel = it - senders.begin();
}

void Menu::ShowCurrent(const media::Sender& sender, const std::string& mode,
                       const std::string& device, bool audio) {
  auto it = std::find_if(senders.begin(), senders.end(), [&](const media::Sender& s) {
    return s.name == sender.name && s.address == sender.address && s.port == sender.port;
  });
  if (it == senders.end()) it = senders.insert(senders.end(), sender);
  sender_sel = it - senders.begin();
  mode_sel = ModeIndex(mode);
  if (!device.empty()) {
    auto d = std::find(devices.begin(), devices.end(), device);
    if (d == devices.end()) d = devices.insert(devices.end(), device);
    dev_sel = d - devices.begin();
  }
  audio_btn = audio;
}

void Menu::RefreshDevices(std::vector<std::string> list) {
  std::string chosen;
  if (dev_sel >= 0 && dev_sel < static_cast<int64_t>(devices.size())) chosen = devices[dev_sel];
  devices = std::move(list);
  dev_sel = 0;
  if (chosen.empty()) return;
  auto it = std::find(devices.begin(), devices.end(), chosen);
  if (it == devices.end()) it = devices.insert(devices.end(), chosen);
  dev_sel = it - devices.begin();
}

std::string Menu::CurrentSelection() const {
  // Also covers an empty list, where index 0 is already past the end.
  if (sender_sel < 0 || sender_sel >= static_cast<int64_t>(senders.size())) return {};
  return senders[sender_sel].name;
}

void Menu::ApplySelection() {
  media::Selection s;
  s.mode = (mode_sel >= 0 && mode_sel < 3) ? kModeValues[mode_sel] : kModeValues[0];
  s.audio = audio_btn;
  s.microphone = mic_btn;
  s.sender = CurrentSelection();
  if (sender_sel >= 0 && sender_sel < static_cast<int64_t>(senders.size())) {
    s.address = senders[sender_sel].address;
    s.port = senders[sender_sel].port;
  }
  if (dev_sel >= 0 && dev_sel < static_cast<int64_t>(devices.size())) s.device = devices[dev_sel];
  out_->Offer(std::move(s));  // dropped when the controller is four behind
  connected_fullscreen = full_btn;
}

void Menu::SettingsWindow() {
  ImGui::SetNextWindowPos(ImVec2(10, 10), ImGuiCond_FirstUseEver);
  ImGui::SetNextWindowSize(ImVec2(410, 350), ImGuiCond_FirstUseEver);
  // No close button: only M and Escape open and close the menu.
  if (ImGui::Begin(kSettingsTitle, nullptr)) Widgets();
  // ImGui wants End() even when Begin() returns false for a collapsed window.
  ImGui::End();
}

void Menu::Record(Widget w) {
  // ImGui reports the rectangle of the last item submitted, so Record() must directly follow its
  // widget, before the next caption.
  ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  rects_[w] = Rect{a.x, a.y, b.x, b.y};
}

void Menu::Widgets() {
  ImGui::PushItemWidth(-FLT_MIN);

  ImGui::TextUnformatted("Sender");
  std::vector<std::string> names;
  // A name alone where it cannot mislead; with its address where another row, another script
  // or another announcing host could make it read as someone else.
  for (const auto& s : senders) names.push_back(media::MenuLabel(s, senders));
  if (names.empty()) names.push_back("(no senders found)");
  Dropdown("##sender", sender_sel, names);
  Record(kSenderDropdown);

  ImGui::TextUnformatted("Mode");
  Dropdown("##mode", mode_sel, {kModeLabels.begin(), kModeLabels.end()});
  Record(kModeDropdown);

  ImGui::TextUnformatted("Webcam device");
  if (devices.empty()) {
    std::vector<std::string> none{"(no devices)"};
    Dropdown("##device", dev_sel, none);
  } else {
    Dropdown("##device", dev_sel, devices);
  }
  Record(kDeviceDropdown);

  ImGui::TextUnformatted("Fullscreen");
  if (Button(base::OnOff(full_btn), "##fullscreen")) full_btn = !full_btn;
  Record(kFullscreenButton);

  ImGui::TextUnformatted("Audio");
  if (Button(base::OnOff(audio_btn), "##audio")) audio_btn = !audio_btn;
  Record(kAudioButton);

  ImGui::TextUnformatted("Microphone");
  if (Button(base::OnOff(mic_btn), "##microphone")) mic_btn = !mic_btn;
  Record(kMicrophoneButton);

  if (Button("Connect", "##connect")) ApplySelection();
  Record(kConnectButton);

  ImGui::Checkbox("Statistics", &stats_on);
  Record(kStatisticsCheckbox);

  if (recording_ && toggle_recording_) {
    // Starts or stops at once, apart from Connect: a recording goes on across senders.
    ImGui::TextUnformatted("Recording");
    if (Button(base::OnOff(recording_()), "##recording")) toggle_recording_();
    Record(kRecordButton);
  }
  ImGui::TextWrapped("%s", kKeysHelp);

  ImGui::PopItemWidth();
}

}  // namespace corvane::viewer
