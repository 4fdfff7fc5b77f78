// Start-up sender resolution: the two operations the entry point runs on the main thread before
// any window exists. Each makes a discoverer of its own and closes it on every way out, so
// nothing of it outlives the call.
#pragma once

#include <chrono>
#include <deque>
#include <set>
#include <string>

#include "base/duration.h"
#include "base/result.h"
#include "media/sender.h"
#include "receive/discover.h"

namespace corvane::cmd {

// The lines listSenders has printed, so that each is printed once. Bounded: past `limit` lines
// the oldest is forgotten (and printed again should its sender still be heard), so a flood of
// made-up senders cannot grow the listing's memory without end. With the discoverer's bounds
// (1024 senders, 256-byte names) the default holds about 4 times a full table.
class PrintedLines {
 public:
  explicit PrintedLines(size_t limit = 4096) : limit_(limit) {}
  // True when line was not remembered; it is remembered from now on.
  bool Insert(const std::string& line);
  size_t Size() const { return lines_.size(); }

 private:
  size_t limit_;
  std::set<std::string> lines_;
  std::deque<std::set<std::string>::iterator> order_;  // oldest first
};

enum class ListFormat {
  kText,  // the sender's String() text
  kJson,  // {"name","address","port","audio_and_video","version"}, one object a line
};

// Prints each sender heard on standard output: one line per distinct printed text, in order of
// discovery, flushed line by line. With timeout > 0 it returns after that long; with
// timeout <= 0 it keeps listing until SIGINT or SIGTERM, which make it return normally (they
// are blocked for the calling thread meanwhile and restored afterwards).
// The senders remembered from earlier runs that were not heard in the first
// kUnannouncedFor (or in the whole listing, when it is shorter) follow, once each, marked: as
// text with " (remembered, not heard now)" after the sender, as JSON with "heard":false.
void ListSenders(base::Duration timeout, ListFormat format = ListFormat::kText,
                 const receive::DiscoveryRules& rules = {});

// How long a remembered sender may go unannounced before --sender and --list take it from
// memory: a few announcement periods.
inline constexpr std::chrono::seconds kUnannouncedFor{3};

// One sender as the object of a JSON line. Every control character is escaped (C0 by JSON
// itself, DEL, C1, the bidirectional controls and U+2028/U+2029 as \uXXXX too, so that the line
// cannot act on a terminal); bytes that are not UTF-8 become U+FFFD.
std::string SenderJson(const media::Sender& s);

// Waits for a sender whose Name equals name byte for byte, or, for "NAME@ADDRESS", one of that
// name at that address. Two addresses announcing the name are not chosen between silently: the
// one streamed from before (rules.memory) is taken, else both are logged once and the wait goes
// on for the user to name one. A remembered sender that is not announced within
// kUnannouncedFor (or by the deadline) is taken from memory, to be dialled at its last address.
// With timeout <= 0 it waits for ever, otherwise it gives "no sender named %q found" after
// timeout.
base::Result<media::Sender> PickSender(base::Duration timeout, const std::string& name,
                                       const receive::DiscoveryRules& rules = {});

}  // namespace corvane::cmd
