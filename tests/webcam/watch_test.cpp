#include "webcam/watch.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <stop_token>
#include <string>

namespace corvane::webcam {
namespace {

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/corvane-watch.XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  void Touch(const std::string& name) const { std::ofstream(path + "/" + name) << ""; }
};

// The device's name appearing in its directory ends the wait, whenever after the watch was set
// up it happened; a stop request ends it too, with false. (A change of the mount table, which
// tests running beside this one make, may end a wait as well: only a hint, by design.)
TEST(DeviceWatch, WakesForTheDeviceAndStops) {
  TempDir dir;
  {
    DeviceWatch watch(dir.path + "/video0");
    dir.Touch("video1");
    dir.Touch("video0");
    std::stop_source never;
    EXPECT_TRUE(watch.Wait(never.get_token()));
  }
  {
    DeviceWatch watch(dir.path + "/video7");
    std::stop_source stop;
    auto waited = std::async(std::launch::async, [&] {
      while (watch.Wait(stop.get_token())) {
      }
      return true;
    });
    stop.request_stop();
    EXPECT_TRUE(waited.get());
  }
}

// A directory that is not there yet is no error: the mount table is still watched, and a stop
// still ends the wait.
TEST(DeviceWatch, MissingDirectoryStillStops) {
  DeviceWatch watch("/nonexistent-corvane/video0");
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(watch.Wait(stop.get_token()));
}

}  // namespace
}  // namespace corvane::webcam
