#include "cmd/stats_report.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/mutex.h"

namespace corvane::cmd {

namespace {

// Sender names come from the network; a line stays far below the pipe's atomic write size.
constexpr size_t kMaxSenderBytes = 256;

double Round3(double v) { return std::round(v * 1000) / 1000; }

}  // namespace

std::string StatsJsonLine(const media::StatsSnapshot& s,
                          std::chrono::system_clock::time_point now) {
  using nlohmann::json;
  json j;
  j["time_ms"] =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  j["span_s"] = Round3(s.span_s);
  if (s.stream.sender.empty()) {
    j["sender"] = nullptr;
    j["mode"] = nullptr;
  } else {
    j["sender"] = s.stream.sender.substr(0, kMaxSenderBytes);
    j["mode"] = s.stream.mode.substr(0, kMaxSenderBytes);
  }
  j["width"] = s.width;
  j["height"] = s.height;
  j["frames"] = {{"received", s.received},
                 {"shown", s.shown},
                 {"dropped", s.dropped},
                 {"received_per_s", Round3(s.received_per_s)},
                 {"shown_per_s", Round3(s.shown_per_s)},
                 {"dropped_per_s", Round3(s.dropped_per_s)}};
  j["drops"] = {{"queue_full", s.dropped_queue_full},
                {"undecodable", s.dropped_undecodable},
                {"stale", s.dropped_stale},
                {"replaced", s.dropped_replaced}};
  j["bitrate_mbit_s"] = Round3(s.bitrate_mbit_s);
  j["jpeg_bytes_mean"] = std::round(s.jpeg_bytes_mean);
  j["decode_ms"] = {{"mean", Round3(s.decode_ms_mean)}, {"max", Round3(s.decode_ms_max)}};
  j["latency_ms"] = {{"mean", Round3(s.latency_ms_mean)}, {"max", Round3(s.latency_ms_max)}};
  j["audio"] = {{"on", s.audio_on},
                {"blocks_per_s", Round3(s.audio_blocks_per_s)},
                {"played_per_s", Round3(s.audio_played_per_s)},
                {"buffered_ms", s.audio_buffered_ms},
                {"underruns", s.audio_underruns},
                {"speakers", media::SpeakersStateText(s.speakers)},
                {"latency_ms", Round3(s.audio_latency_ms)},
                {"buffer_target_ms", Round3(s.audio_target_ms)},
                {"drift_ppm", s.audio_drift_ppm},
                {"video_delay_ms", Round3(s.video_delay_ms)},
                {"av_offset_ms", s.av_offset_ms}};
  j["record"] = {{"on", s.recording},
                 {"elapsed_s", Round3(s.record_elapsed_s)},
                 {"bytes", s.record_bytes},
                 {"frames", s.record_frames},
                 {"dropped", s.record_dropped}};
  j["webcam"] = {{"state", media::WebcamStateText(s.webcam)},
                 {"written", s.webcam_written},
                 {"written_per_s", Round3(s.webcam_written_per_s)},
                 {"skipped", s.webcam_skipped},
                 {"width", s.webcam_width},
                 {"height", s.webcam_height}};
  j["microphone"] = {{"state", media::MicrophoneStateText(s.microphone)},
                     {"blocks_per_s", Round3(s.microphone_blocks_per_s)}};
  // Invalid UTF-8 in a sender's name becomes U+FFFD instead of failing the whole line.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

base::Result<base::UniqueFd> OpenStatsOutput(const std::string& path) {
  if (path == "-") {
    base::UniqueFd fd(fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0));
    if (!fd.valid()) return base::Error::Sys(errno, "stdout");
    return fd;
  }
  // O_NONBLOCK: a FIFO without a reader is an error now rather than a hang at start-up. It
  // stays set on this private descriptor, so no write can block either.
  base::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666));
  if (!fd.valid()) return base::Error::Sys(errno, path);
  return fd;
}

StatsReporter::StatsReporter(media::Statistics* stats, base::UniqueFd out,
                             std::chrono::milliseconds sample_period)
    : stats_(stats), out_(std::move(out)), period_(sample_period) {
  struct stat st {};
  regular_file_ = out_.valid() && fstat(out_.get(), &st) == 0 && S_ISREG(st.st_mode);
}

void StatsReporter::Start() {
  task_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

void StatsReporter::Stop() {
  if (task_.joinable()) {
    task_.request_stop();
    task_.join();
  }
}

void StatsReporter::Run(std::stop_token stop) {
  using Clock = media::StatsClock;
  // A reader of the output that goes away must not end the program: a write then fails with
  // EPIPE on this thread instead of raising SIGPIPE.
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
  media::StatsSampler sampler(stats_, 2 * period_);
  // Guards nothing: the wait needs a lock, and only the stop request wakes it.
  base::Mutex mu;
  base::CondVar cv;
  auto next = Clock::now();
  for (uint64_t n = 0; !stop.stop_requested(); ++n) {
    media::StatsSnapshot s = sampler.Sample(Clock::now());
    stats_->Publish(s);
    // Every other sample, from the first that covers a whole window: one line per window.
    if (out_.valid() && n > 0 && n % 2 == 0) WriteLine(s);
    next += period_;
    auto now = Clock::now();
    if (next < now) next = now;  // a late sample does not make the next ones hurry
    base::MutexLock lock(&mu);
    cv.wait_until(mu, stop, next, [] { return false; });
  }
}

void StatsReporter::WriteLine(const media::StatsSnapshot& s) {
  std::string line = StatsJsonLine(s, std::chrono::system_clock::now()) + "\n";
  pollfd p{out_.get(), POLLOUT, 0};
  const int ready = ::poll(&p, 1, 0);
  if (ready == 1 && (p.revents & (POLLERR | POLLHUP)) != 0) {
    base::Log("corvane: stats: output closed");
    out_.Reset();
    return;
  }
  if (ready != 1 || (p.revents & POLLOUT) == 0) {
    if (!warned_busy_) base::Log("corvane: stats: output is not keeping up; dropping lines");
    warned_busy_ = true;
    return;
  }
  // Where this line starts, to take back a part of it that a full disk cut short.
  const off_t start = regular_file_ ? ::lseek(out_.get(), 0, SEEK_CUR) : -1;
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(out_.get(), line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (start >= 0 && n <= 0) {
      if (TakeBack(start, n < 0 ? errno : ENOSPC)) return;
      out_.Reset();
      return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Only a line longer than the pipe's free room gets here; the rest of it is dropped.
      if (!warned_busy_) base::Log("corvane: stats: output is not keeping up; dropping lines");
      warned_busy_ = true;
      return;
    }
    if (n < 0 && errno == EPIPE) {
      // The reader left between the poll and the write; this thread blocks SIGPIPE, so take
      // the signal that is now pending for it.
      sigset_t pipe_set;
      sigemptyset(&pipe_set);
      sigaddset(&pipe_set, SIGPIPE);
      timespec zero{};
      sigtimedwait(&pipe_set, nullptr, &zero);
      base::Log("corvane: stats: output closed");
      out_.Reset();
      return;
    }
    if (n <= 0) {
      base::Log("corvane: stats: " + base::Error::Sys(n < 0 ? errno : EIO).text());
      out_.Reset();
      return;
    }
    done += static_cast<size_t>(n);
  }
  if (out_of_room_) {
    base::Log("corvane: stats: writing lines again (" + std::to_string(dropped_for_room_) +
              " dropped while there was no room)");
    out_of_room_ = false;
    dropped_for_room_ = 0;
  }
}

bool StatsReporter::TakeBack(off_t start, int err) {
  // Cutting a file shorter frees room rather than taking any, so it works on a full disk.
  const bool cut =
      ::ftruncate(out_.get(), start) == 0 && ::lseek(out_.get(), start, SEEK_SET) == start;
  const bool room = err == ENOSPC || err == EDQUOT;
  if (!cut || !room) {
    base::Log("corvane: stats: " + base::Error::Sys(err).text());
    return false;
  }
  if (!out_of_room_) {
    base::Log("corvane: stats: " + base::Error::Sys(err).text() +
              "; dropping lines until there is room again");
  }
  out_of_room_ = true;
  ++dropped_for_room_;
  return true;
}

}  // namespace corvane::cmd
