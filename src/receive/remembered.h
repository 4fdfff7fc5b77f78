// The senders streamed from before, kept across runs in a small state file
// ($XDG_STATE_HOME/corvane/senders.json), so that a sender can be reached by name where
// multicast does not pass, and a name that moves to another address is noticed. One entry per
// name: the address it was last streamed from. Any thread may use it; the receiver task
// remembers a sender at the first packet of each connection. The file is written on a thread
// of the memory's own, so that a slow or hung disk never holds up a stream.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "media/sender.h"

namespace corvane::receive {

struct RememberedSender {
  std::string name;
  std::string address;
  int64_t port = 0;
  std::string version;
  int64_t first_seen = 0;  // seconds since 1970, when first streamed from
  int64_t last_seen = 0;   // seconds since 1970, when last streamed from

  media::Sender ToSender() const;
};

// Bounds: at most kMaxRemembered names (the one streamed from longest ago makes room), each
// field cut as discovery cuts it, so the file stays below kMaxFileBytes whatever the names;
// with ordinary names 64 entries take about 10 KB. A file larger than that is not ours.
inline constexpr size_t kMaxRemembered = 64;
inline constexpr size_t kMaxFileBytes = 256 << 10;

// $XDG_STATE_HOME/corvane/senders.json, else ~/.local/state/corvane/senders.json; empty when
// neither can be told (no home folder): then nothing is remembered across runs.
std::string DefaultMemoryPath();

class SenderMemory {
 public:
  // Reads the file at path (empty: in memory only). A missing file is an empty memory; a file
  // that cannot be read as ours is logged once and replaced by an empty one.
  // With repair false (the doctor, which changes nothing) such a file is left as it is and
  // problem() tells what is wrong with it.
  explicit SenderMemory(std::string path, bool repair = true);
  SenderMemory(const SenderMemory&) = delete;
  SenderMemory& operator=(const SenderMemory&) = delete;

  // Every remembered sender, the one streamed from most recently first.
  std::vector<RememberedSender> List() const EXCLUDES(mu_);
  // The entry for this name, if any.
  std::optional<RememberedSender> Find(const std::string& name) const EXCLUDES(mu_);

  ~SenderMemory();  // writes what is still to be written, then stops the writer

  // A sender just streamed from: its name now points at its address, at once, and the file is
  // written again soon after on the writer thread (what other corvane processes wrote since is
  // read first and kept). The write is atomic: a temporary file in the same folder, flushed to
  // disk, renamed over the old one. A write that fails is logged once.
  void Remember(const media::Sender& s, int64_t now_unix) EXCLUDES(mu_);
  // Returns when every Remember so far has been written (or has failed to be).
  void Flush() EXCLUDES(mu_);

  // True the first time for each name and address: the "now announces from" warning is written
  // once per run, however many discoverers hear the announcement. Bounded like the table.
  bool FirstWarning(const std::string& name, const std::string& address) EXCLUDES(mu_);

  const std::string& path() const { return path_; }
  // Why the file could not be read, when it was left alone; empty otherwise.
  const std::string& problem() const { return problem_; }

 private:
  const std::string path_;
  std::string problem_;  // set in the constructor only
  mutable base::Mutex mu_;
  std::vector<RememberedSender> entries_ GUARDED_BY(mu_);  // most recent first
  std::set<std::string> warned_ GUARDED_BY(mu_);
  uint64_t changes_ GUARDED_BY(mu_) = 0;  // Remember calls so far
  uint64_t written_ GUARDED_BY(mu_) = 0;  // how many of them the file holds
  base::CondVar cv_;                      // both above moved
  bool write_failed_ = false;             // the writer's own: the failure is logged once

  void WriterTask(const std::stop_token& stop) EXCLUDES(mu_);
  void WriteOnce() EXCLUDES(mu_);
  std::jthread writer_;  // last: started by the first Remember, stopped first
};

// The file's text for these entries, and back; exposed for the tests.
std::string EncodeMemory(const std::vector<RememberedSender>& entries);
base::Result<std::vector<RememberedSender>> DecodeMemory(const std::string& text);

}  // namespace corvane::receive
