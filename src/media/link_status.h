// How the current stream's connection goes, for the window's words while it has no picture to
// show and for the menu to open on the truth: which sender the stream is for, with which
// settings, and whether its last dial or read failed (and why). The
// stream writes it (from the controller's task and its receiver's task), the window reads it
// every tick; any thread may call anything. The entry point owns it; both borrow it.
#pragma once

#include <cstdint>
#include <string>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "media/sender.h"

namespace corvane::media {

class LinkStatus {
 public:
  enum class Phase {
    kIdle,        // no stream
    kConnecting,  // a stream started and nothing failed since
    kFailed,      // the last dial or read failed; the receiver redials
  };
  struct View {
    Phase phase = Phase::kIdle;
    std::string name;     // the sender's name as it announced it (not escaped)
    std::string address;  // "host:port", the host in brackets when it has colons
    std::string reason;   // kFailed: the error's text
    // Counts the streams started, so a reader can tell a new stream from the last one.
    uint64_t generation = 0;
    // What the stream runs with, for the menu to open on: its sender and settings.
    Sender sender;
    std::string mode;
    std::string device;
    bool audio = false;
  };

  void Connecting(const Sender& sender, const std::string& mode, const std::string& device,
                  bool audio) EXCLUDES(mu_);
  void SetAudio(uint64_t generation, bool on) EXCLUDES(mu_);
  // Of the stream of `generation` only: a late report of an older stream changes nothing.
  void Failed(uint64_t generation, std::string reason) EXCLUDES(mu_);
  void Idle(uint64_t generation) EXCLUDES(mu_);
  View Get() const EXCLUDES(mu_);

 private:
  mutable base::Mutex mu_;
  View view_ GUARDED_BY(mu_);
};

}  // namespace corvane::media
