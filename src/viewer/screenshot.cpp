/*
 * Names and writes screenshot files, and queues them for a background thread. Save puts a shot in
 * a bounded queue; Run takes shots out on the writer's thread, passes each to write_ and logs the
 * outcome. By default write_ looks up the pictures folder and calls SaveScreenshot, whose failures
 * come back to Run as error values.
 */
#include "viewer/screenshot.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "base/fd.h"
#include "base/log.h"
#include "config/user_dirs.h"

namespace corvane::viewer {

std::string ScreenshotName(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor, not a cast: a cast rounds towards zero and would give negative milliseconds before
  // 1970.
  const auto whole = floor<seconds>(t);
  const auto ms = duration_cast<milliseconds>(t - whole).count();
  const std::time_t s = system_clock::to_time_t(whole);
  std::tm tm{};
  localtime_r(&s, &tm);
  char buf[64];
  // struct tm counts years from 1900 and months from 0. Zero padding keeps the fields at a fixed
  // width: 7 ms is written as .007.
  std::snprintf(buf, sizeof buf, "corvane-%04d%02d%02d-%02d%02d%02d.%03lld.jpg", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>(ms));
  return buf;
}

base::Result<std::string> SaveScreenshot(const std::string& dir, std::span<const uint8_t> jpeg,
                                         std::chrono::system_clock::time_point t) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::Error::Sys(ec.value(), dir);
  std::string path = dir;
  if (path.empty() || path.back() != '/') path += '/';
  path += ScreenshotName(t);
  // O_EXCL: a file of that name is the user's, whatever it holds.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  // Two shots in the same millisecond share a name, so the second fails here with EEXIST. Nothing
  // is unlinked, since the existing file is not this call's.
  if (!fd.valid()) return base::Error::Sys(errno, path);
  size_t done = 0;
  while (done < jpeg.size()) {
    // write may take only a part: if 60,000 of 100,000 bytes go out, the next call starts at byte
    // 60,000.
    ssize_t n = ::write(fd.get(), jpeg.data() + done, jpeg.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A return of 0 sets no errno, so ENOSPC is reported instead. The error is built before
      // unlink, which could overwrite errno.
      base::Error err = base::Error::Sys(n < 0 ? errno : ENOSPC, path);
      ::unlink(path.c_str());
      return err;
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only on close, so success waits for this result.
  if (fd.Reset() != 0) {
    base::Error err = base::Error::Sys(errno, path);
    ::unlink(path.c_str());
    return err;
  }
  return path;
}

// Members are initialised in declaration order, so write_ and shots_ exist before thread_ starts
// Run.
ScreenshotWriter::ScreenshotWriter(WriteFn write)
    : write_(write ? std::move(write)
                   : WriteFn([](std::span<const uint8_t> jpeg,
                                std::chrono::system_clock::time_point t)
                                 -> base::Result<std::string> {
                       auto dir = config::PicturesDir();
                       if (!dir.ok()) return dir.error();
                       return SaveScreenshot(*dir, jpeg, t);
                     })),
      thread_([this](const std::stop_token& stop) { Run(stop); }) {}

bool ScreenshotWriter::Save(std::shared_ptr<const base::Bytes> jpeg,
                            std::chrono::system_clock::time_point t) {
  if (shots_.Offer(Shot{std::move(jpeg), t})) return true;
  base::Log("corvane: screenshot: still writing the last ones, this one is dropped");
  return false;
}

void ScreenshotWriter::Run(const std::stop_token& stop) {
  // The stop closes the queue, which ends the loop once what was queued is written: a shot the
  // user asked for just before quitting is still saved.
  std::stop_callback close(stop, [this] { shots_.Close(); });
  while (auto shot = shots_.Take()) {
    // The pointer is followed without a check, so Save must be given a non-null jpeg.
    auto path = write_(*shot->jpeg, shot->t);
    if (!path.ok()) {
      base::Log("corvane: screenshot: " + path.error().text());
      continue;
    }
    base::Log("corvane: screenshot saved to " + *path);
  }
}

}  // namespace corvane::viewer
