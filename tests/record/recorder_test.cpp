// The recorder writes what it is handed into files that ffprobe and ffmpeg read back: the JPEG
// bytes unchanged, the audio's length, a size change and a split, and the two ways a recording
// ends on its own (a full disk, a removed folder) with the file so far still readable.
#include "record/recorder.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/jpeg.h"
#include "support/log_capture.h"

namespace corvane::record {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// The command's standard output; its exit status in *status.
std::string Run(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose gives the wait status, not the bare exit code: a command that exits with 1 shows up as
  // 256. Callers therefore only compare it with zero.
  const int st = ::pclose(p);
  if (status != nullptr) *status = st;
  return out;
}

// Splits on newlines and drops empty lines, so the number of entries equals the number of records
// ffprobe printed.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A distinct JPEG for frame i, so that every frame's bytes are its own.
std::shared_ptr<const base::Bytes> Jpeg(int w, int h, int i) {
  std::vector<uint8_t> pix = testing::TestPattern(w, h);
  // Inverts the first byte of 16 neighbouring pixels, four bytes each, starting 7 pixels further
  // on for each frame: frame 0 changes pixels 0 to 15, frame 1 changes 7 to 22. The modulo keeps
  // the index inside small pictures.
  for (int k = 0; k < 16; ++k) pix[(size_t(i * 7 + k) % (pix.size() / 4)) * 4] ^= 0xFF;
  std::vector<uint8_t> j = testing::EncodeJpeg(pix, w, h);
  return std::make_shared<const base::Bytes>(j.begin(), j.end());
}

// 20 ms of a stereo 48 kHz 16-bit tone.
media::AudioFrame Block(int32_t format = 2, int32_t rate = 48000, int32_t channels = 2,
                        int32_t frames = 960) {
  media::AudioFrame a;
  a.format = format;
  a.sample_rate = rate;
  a.speakers = channels;
  a.frames = frames;
  // Bytes per sample: one for format 1, two for format 2, four for the others. The default block
  // thus holds 960 * 2 * 2 = 3840 bytes, exactly what its header fields promise.
  const int bytes = format == 1 ? 1 : format == 2 ? 2 : 4;
  a.pcm.resize(size_t(frames) * channels * bytes);
  for (size_t i = 0; i < a.pcm.size(); ++i) a.pcm[i] = uint8_t(i * 37);
  return a;
}

// The -1 values survive when ffprobe fails on the file, so a comparison with an expected count or
// length fails instead of passing on a zero.
struct Probe {
  int64_t frames = -1;             // video frames ffprobe decodes
  std::vector<std::string> sizes;  // "WxH" of each decoded frame
  double audio_s = -1;             // PCM bytes / (48000 * 4)
  std::string video_codec, audio_codec;
};

// Asks ffprobe four times: decoded frame sizes, the two codec names, and audio packet sizes. Only
// the first run's status is checked; at(0) throws if a stream is missing, so a probed file needs
// both a video and an audio track, even where the test pushed no audio.
Probe ProbeFile(const fs::path& file) {
  Probe p;
  const std::string f = "'" + file.string() + "'";
  int st = 0;
  auto sizes =
      Lines(Run("ffprobe -v error -select_streams v:0 -show_entries frame=width,height "
                "-of csv=p=0:s=x " +
                    f + " 2>/dev/null",
                &st));
  if (st != 0) return p;
  p.sizes = sizes;
  p.frames = static_cast<int64_t>(sizes.size());
  p.video_codec = Lines(Run("ffprobe -v error -select_streams v:0 -show_entries stream=codec_name "
                            "-of csv=p=0 " +
                            f + " 2>/dev/null"))
                      .at(0);
  p.audio_codec = Lines(Run("ffprobe -v error -select_streams a:0 -show_entries stream=codec_name "
                            "-of csv=p=0 " +
                            f + " 2>/dev/null"))
                      .at(0);
  int64_t bytes = 0;
  for (const auto& l : Lines(Run("ffprobe -v error -select_streams a:0 -show_entries packet=size "
                                 "-of csv=p=0 " +
                                 f + " 2>/dev/null"))) {
    bytes += std::stoll(l);
  }
  // 48000 samples a second, two channels, two bytes each, make 192000 bytes a second; one 3840
  // byte block counts as 0.02 s.
  p.audio_s = static_cast<double>(bytes) / (48000.0 * 4);
  return p;
}

// Each video block of the file as ffmpeg copies it out, in order.
std::vector<std::string> ExtractFrames(const fs::path& file, const fs::path& dir) {
  fs::create_directories(dir);
  int st = 0;
  // With -c copy the packets are written out without being encoded again, which is what makes a
  // byte for byte comparison with the pushed JPEGs meaningful.
  Run("ffmpeg -nostdin -v error -i '" + file.string() + "' -map 0:v -c copy -f image2 '" +
          (dir / "f%05d.jpg").string() + "' 2>&1",
      &st);
  std::vector<std::string> out;
  if (st != 0) return out;
  // The image numbering starts at 1, and the first missing number ends the list.
  for (int i = 1;; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%05d.jpg", i);
    if (!fs::exists(dir / name)) break;
    out.push_back(ReadFile(dir / name));
  }
  return out;
}

std::string Str(const base::Bytes& b) { return {b.begin(), b.end()}; }

// Gives each test its own folder, keyed by process id and test name, and a log capture that is in
// place before the body runs. Most tests stamp frames as offsets from t0_, so seconds of recording
// are simulated without sleeping.
class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("recorder_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  const Clock::time_point t0_ = Clock::now();
  testing::LogCapture log_;
};

TEST_F(RecorderTest, KeepsEveryJpegAndTheAudioAcrossASizeChange) {
  media::RecordCounters counters;
  RecorderOptions opts;
  opts.counters = &counters;
  Recorder rec(opts);
  const fs::path file = dir_ / "out.mkv";
  rec.Start(file.string());
  std::vector<std::shared_ptr<const base::Bytes>> sent;
  // 2 s at 30 frames a second, the size changing half way; 20 ms audio blocks alongside.
  int blocks = 0;
  for (int i = 0; i < 60; ++i) {
    auto j = i < 30 ? Jpeg(64, 48, i) : Jpeg(96, 64, i);
    sent.push_back(j);
    // Integer division puts the last frame, number 59, at 1966 ms. The stop line measures from
    // first to last frame and cuts the fraction, hence 1.9s and not 2.0s.
    const Clock::time_point at = t0_ + milliseconds(i * 1000 / 30);
    rec.PushVideo(j, i < 30 ? 64 : 96, i < 30 ? 48 : 64, at);
    // Adds audio up to the time of the next frame: after frame 0 the limit is 33 ms, so blocks 0
    // and 1 go in. After frame 59 it is 2000 ms, which makes 100 blocks in all.
    for (; blocks * 20 < (i + 1) * 1000 / 30; ++blocks) {
      rec.PushAudio(Block(), t0_ + milliseconds(blocks * 20 + 5));
    }
  }
  rec.Stop();
  // The log, counters and file are checked straight after this, so Drain has to come after Stop
  // and before any of them is read.
  rec.Drain();
  EXPECT_FALSE(rec.recording());
  EXPECT_EQ(log_.Count("corvane: recording to " + file.string()), 1u);
  EXPECT_EQ(log_.Count("corvane: recording stopped: " + file.string() + " (60 frames, 1.9s)"), 1u)
      << ::testing::PrintToString(log_.Lines());
  EXPECT_EQ(counters.frames.Load(), 60u);
  EXPECT_EQ(counters.on.Load(), 0);

  const Probe p = ProbeFile(file);
  EXPECT_EQ(p.video_codec, "mjpeg");
  EXPECT_EQ(p.audio_codec, "pcm_s16le");
  ASSERT_EQ(p.frames, 60);
  EXPECT_EQ(p.sizes.front(), "64x48");
  EXPECT_EQ(p.sizes.back(), "96x64");
  // One sample lasts about 21 microseconds, so this tolerance allows not a single one to be lost
  // or added.
  EXPECT_NEAR(p.audio_s, blocks * 0.020, 1e-6);

  const auto frames = ExtractFrames(file, dir_ / "frames");
  ASSERT_EQ(frames.size(), sent.size());
  for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i], Str(*sent[i])) << "frame " << i;
}

TEST_F(RecorderTest, ConvertsAnyAudioFormatIntoTheOneTrackAndSkipsBrokenBlocks) {
  Recorder rec({});
  const fs::path file = dir_ / "audio.mkv";
  rec.Start(file.string());
  rec.PushVideo(Jpeg(32, 32, 0), 32, 32, t0_);
  // 1 s each of: 48 kHz stereo 16-bit (as is), 44.1 kHz mono float, 22.05 kHz 6-channel 32-bit.
  struct Part {
    int32_t format, rate, channels;
  } parts[] = {{2, 48000, 2}, {4, 44100, 1}, {3, 22050, 6}};
  int64_t ms = 0;
  for (const Part& part : parts) {
    // 50 blocks of rate / 50 samples are one second at each rate: 960, 882 and 441 samples a
    // block. ms runs on across the parts, so the timestamps have no gap where the format changes.
    for (int b = 0; b < 50; ++b, ms += 20) {
      rec.PushAudio(Block(part.format, part.rate, part.channels, part.rate / 50),
                    t0_ + milliseconds(ms));
    }
  }
  media::AudioFrame broken = Block();
  broken.frames = 961;  // its header promises more samples than it holds
  rec.PushAudio(broken, t0_ + milliseconds(ms));
  rec.PushVideo(Jpeg(32, 32, 1), 32, 32, t0_ + milliseconds(ms));
  rec.Stop();
  rec.Drain();
  const Probe p = ProbeFile(file);
  EXPECT_EQ(p.frames, 2);
  // The resampler holds back a few samples at each change of format.
  EXPECT_NEAR(p.audio_s, 3.0, 0.01);
}

TEST_F(RecorderTest, SplitStartsANewFileAtTheFirstFramePastEachSplit) {
  RecorderOptions opts;
  opts.split = std::chrono::seconds(1);
  Recorder rec(opts);
  rec.Start((dir_ / "long.mkv").string());
  // Frames come at 0 to 2400 ms. The one at exactly 1000 ms already opens the second file and the
  // one at 2000 ms the third, leaving 10, 10 and 5.
  for (int i = 0; i < 25; ++i) rec.PushVideo(Jpeg(32, 32, i), 32, 32, t0_ + milliseconds(i * 100));
  rec.Stop();
  rec.Drain();
  EXPECT_EQ(ProbeFile(dir_ / "long.mkv").frames, 10);
  EXPECT_EQ(ProbeFile(dir_ / "long-2.mkv").frames, 10);
  EXPECT_EQ(ProbeFile(dir_ / "long-3.mkv").frames, 5);
  EXPECT_EQ(log_.Count("corvane: recording to "), 3u);
  // Ten frames 100 ms apart span 900 ms from first to last. The third file has five frames, so its
  // line does not match.
  EXPECT_EQ(log_.Count(" (10 frames, 900ms)"), 2u) << ::testing::PrintToString(log_.Lines());
}

TEST_F(RecorderTest, ToggleMakesANewNamedFileInTheFolderEachTime) {
  RecorderOptions opts;
  opts.folder = (dir_ / "Videos").string();  // made when missing
  Recorder rec(opts);
  for (int round = 0; round < 2; ++round) {
    rec.Toggle();
    EXPECT_TRUE(rec.recording());
    rec.PushVideo(Jpeg(32, 32, round), 32, 32, Clock::now());
    rec.Toggle();
    EXPECT_FALSE(rec.recording());
  }
  // Before the first frame nothing is kept: the empty file goes again.
  rec.Toggle();
  rec.Toggle();
  rec.Drain();
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(opts.folder)) {
    names.push_back(e.path().filename().string());
    EXPECT_EQ(ProbeFile(e.path()).frames, 1) << e.path();
  }
  ASSERT_EQ(names.size(), 2u);
  for (const auto& n : names) {
    // Prefix and extension take 12 characters, so at least 15 must stand between them; longer
    // names pass as well.
    EXPECT_TRUE(n.starts_with("corvane-") && n.ends_with(".mkv") && n.size() >= 27) << n;
  }
}

TEST_F(RecorderTest, WhatCannotBeKeptIsLeftOut) {
  media::RecordCounters counters;
  RecorderOptions opts;
  opts.counters = &counters;
  opts.queue_bytes = 4096;
  Recorder rec(opts);
  rec.Start((dir_ / "small.mkv").string());
  // Too big for the queue: dropped and counted.
  rec.PushVideo(std::make_shared<const base::Bytes>(8192, 0), 32, 32, t0_);
  // No JPEG frame header and no size given: no picture, left out.
  rec.PushVideo(std::make_shared<const base::Bytes>(100, 7), 0, 0, t0_ + milliseconds(5));
  // Also pushed without a size, but its own frame header supplies 32x32, so this is the one frame
  // kept.
  rec.PushVideo(Jpeg(32, 32, 0), 0, 0, t0_ + milliseconds(10));
  rec.Stop();
  rec.Drain();
  // Only the frame too big for the queue counts as dropped; the one without a picture does not.
  EXPECT_EQ(counters.dropped.Load(), 1u);
  EXPECT_EQ(ProbeFile(dir_ / "small.mkv").frames, 1);
}

TEST_F(RecorderTest, ARemovedFolderStopsTheRecordingWithOneLine) {
  const fs::path sub = dir_ / "sub";
  fs::create_directories(sub);
  const fs::path file = sub / "gone.mkv";
  Recorder rec({});
  rec.Start(file.string());
  rec.PushVideo(Jpeg(32, 32, 0), 32, 32, Clock::now());
  // Makes sure the first frame has been handled before the folder goes, so the removal hits a
  // recording under way.
  rec.Drain();
  fs::remove_all(sub);
  // On Linux, writing to an open file still succeeds after its name is removed, so a write error
  // alone would not reveal the loss. The stop may come later than this call, hence the wait below.
  rec.PushVideo(Jpeg(32, 32, 1), 32, 32, Clock::now());
  ASSERT_TRUE(
      log_.WaitFor("corvane: recording stopped: " + file.string() + ": No such file or directory",
                   milliseconds(20000)))
      << ::testing::PrintToString(log_.Lines());
  EXPECT_FALSE(rec.recording());
  // The streams go on; a new recording starts as usual.
  rec.Start((dir_ / "again.mkv").string());
  rec.PushVideo(Jpeg(32, 32, 2), 32, 32, Clock::now());
  rec.Stop();
  rec.Drain();
  EXPECT_EQ(ProbeFile(dir_ / "again.mkv").frames, 1);
  // One line for the removed folder and one for the ordinary stop of again.mkv.
  EXPECT_EQ(log_.Count("corvane: recording stopped: "), 2u);
}

TEST_F(RecorderTest, AFullDiskStopsTheRecordingAndKeepsWhatWasWritten) {
  const fs::path mnt = dir_ / "tiny";
  fs::create_directories(mnt);
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  }
  {
    // The inner scope destroys the recorder before the file system under its file is unmounted.
    const fs::path file = mnt / "full.mkv";
    Recorder rec({});
    rec.Start(file.string());
    // Frames of noise, which JPEG cannot shrink: the megabyte fills after a few dozen.
    std::vector<uint8_t> noise(size_t(256) * 256 * 4);
    uint32_t seed = 1;
    // A fixed seed gives the same noise on each run. The shift takes the upper bits, since the low
    // bits of such a generator repeat after short periods.
    for (auto& b : noise) b = uint8_t((seed = seed * 1103515245u + 12345u) >> 16);
    const std::vector<uint8_t> j = testing::EncodeJpeg(noise, 256, 256, TJSAMP_444, 95);
    auto jpeg = std::make_shared<const base::Bytes>(j.begin(), j.end());
    for (int i = 0; i < 400 && rec.recording(); ++i) {
      rec.PushVideo(jpeg, 256, 256, t0_ + milliseconds(i * 100));
      // Draining after each frame lets the loop condition see a failed write at once and keeps
      // frames from piling up in the queue. The limit of 400 ends the loop if the recording never
      // stops.
      rec.Drain();
    }
    EXPECT_FALSE(rec.recording());
    EXPECT_EQ(
        log_.Count("corvane: recording stopped: " + file.string() + ": No space left on device"),
        1u)
        << ::testing::PrintToString(log_.Lines());
    // Together with the check above: the full disk is reported once, and no second stop line
    // follows it.
    EXPECT_EQ(log_.Count("corvane: recording stopped: "), 1u);
    const Probe p = ProbeFile(file);
    EXPECT_GT(p.frames, 5);
    const auto frames = ExtractFrames(file, dir_ / "frames");
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.front(), Str(*jpeg));
  }
  ::umount2(mnt.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace corvane::record
