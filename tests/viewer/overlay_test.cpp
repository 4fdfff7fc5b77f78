// The overlay's text from a snapshot, and where its box lands, in a UI frame without a window.
#include "viewer/overlay.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

namespace corvane::viewer {
namespace {

// Ends each line with a newline, so that one comparison of the whole text also catches a missing,
// extra or misplaced line.
std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The figures are chosen to show units and rounding: 100500 bytes read as 100.5 KB (a KB is 1000
// bytes), a latency of 31.6 ms as 32, a buffer target of 12.9 as 13. The total of 9 dropped frames
// is the sum of its four causes, 1 + 2 + 4 + 2, and the offset carries its sign even at zero.
TEST(OverlayLinesTest, EveryFigureIsShown) {
  media::StatsSnapshot s;
  s.stream = {"Studio (10.0.0.2:9756)", "both"};
  s.width = 1920;
  s.height = 1080;
  s.received_per_s = 60;
  s.shown_per_s = 59.5;
  s.dropped_per_s = 0.5;
  s.dropped = 9;
  s.dropped_queue_full = 1;
  s.dropped_undecodable = 2;
  s.dropped_stale = 4;
  s.dropped_replaced = 2;
  s.bitrate_mbit_s = 48.25;
  s.jpeg_bytes_mean = 100500;
  s.decode_ms_mean = 5.5;
  s.decode_ms_max = 7.25;
  s.latency_ms_mean = 20.04;
  s.latency_ms_max = 33.5;
  s.audio_on = true;
  s.audio_blocks_per_s = 100;
  s.audio_played_per_s = 99;
  s.audio_buffered_ms = 15;
  s.audio_underruns = 3;
  s.speakers = media::SpeakersState::kPlaying;
  s.audio_latency_ms = 31.6;
  s.audio_target_ms = 12.9;
  s.audio_drift_ppm = -120;
  s.video_delay_ms = 31.6;
  s.av_offset_ms = 0;
  s.webcam = media::WebcamState::kOpen;
  s.webcam_width = 1280;
  s.webcam_height = 720;
  s.webcam_written = 1234;
  s.webcam_written_per_s = 30;
  s.webcam_skipped = 6;
  EXPECT_EQ(Joined(OverlayLines(s)),
            "Studio (10.0.0.2:9756)\n"
            "1920x1080  mode both\n"
            "frames/s  received 60.0  shown 59.5  dropped 0.5\n"
            "dropped   9: queue 1, undecodable 2, stale 4, replaced 2\n"
            "bitrate   48.25 Mbit/s  mean JPEG 100.5 KB\n"
            "decode    5.50 ms mean  7.25 ms worst\n"
            "read to screen  20.0 ms mean  33.5 ms worst\n"
            "audio on  100 blocks/s  latency 32 ms  buffer 15/13 ms  underruns 3  drift -120 ppm\n"
            "webcam open  1280x720  written 1234 (30.0/s)  skipped 6\n"
            "video delay 32 ms  av offset +0 ms\n");

  // The same snapshot is changed step by step. The lines for audio, webcam and delay must stay at
  // 7, 8 and 9 in each state, because a state changes a line's text and does not remove the line.
  s.audio_on = false;
  s.webcam = media::WebcamState::kFailed;
  auto lines = OverlayLines(s);
  EXPECT_EQ(lines[7], "audio off  underruns 3");
  EXPECT_EQ(lines[8], "webcam failed (waiting for the device)");
  s.audio_on = true;
  s.speakers = media::SpeakersState::kGone;
  s.av_offset_ms = -40;
  lines = OverlayLines(s);
  EXPECT_EQ(lines[7], "audio on  100 blocks/s  speakers gone: no sound server  underruns 3");
  EXPECT_EQ(lines[9], "video delay 32 ms  av offset -40 ms");
  EXPECT_EQ(OverlayLines(media::StatsSnapshot{})[0], "no stream");
}

// The name comes from another machine. The newline and the escape byte each become "?", the rest
// of the escape sequence stays as plain text, and a name of over 500 characters is cut so that the
// line stays below 120.
TEST(OverlayLinesTest, SenderTextIsTamed) {
  media::StatsSnapshot s;
  s.stream = {"evil\n\x1b[2Jname" + std::string(500, 'x'), "display"};
  std::string first = OverlayLines(s)[0];
  EXPECT_EQ(first.find('\n'), std::string::npos);
  EXPECT_EQ(first.find('\x1b'), std::string::npos);
  EXPECT_TRUE(first.starts_with("evil??[2Jname"));
  EXPECT_LT(first.size(), 120u);
}

// The box hugs the top-right corner of whatever screen it is drawn on, clear of the menu.
TEST(OverlayLinesTest, RecMarkerGivesTimeAndSize) {
  EXPECT_EQ(RecMarker(0, 0), "REC 0:00  0.0 MB");
  // Seconds are cut, not rounded, so 65.9 gives 1:05. A MB is 1000000 bytes, and hours appear only
  // once there are some: 3725 s is 1:02:05.
  EXPECT_EQ(RecMarker(65.9, 12345678), "REC 1:05  12.3 MB");
  EXPECT_EQ(RecMarker(3725, 2000000000), "REC 1:02:05  2000.0 MB");
  media::StatsSnapshot s;
  s.recording = true;
  s.record_elapsed_s = 5;
  s.record_bytes = 1500000;
  s.record_frames = 150;
  s.record_dropped = 2;
  const auto lines = OverlayLines(s);
  // Searched for by its text, so the test does not depend on where the recording line stands.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "recording 0:05  1.5 MB  frames 150  dropped 2"),
            lines.end());
}

TEST(DrawOverlayTest, SitsInTheTopRightCorner) {
  ImGuiContext* ctx = ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  // Without a settings file ImGui neither loads nor saves window positions, so an earlier run
  // cannot move the box.
  io.IniFilename = nullptr;
  unsigned char* px = nullptr;
  int w = 0, h = 0;
  // There is no renderer backend to build the font atlas, so asking for its pixels does it before
  // the first NewFrame; the pixels themselves are not used.
  io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
  media::StatsSnapshot s;
  s.stream = {"Studio (10.0.0.2:9756)", "display"};
  // Both widths use one context, so the second pass checks that a box already placed for 1280
  // moves to the corner of a screen 640 wide.
  for (float screen_w : {1280.0f, 640.0f}) {
    io.DisplaySize = ImVec2(screen_w, 720);
    // Auto-resizing boxes take their size in the frame after they first appear.
    for (int frame = 0; frame < 3; ++frame) {
      io.DeltaTime = 1.0f / 60;
      ImGui::NewFrame();
      DrawOverlay(OverlayLines(s), screen_w);
      ImGui::Render();
    }
    ImGuiWindow* win = ImGui::FindWindowByName(kOverlayTitle);
    ASSERT_NE(win, nullptr);
    // Position plus width is the box's right edge, so this holds whatever width the text gave it.
    EXPECT_FLOAT_EQ(win->Pos.x + win->Size.x, screen_w - kOverlayMargin);
    EXPECT_FLOAT_EQ(win->Pos.y, kOverlayMargin);
    EXPECT_GT(win->Size.x, 200);
    EXPECT_GT(win->Size.y, 9 * ImGui::GetTextLineHeight());
  }
  ImGui::DestroyContext(ctx);
}

}  // namespace
}  // namespace corvane::viewer
