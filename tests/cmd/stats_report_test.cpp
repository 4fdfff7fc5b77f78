/*
 * Checks the periodic statistics output at three levels: the text of one JSON line, the task that
 * samples and writes such lines, and the opening of their destination. The task tests give the
 * write end of a pipe to a StatsReporter and act as its reader, which may read, stall or be gone.
 * Counters are raised on a shared Statistics object, and its LatestSequence shows whether sampling
 * goes on when output does not. The descriptor belongs to the reporter once handed over, so the
 * fixture must forget it.
 */
#include "cmd/stats_report.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "support/log_capture.h"

namespace corvane::cmd {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST(StatsJsonLineTest, EveryFigureUnderItsKey) {
  media::StatsSnapshot s;
  // Chosen to show rounding: 1.0004 is expected back as 1.0, the rate 60.0004 as 60.0 and the mean
  // size 100000.4 as 100000, while figures such as 48.25 keep their decimals.
  s.span_s = 1.0004;
  s.stream = {"Studio (10.0.0.2:9756)", "both"};
  s.width = 1920;
  s.height = 1080;
  s.received = 100;
  s.shown = 90;
  // The total agrees with the four causes below: 1 + 2 + 3 + 1 = 7.
  s.dropped = 7;
  s.dropped_queue_full = 1;
  s.dropped_undecodable = 2;
  s.dropped_stale = 3;
  s.dropped_replaced = 1;
  s.received_per_s = 60.0004;
  s.shown_per_s = 59.5;
  s.dropped_per_s = 0.5;
  s.bitrate_mbit_s = 48.25;
  s.jpeg_bytes_mean = 100000.4;
  s.decode_ms_mean = 5.5;
  s.decode_ms_max = 7.25;
  s.latency_ms_mean = 20;
  s.latency_ms_max = 33.5;
  s.audio_on = true;
  s.audio_blocks_per_s = 100;
  s.audio_played_per_s = 99.5;
  s.audio_buffered_ms = 85;
  s.audio_underruns = 2;
  s.speakers = media::SpeakersState::kPlaying;
  s.audio_latency_ms = 31.25;
  s.audio_target_ms = 12.5;
  s.audio_drift_ppm = 4980;
  s.video_delay_ms = 41.25;
  s.av_offset_ms = 10;
  s.webcam = media::WebcamState::kFailed;
  s.webcam_written = 4;
  s.webcam_skipped = 5;
  s.webcam_written_per_s = 1.5;
  s.webcam_width = 1280;
  s.webcam_height = 720;
  auto t = std::chrono::system_clock::time_point(1709283907042ms);
  std::string line = StatsJsonLine(s, t);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  json j = json::parse(line);
  EXPECT_EQ(j["time_ms"], 1709283907042);
  EXPECT_EQ(j["span_s"], 1.0);
  EXPECT_EQ(j["sender"], "Studio (10.0.0.2:9756)");
  EXPECT_EQ(j["mode"], "both");
  EXPECT_EQ(j["width"], 1920);
  EXPECT_EQ(j["height"], 1080);
  // Nested objects are compared whole, so a missing, extra or renamed key inside them fails the
  // test. Numbers compare by value, so 60.0 and 60 are equal.
  EXPECT_EQ(j["frames"], json::parse(R"({"received":100,"shown":90,"dropped":7,
      "received_per_s":60.0,"shown_per_s":59.5,"dropped_per_s":0.5})"));
  EXPECT_EQ(j["drops"], json::parse(R"({"queue_full":1,"undecodable":2,"stale":3,"replaced":1})"));
  EXPECT_EQ(j["bitrate_mbit_s"], 48.25);
  EXPECT_EQ(j["jpeg_bytes_mean"], 100000);
  EXPECT_EQ(j["decode_ms"], json::parse(R"({"mean":5.5,"max":7.25})"));
  EXPECT_EQ(j["latency_ms"], json::parse(R"({"mean":20,"max":33.5})"));
  EXPECT_EQ(j["audio"],
            json::parse(R"({"on":true,"blocks_per_s":100,"played_per_s":99.5,"buffered_ms":85,
                                    "underruns":2,"speakers":"playing","latency_ms":31.25,
                                    "buffer_target_ms":12.5,"drift_ppm":4980,
                                    "video_delay_ms":41.25,"av_offset_ms":10})"));
  EXPECT_EQ(j["webcam"], json::parse(R"({"state":"failed","written":4,"written_per_s":1.5,
      "skipped":5,"width":1280,"height":720})"));
}

// A sender's name is the peer's text: it stays one valid JSON line whatever it holds.
TEST(StatsJsonLineTest, HostileSenderNameStaysOneLine) {
  media::StatsSnapshot s;
  // The 5000 trailing letters alone exceed the size limit, so the name has to be shortened. The
  // check therefore covers just the start of the name, up to the bytes that are not valid UTF-8.
  s.stream = {std::string("a\nb\"c\\\x01\xff\xfe") + std::string(5000, 'x'), "display"};
  std::string line = StatsJsonLine(s, std::chrono::system_clock::now());
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_LT(line.size(), 4096u);  // below the pipe's atomic write size
  json j = json::parse(line);
  EXPECT_TRUE(j["sender"].get<std::string>().starts_with("a\nb\"c\\\x01"));

  // Without a stream both keys stay in the line, as null rather than as empty text.
  s.stream = {};
  j = json::parse(StatsJsonLine(s, std::chrono::system_clock::now()));
  EXPECT_TRUE(j["sender"].is_null());
  EXPECT_TRUE(j["mode"].is_null());
}

// Holds a pipe whose read end is fds_[0] and write end fds_[1]. A test that closes an end or gives
// it away puts -1 in its place with std::exchange; otherwise TearDown would close the number a
// second time, perhaps when it already belongs to another file.
class StatsReporterTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(pipe2(fds_, O_CLOEXEC), 0); }
  void TearDown() override {
    if (fds_[0] >= 0) close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
  }
  // Reads one line from the pipe, waiting at most `limit`.
  std::string ReadLine(std::chrono::milliseconds limit) {
    // Takes one byte at a time so that the start of the next line stays in the pipe for the next
    // call. Waiting in slices of 50 ms lets the loop notice its deadline. Time-out and end of file
    // both give an empty string, and a partial line is discarded.
    std::string line;
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fds_[0], POLLIN, 0};
      if (poll(&p, 1, 50) != 1) continue;
      char c;
      if (read(fds_[0], &c, 1) != 1) break;
      if (c == '\n') return line;
      line.push_back(c);
    }
    return {};
  }
  int fds_[2] = {-1, -1};
  media::Statistics stats_;
};

// One line per two samples, each a JSON object with the figures counted meanwhile; the overlay's
// snapshot is published at every sample.
TEST_F(StatsReporterTest, WritesOneLinePerWindow) {
  StatsReporter rep(&stats_, base::UniqueFd(std::exchange(fds_[1], -1)), 20ms);
  stats_.SetStream({"s (h:1)", "display"});
  // Counted before Start, so the first line already has to show 3.
  stats_.receive.video_frames.Add(3);
  rep.Start();
  json first = json::parse(ReadLine(2s));
  EXPECT_EQ(first["sender"], "s (h:1)");
  EXPECT_EQ(first["frames"]["received"], 3);
  EXPECT_GT(first["span_s"].get<double>(), 0.03);  // a whole window: two periods or more
  stats_.receive.video_frames.Add(4);
  json later;
  // A line sampled before the 4 were added may still come first, so up to 20 lines are read until
  // one shows the running total 3 + 4 = 7.
  for (int i = 0; i < 20 && later.is_null(); ++i) {
    json j = json::parse(ReadLine(2s));
    if (j["frames"]["received"] == 7) later = j;
  }
  ASSERT_FALSE(later.is_null());
  // At least two lines were read by now, each made of two samples, hence four.
  EXPECT_GE(stats_.LatestSequence(), 4u);
  rep.Stop();
  EXPECT_EQ(ReadLine(100ms), "");  // stopped: no more lines
}

// A reader that never reads: the task drops lines instead of blocking, says so once, and Stop
// returns at once.
TEST_F(StatsReporterTest, StuckReaderNeverBlocksTheTask) {
  testing::LogCapture logs;
  // The smallest pipe, one page of 4096 bytes, fills at once.
  ASSERT_GT(fcntl(fds_[1], F_SETPIPE_SZ, 4096), 0);
  // Without this the filling loop would block on the full pipe instead of ending with an error.
  // The flag belongs to the open pipe end, so it stays set for the reporter too.
  ASSERT_EQ(fcntl(fds_[1], F_SETFL, O_NONBLOCK), 0);
  std::string fill(4096, 'x');
  while (write(fds_[1], fill.data(), fill.size()) > 0) {
  }
  StatsReporter rep(&stats_, base::UniqueFd(std::exchange(fds_[1], -1)), 10ms);
  rep.Start();
  ASSERT_TRUE(logs.WaitFor("corvane: stats: output is not keeping up; dropping lines", 2s));
  uint64_t seq = stats_.LatestSequence();
  // The overlay's figures still move on.
  for (int i = 0; i < 200 && stats_.LatestSequence() < seq + 3; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  // Three more samples after the drop message show that the full pipe does not hold up the task.
  EXPECT_GE(stats_.LatestSequence(), seq + 3);
  auto t0 = std::chrono::steady_clock::now();
  rep.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  EXPECT_EQ(logs.Count("dropping lines"), 1u);
}

// A reader that goes away: one line says so and the task carries on without output.
TEST_F(StatsReporterTest, ClosedReaderEndsTheOutput) {
  testing::LogCapture logs;
  // The reader is gone before the first line is due. Writing to such a pipe raises SIGPIPE by
  // default, so finishing the test also shows that the signal did not end the process.
  close(std::exchange(fds_[0], -1));
  StatsReporter rep(&stats_, base::UniqueFd(std::exchange(fds_[1], -1)), 10ms);
  rep.Start();
  ASSERT_TRUE(logs.WaitFor("corvane: stats: ", 2s));
  uint64_t seq = stats_.LatestSequence();
  for (int i = 0; i < 200 && stats_.LatestSequence() < seq + 3; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  rep.Stop();
  // Counts the common prefix, so a second message of whatever wording would fail here.
  EXPECT_EQ(logs.Count("corvane: stats: "), 1u);
}

TEST(OpenStatsOutputTest, FileFifoAndStdout) {
  auto dir = std::filesystem::temp_directory_path() / ("corvane-stats-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "old") << "previous contents\n";
  {
    auto fd = OpenStatsOutput((dir / "old").string());
    ASSERT_TRUE(fd.ok()) << fd.error().text();
    EXPECT_EQ(std::filesystem::file_size(dir / "old"), 0u);  // truncated
  }
  // A FIFO nobody reads is an error at start-up, not a hang.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  // A blocking open for writing would wait for a reader. ENXIO is what a non-blocking one gives
  // when there is none.
  auto fifo = OpenStatsOutput((dir / "fifo").string());
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(fifo.error().sys_errno(), ENXIO);
  EXPECT_FALSE(OpenStatsOutput((dir / "no" / "such").string()).ok());
  auto out = OpenStatsOutput("-");
  ASSERT_TRUE(out.ok());
  EXPECT_NE(out->get(), STDOUT_FILENO);  // its own descriptor: closing it keeps stdout open
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corvane::cmd
