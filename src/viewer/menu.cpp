#include "viewer/menu.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <filesystem>
#include <system_error>

#include "viewer/viewer.h"

namespace corvane::viewer {

namespace {

constexpr std::array<const char*, 3> kModeLabels = {"Display", "Virtual webcam",
                                                    "Display + webcam"};
constexpr std::array<const char*, 3> kModeValues = {"display", "webcam", "both"};

// A dropdown bound to idx; an index outside the options is moved to 0 first.
void dropdown(const char* id, int64_t& idx, const std::vector<std::string>& options) {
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
bool button(const char* label, const char* id) {
  std::string full = std::string(label) + id;
  return ImGui::ButtonEx(full.c_str(), ImVec2(-FLT_MIN, 0), ImGuiButtonFlags_PressedOnClick);
}

}  // namespace

int modeIndex(const config::Mode& m) {
  if (m == "webcam") return 1;
  if (m == "both") return 2;
  return 0;
}

const char* boolText(bool b) { return b ? "on" : "off"; }

std::vector<std::string> ListV4L2Devices() { return ListV4L2DevicesIn("/dev"); }

std::vector<std::string> ListV4L2DevicesIn(std::string_view dir) {
  std::vector<std::string> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(std::filesystem::path(dir), ec);
  if (ec) return out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (name.starts_with("video")) out.push_back(std::string(dir) + "/" + name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

Menu::Menu(const Config& cfg, base::Queue<Selection>* out)
    : senderSel(cfg.SenderIdx),
      modeSel(modeIndex(cfg.Mode)),
      audioBtn(cfg.Audio),
      devices(cfg.Devices),
      out_(out) {
  if (!cfg.Device.empty()) {
    auto it = std::find(devices.begin(), devices.end(), cfg.Device);
    if (it != devices.end()) devSel = it - devices.begin();
  }
}

void Menu::RefreshSenders(std::vector<receive::Sender> list) {
  std::string selected = CurrentSelection();
  // std::string compares as unsigned bytes, which is the order wanted; a stable sort keeps
  // discovery's order between senders that agree on both keys.
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    if (a.Name != b.Name) return a.Name < b.Name;
    return a.Address < b.Address;
  });
  senders = std::move(list);
  senderSel = 0;
  for (size_t i = 0; i < senders.size(); i++) {
    if (senders[i].Name == selected) {
      senderSel = static_cast<int64_t>(i);
      break;
    }
  }
}

std::string Menu::CurrentSelection() const {
  if (senderSel < 0 || senderSel >= static_cast<int64_t>(senders.size())) return {};
  return senders[senderSel].Name;
}

void Menu::applySelection() {
  Selection s;
  s.Mode = (modeSel >= 0 && modeSel < 3) ? kModeValues[modeSel] : kModeValues[0];
  s.Fullscreen = fullBtn;
  s.Audio = audioBtn;
  s.Sender = CurrentSelection();
  if (devSel >= 0 && devSel < static_cast<int64_t>(devices.size())) s.Device = devices[devSel];
  out_->Offer(std::move(s));  // dropped when the controller is four behind
}

void Menu::settingsWindow() {
  ImGui::SetNextWindowPos(ImVec2(10, 10), ImGuiCond_FirstUseEver);
  ImGui::SetNextWindowSize(ImVec2(410, 350), ImGuiCond_FirstUseEver);
  // No close button: only M and Escape open and close the menu.
  if (ImGui::Begin(kSettingsTitle, nullptr)) menu();
  ImGui::End();
}

void Menu::record(Widget w) {
  ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  rects_[w] = Rect{a.x, a.y, b.x, b.y};
}

void Menu::menu() {
  ImGui::PushItemWidth(-FLT_MIN);

  ImGui::TextUnformatted("Sender");
  std::vector<std::string> names;
  for (const auto& s : senders) names.push_back(s.Name);
  if (names.empty()) names.push_back("(no senders found)");
  dropdown("##sender", senderSel, names);
  record(kSenderDropdown);

  ImGui::TextUnformatted("Mode");
  dropdown("##mode", modeSel, {kModeLabels.begin(), kModeLabels.end()});
  record(kModeDropdown);

  ImGui::TextUnformatted("Webcam device");
  if (devices.empty()) {
    std::vector<std::string> none{"(no devices)"};
    dropdown("##device", devSel, none);
  } else {
    dropdown("##device", devSel, devices);
  }
  record(kDeviceDropdown);

  ImGui::TextUnformatted("Fullscreen");
  if (button(boolText(fullBtn), "##fullscreen")) fullBtn = !fullBtn;
  record(kFullscreenButton);

  ImGui::TextUnformatted("Audio");
  if (button(boolText(audioBtn), "##audio")) audioBtn = !audioBtn;
  record(kAudioButton);

  if (button("Connect", "##connect")) applySelection();
  record(kConnectButton);

  ImGui::PopItemWidth();
}

}  // namespace corvane::viewer
