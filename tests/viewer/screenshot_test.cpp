#include "viewer/screenshot.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "support/log_capture.h"

namespace corvane::viewer {
namespace {

using namespace std::chrono;

// Binary mode keeps line-ending bytes as they are; a file that cannot be opened reads as empty.
std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class ScreenshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    // A changed TZ is sure to take effect for local time only after tzset.
    tzset();
    dir_ = std::filesystem::temp_directory_path() /
           ("corvane-shot-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(ScreenshotTest, NameIsLocalTimeToTheMillisecond) {
  // 2024-03-01 09:05:07.042 UTC
  auto t = system_clock::time_point(seconds(1709283907)) + milliseconds(42);
  EXPECT_EQ(ScreenshotName(t), "corvane-20240301-090507.042.jpg");
  // Milliseconds are cut, not rounded: 42.999 ms is still .042.
  EXPECT_EQ(ScreenshotName(t + microseconds(999)), "corvane-20240301-090507.042.jpg");
  // One millisecond before the epoch must round down to the earlier second. Cutting toward zero
  // would give second 0 and a negative millisecond part.
  EXPECT_EQ(ScreenshotName(system_clock::time_point(milliseconds(-1))),
            "corvane-19691231-235959.999.jpg");
  // POSIX writes zones east of UTC with a minus sign, so this is one hour ahead and 09 becomes 10.
  setenv("TZ", "CET-1", 1);
  tzset();
  EXPECT_EQ(ScreenshotName(t), "corvane-20240301-100507.042.jpg");
}

// The bytes go out untouched, into a folder made on demand; a second shot of the same
// millisecond does not overwrite the first.
TEST_F(ScreenshotTest, WritesTheBytesAsTheyAre) {
  // The zero, line feed and carriage return bytes would show a write that stops at a null or
  // converts line endings.
  std::vector<uint8_t> jpeg = {0xFF, 0xD8, 0x00, 0x0A, 0x0D, 0xFF, 0xD9};
  auto t = system_clock::time_point(seconds(1709283907));
  auto path = SaveScreenshot((dir_ / "a" / "b").string(), jpeg, t);
  ASSERT_TRUE(path.ok()) << path.error().text();
  EXPECT_EQ(*path, (dir_ / "a" / "b" / "corvane-20240301-090507.000.jpg").string());
  EXPECT_EQ(ReadAll(*path), jpeg);

  std::vector<uint8_t> other = {1, 2, 3};
  auto again = SaveScreenshot((dir_ / "a" / "b").string(), other, t);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().sys_errno(), EEXIST);
  EXPECT_EQ(ReadAll(*path), jpeg);
}

TEST_F(ScreenshotTest, UnwritableFolderIsAnError) {
  std::filesystem::create_directories(dir_);
  // A file in the path blocks creating the folder even for root, whom permission bits would not
  // stop.
  std::ofstream(dir_ / "file") << "x";  // a file where the folder should be
  auto r = SaveScreenshot((dir_ / "file" / "sub").string(), std::vector<uint8_t>{1},
                          system_clock::now());
  EXPECT_FALSE(r.ok());
}

// S is pressed on the window's thread; the write happens on the writer's. Save returns while a
// write is still blocked (a slow disk, or a 200 MB frame), a shot beyond the queue is dropped
// with a line, and the writer's end still writes what was queued.
TEST_F(ScreenshotTest, WriterSavesOffTheCallersThread) {
  corvane::testing::LogCapture logs;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::thread::id> writers;
  std::vector<size_t> sizes;
  {
    ScreenshotWriter writer([&](std::span<const uint8_t> jpeg, system_clock::time_point)
                                -> base::Result<std::string> {
      std::unique_lock lock(mu);
      writers.push_back(std::this_thread::get_id());
      sizes.push_back(jpeg.size());
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      return "/shots/" + std::to_string(sizes.size());
    });
    auto shot = [](size_t n) { return std::make_shared<const base::Bytes>(n, uint8_t{7}); };
    ASSERT_TRUE(writer.Save(shot(1), system_clock::now()));
    {
      // The first write has begun and is held; the caller goes on.
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return !writers.empty(); });
    }
    for (size_t i = 0; i < ScreenshotWriter::kPending; ++i) {
      EXPECT_TRUE(writer.Save(shot(2 + i), system_clock::now()));
    }
    EXPECT_FALSE(writer.Save(shot(99), system_clock::now())) << "the queue is full";
    EXPECT_TRUE(logs.WaitFor("corvane: screenshot: still writing the last ones", 5s));
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
  }  // the writer ends here, after writing what was queued
  ASSERT_EQ(sizes.size(), 1 + ScreenshotWriter::kPending);
  for (size_t i = 0; i < sizes.size(); ++i) EXPECT_EQ(sizes[i], i + 1);
  for (std::thread::id id : writers) EXPECT_NE(id, std::this_thread::get_id());
  EXPECT_TRUE(logs.WaitFor("corvane: screenshot saved to /shots/5", 5s));
}

}  // namespace
}  // namespace corvane::viewer
