/*
 * Turns one stats snapshot into display text and draws two small corner boxes, one for the
 * statistics and one for the recording's time and size. OverlayLines formats its figures through
 * Printf and passes the sender and mode texts through Printable first. Nothing is kept between
 * calls: the drawing functions take finished text and declare their windows anew, so a box is gone
 * in a frame where its function is not called.
 */
#include "viewer/overlay.h"

#include <imgui.h>

#include <cstdarg>
#include <cstdio>

namespace corvane::viewer {

namespace {

constexpr size_t kMaxSenderBytes = 96;

std::string Printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Formats into a fixed buffer: a result longer than 255 bytes is cut, and the string returned is a
// copy that outlives buf.
std::string Printf(const char* fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

// Cuts first, then replaces control characters. Bytes from 0x80 up pass through, so accented UTF-8
// letters survive; without the unsigned cast a signed char would make them negative, below 0x20,
// and turn them into '?'. A 97-byte text becomes 96 bytes plus the dots.
std::string Printable(const std::string& s) {
  std::string out = s.substr(0, kMaxSenderBytes);
  for (char& c : out) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = '?';
  }
  if (s.size() > kMaxSenderBytes) out += "...";
  return out;
}

// The 64-bit types may be long rather than long long, so these casts make the arguments match %llu
// and %lld.
unsigned long long U(uint64_t v) { return static_cast<unsigned long long>(v); }
long long I(int64_t v) { return static_cast<long long>(v); }

}  // namespace

std::vector<std::string> OverlayLines(const media::StatsSnapshot& s) {
  std::vector<std::string> l;
  if (s.stream.sender.empty()) {
    l.push_back("no stream");
  } else {
    l.push_back(Printable(s.stream.sender));
  }
  // The temporary string behind c_str() lives until the whole statement ends, so Printf can still
  // read it.
  l.push_back(Printf("%lldx%lld  mode %s", I(s.width), I(s.height),
                     s.stream.mode.empty() ? "-" : Printable(s.stream.mode).c_str()));
  l.push_back(Printf("frames/s  received %.1f  shown %.1f  dropped %.1f", s.received_per_s,
                     s.shown_per_s, s.dropped_per_s));
  l.push_back(Printf("dropped   %llu: queue %llu, undecodable %llu, stale %llu, replaced %llu",
                     U(s.dropped), U(s.dropped_queue_full), U(s.dropped_undecodable),
                     U(s.dropped_stale), U(s.dropped_replaced)));
  l.push_back(Printf("bitrate   %.2f Mbit/s  mean JPEG %.1f KB", s.bitrate_mbit_s,
                     s.jpeg_bytes_mean / 1000));
  l.push_back(Printf("decode    %.2f ms mean  %.2f ms worst", s.decode_ms_mean, s.decode_ms_max));
  l.push_back(
      Printf("read to screen  %.1f ms mean  %.1f ms worst", s.latency_ms_mean, s.latency_ms_max));
  // Must come before the plain audio_on test, which is also true here; latency, buffer and drift
  // are left out.
  if (s.audio_on && s.speakers == media::SpeakersState::kGone) {
    l.push_back(Printf("audio on  %.0f blocks/s  speakers gone: no sound server  underruns %llu",
                       s.audio_blocks_per_s, U(s.audio_underruns)));
  } else if (s.audio_on) {
    l.push_back(Printf(
        "audio on  %.0f blocks/s  latency %.0f ms  buffer %lld/%.0f ms  underruns %llu  drift "
        "%+lld ppm",
        s.audio_blocks_per_s, s.audio_latency_ms, I(s.audio_buffered_ms), s.audio_target_ms,
        U(s.audio_underruns), I(s.audio_drift_ppm)));
  } else {
    l.push_back(Printf("audio off  underruns %llu", U(s.audio_underruns)));
  }
  if (s.microphone == media::MicrophoneState::kOn) {
    l.push_back(Printf("microphone on  %.0f blocks/s", s.microphone_blocks_per_s));
  } else if (s.microphone == media::MicrophoneState::kGone) {
    l.push_back("microphone gone (waiting for the sound server)");
  }
  if (s.recording) {
    // substr(4) drops the "REC " prefix, so "REC 1:05  12.3 MB" shows as "1:05  12.3 MB". Changing
    // that prefix's length in RecMarker means changing the 4.
    l.push_back(Printf("recording %s  frames %llu  dropped %llu",
                       RecMarker(s.record_elapsed_s, s.record_bytes).substr(4).c_str(),
                       U(s.record_frames), U(s.record_dropped)));
  } else if (s.record_dropped > 0) {
    l.push_back(Printf("recording off  dropped %llu", U(s.record_dropped)));
  }
  switch (s.webcam) {
    case media::WebcamState::kOpen:
      l.push_back(Printf("webcam open  %lldx%lld  written %llu (%.1f/s)  skipped %llu",
                         I(s.webcam_width), I(s.webcam_height), U(s.webcam_written),
                         s.webcam_written_per_s, U(s.webcam_skipped)));
      break;
    case media::WebcamState::kFailed:
      l.push_back("webcam failed (waiting for the device)");
      break;
    case media::WebcamState::kGone:
      l.push_back("webcam gone (waiting for it to come back)");
      break;
    case media::WebcamState::kOff:
      l.push_back("webcam off");
      break;
  }
  l.push_back(Printf("video delay %.0f ms  av offset %+lld ms", s.video_delay_ms,
                     I(s.av_offset_ms)));
  return l;
}

// Drops the fraction of a second and counts negative time as 0. Hours appear from 3600 s on:
// 3665.9 s gives 1:01:05, while 65 s gives 1:05. A MB is 1,000,000 bytes.
std::string RecMarker(double elapsed_s, int64_t bytes) {
  const auto total = static_cast<long long>(elapsed_s < 0 ? 0 : elapsed_s);
  const double mb = static_cast<double>(bytes) / 1e6;
  if (total >= 3600) {
    return Printf("REC %lld:%02lld:%02lld  %.1f MB", total / 3600, total / 60 % 60, total % 60, mb);
  }
  return Printf("REC %lld:%02lld  %.1f MB", total / 60, total % 60, mb);
}

void DrawRecMarker(const std::string& text, float width, float height) {
  // The pivot (1, 1) pins the box's bottom-right corner to this point, so longer text makes the
  // auto-sized box grow to the left.
  ImGui::SetNextWindowPos(ImVec2(width - kOverlayMargin, height - kOverlayMargin), ImGuiCond_Always,
                          ImVec2(1, 1));
  ImGui::SetNextWindowBgAlpha(0.7f);
  constexpr ImGuiWindowFlags kFlags =
      ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize |
      ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing |
      ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoInputs | ImGuiWindowFlags_NoMove;
  if (ImGui::Begin(kRecMarkerTitle, nullptr, kFlags)) {
    ImGui::TextColored(ImVec4(1, 0.25f, 0.25f, 1), "%s", text.c_str());
  }
  // ImGui needs an End for each Begin, even one that returned false.
  ImGui::End();
}

void DrawOverlay(const std::vector<std::string>& lines, float width) {
  // Here the pivot (1, 0) pins the top-right corner: wider lines extend the box left, more lines
  // extend it down.
  ImGui::SetNextWindowPos(ImVec2(width - kOverlayMargin, kOverlayMargin), ImGuiCond_Always,
                          ImVec2(1, 0));
  ImGui::SetNextWindowBgAlpha(0.7f);
  constexpr ImGuiWindowFlags kFlags =
      ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize |
      ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing |
      ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoInputs | ImGuiWindowFlags_NoMove;
  if (ImGui::Begin(kOverlayTitle, nullptr, kFlags)) {
    // Unformatted, so a percent sign in a sender's name is shown as it is.
    for (const std::string& line : lines) ImGui::TextUnformatted(line.c_str());
  }
  ImGui::End();
}

}  // namespace corvane::viewer
