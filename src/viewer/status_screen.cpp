#include "viewer/status_screen.h"

#include <imgui.h>

namespace corvane::viewer {

namespace {

// About 60 characters of the status font fit across the default 1280-pixel screen.
constexpr size_t kMaxShownBytes = 60;

// The darkening over a stale picture: enough to read white text on any picture, and still see
// what the picture was.
constexpr int kDimAlpha = 150;

}  // namespace

std::string ShownText(const std::string& text) {
  std::string out;
  size_t i = 0;
  for (; i < text.size() && out.size() < kMaxShownBytes; ++i) {
    auto u = static_cast<unsigned char>(text[i]);
    out.push_back(u < 0x20 || u == 0x7f ? '?' : text[i]);
  }
  if (i < text.size()) {
    // Not in the middle of a character: a cut before a continuation byte takes back the
    // bytes of that character already copied.
    while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) {
      --i;
      out.pop_back();
    }
    out += "…";
  }
  return out;
}

StatusText DescribeStatus(const StatusFacts& f) {
  using Phase = media::LinkStatus::Phase;
  StatusText t;
  const std::string name = ShownText(f.link.name);
  const bool current = f.picture && f.link.phase != Phase::kIdle &&
                       f.picture_generation == f.link.generation;
  if (current) {
    t.sender = name;
    if (f.since_frame < kStoppedAfter) return t;  // live
    t.dim = true;
    t.lines.push_back(name + " stopped sending, reconnecting…");
    return t;
  }
  // No picture of the current stream: any picture left is an older stream's, shown dimmed.
  t.dim = f.picture;
  switch (f.link.phase) {
    case Phase::kIdle:
      t.lines.push_back("Looking for senders on the network…");
      if (!f.heard_any && f.since_open >= kNothingHeardAfter) {
        t.lines.push_back("Nothing heard yet: run corvane doctor");
      }
      break;
    case Phase::kConnecting:
      t.lines.push_back("Connecting to " + name + " (" + ShownText(f.link.address) + ")…");
      break;
    case Phase::kFailed:
      t.lines.push_back("Cannot reach " + name + ": " + ShownText(f.link.reason) + ", retrying");
      break;
  }
  return t;
}

std::string WindowTitle(const std::string& sender) {
  return sender.empty() ? "Corvane" : sender + " — Corvane";
}

void DrawStatus(const StatusText& text, float width, float height, ImFont* font) {
  if (text.lines.empty()) return;
  ImDrawList* dl = ImGui::GetBackgroundDrawList();
  if (text.dim) dl->AddRectFilled(ImVec2(0, 0), ImVec2(width, height), IM_COL32(0, 0, 0, kDimAlpha));
  if (font == nullptr) font = ImGui::GetFont();
  const float size = font->FontSize;
  const float gap = size * 0.5f;
  float total = 0;
  for (size_t i = 0; i < text.lines.size(); ++i) total += size + (i > 0 ? gap : 0);
  float y = (height - total) / 2;
  for (const std::string& line : text.lines) {
    const ImVec2 ext = font->CalcTextSizeA(size, width, 0, line.c_str());
    const float x = (width - ext.x) / 2;
    // A shadow keeps the words readable over a bright picture.
    dl->AddText(font, size, ImVec2(x + 2, y + 2), IM_COL32(0, 0, 0, 255), line.c_str());
    dl->AddText(font, size, ImVec2(x, y), IM_COL32(255, 255, 255, 255), line.c_str());
    y += size + gap;
  }
}

}  // namespace corvane::viewer
