// The window's words while it has no live picture: what corvane is waiting for or trying, over a
// black screen or over the last frame, dimmed. Worked out once per tick from what the window
// knows (the stream's LinkStatus, whether discovery heard anyone, how long ago the last frame
// came) by a function of those facts alone, and drawn with the program's own typeface in the
// middle of the logical screen. Window loop (main thread) only.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "media/link_status.h"

struct ImFont;

namespace corvane::viewer {

// How long the window waits before it says more.
inline constexpr std::chrono::seconds kNothingHeardAfter{10};    // "run corvane doctor"
inline constexpr std::chrono::milliseconds kStoppedAfter{1000};  // the picture is stale

struct StatusFacts {
  media::LinkStatus::View link;
  bool heard_any = false;  // discovery heard some sender since the window opened
  std::chrono::steady_clock::duration since_open{};
  // The window shows a frame, and which stream's (LinkStatus generation) it is.
  bool picture = false;
  uint64_t picture_generation = 0;
  std::chrono::steady_clock::duration since_frame{};
};

struct StatusText {
  std::vector<std::string> lines;  // empty: the picture is live, nothing to say
  bool dim = false;                // darken the picture under the lines
  std::string sender;  // the name of the sender whose picture is shown, for the title; or empty

  bool operator==(const StatusText&) const = default;
};

StatusText DescribeStatus(const StatusFacts& facts);

// "NAME — Corvane" while a sender's picture is shown, else "Corvane".
std::string WindowTitle(const std::string& sender);

// A peer's text (a name, an error that quotes one) as the window may show it: control
// characters become '?', and it is cut to a line's width.
std::string ShownText(const std::string& text);

// Declares the lines in the current UI frame, centred on a width x height logical screen, and
// the dimming under them. font may be null (the toolkit's own is used then).
void DrawStatus(const StatusText& text, float width, float height, ImFont* font);

}  // namespace corvane::viewer
