// The statistics reporter: one task that samples the stream's Statistics twice a second and
// publishes the snapshot (the window's overlay reads it), and, when the user asked for
// --stats, writes the figures as one JSON object per line every second. The entry point owns
// it; Stop (or the destructor) ends the task and joins it.
//
// The line output never blocks the task: a line that the output cannot take at once (a pipe
// whose reader fell behind, a terminal on hold) is dropped, so the overlay keeps updating and
// shutdown never waits for a reader. A file gets each line whole or not at all: a line that
// does not fit (a full disk) is taken back, and lines are written again once there is room,
// with one log line each way.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "base/fd.h"
#include "base/result.h"
#include "media/statistics.h"

namespace corvane::cmd {

// One line of --stats output (without the newline) for a snapshot taken at `now`.
std::string StatsJsonLine(const media::StatsSnapshot& s, std::chrono::system_clock::time_point now);

// The --stats output: "-" is standard output, anything else a file created or truncated.
base::Result<base::UniqueFd> OpenStatsOutput(const std::string& path);

class StatsReporter {
 public:
  // out may be invalid: then only the overlay's snapshot is kept up to date.
  StatsReporter(media::Statistics* stats, base::UniqueFd out,
                std::chrono::milliseconds sample_period = std::chrono::milliseconds(500));
  ~StatsReporter() { Stop(); }
  StatsReporter(const StatsReporter&) = delete;
  StatsReporter& operator=(const StatsReporter&) = delete;

  void Start();
  // Ends and joins the task; idempotent.
  void Stop();

 private:
  void Run(std::stop_token stop);
  void WriteLine(const media::StatsSnapshot& s);
  // A write to a regular file failed after `start`: cuts the file back there so no partial line
  // stays, and says so once per spell. True when a later line may fit (the disk was full).
  bool TakeBack(off_t start, int err);

  media::Statistics* const stats_;
  base::UniqueFd out_;
  const std::chrono::milliseconds period_;
  // The task's own:
  bool warned_busy_ = false;
  bool regular_file_ = false;  // out_ is a file that can be cut back
  bool out_of_room_ = false;   // lines are being dropped for want of room
  uint64_t dropped_for_room_ = 0;
  std::jthread task_;         // last: joined before the fields it uses go away
};

}  // namespace corvane::cmd
