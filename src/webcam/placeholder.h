// The picture the webcam shows while no stream frame comes: the window's no-signal look (black,
// with its dark grey bar in the bottom-left corner) and one line of text in the middle, such as
// "Waiting for Kitchen". Drawn with the embedded typeface through stb_truetype. A Placeholder is
// used by one thread at a time; Render allocates only small glyph bitmaps.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace corvane::webcam {

// "Waiting for NAME", or "Waiting for a sender" when name is empty.
std::string WaitingText(std::string_view sender_name);

class Placeholder {
 public:
  Placeholder();
  ~Placeholder();
  Placeholder(const Placeholder&) = delete;
  Placeholder& operator=(const Placeholder&) = delete;

  // Draws the picture with text (UTF-8; invalid bytes and control characters show as U+FFFD)
  // into bgra, width x height BGRA pixels with rows packed. Text too wide for the picture is
  // drawn smaller, down to a legible minimum, and then cut short with an ellipsis.
  void Render(std::string_view text, int64_t width, int64_t height, std::span<uint8_t> bgra);

 private:
  struct Font;
  std::unique_ptr<Font> font_;
};

}  // namespace corvane::webcam
