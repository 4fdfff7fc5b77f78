// The statistics reporter: one task that samples the stream's Statistics twice a second and
// publishes the snapshot (the window's overlay reads it), and, when the user asked for
// --stats, writes the figures as one JSON object per line every second. The entry point owns
// it; Stop (or the destructor) ends the task and joins it.
//
// The line output never blocks the task: a line that the output cannot take at once (a pipe
// whose reader fell behind, a terminal on hold) is dropped, so the overlay keeps updating and
// shutdown never waits for a reader.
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

  media::Statistics* const stats_;
  base::UniqueFd out_;
  const std::chrono::milliseconds period_;
  bool warned_busy_ = false;  // the task's own
  std::jthread task_;         // last: joined before the fields it uses go away
};

}  // namespace corvane::cmd
