#include "cmd/resolve.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>

#include "base/log.h"
#include "base/quote.h"
#include "receive/discover.h"

namespace corvane::cmd {
namespace {

constexpr std::chrono::milliseconds kPollPeriod{200};

using SteadyClock = std::chrono::steady_clock;

// SIGINT and SIGTERM, held back for the calling thread while it lists without an end, so that
// they end the listing through sigtimedwait instead of killing the process. Blocking them
// before the discoverer exists matters: its tasks inherit the mask, so no other thread can
// take the signal with its default action.
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~StopSignals() {
    // A second signal that came in while the discoverer was closing is taken here too, unless
    // the caller had it blocked already (then it is the caller's to take).
    sigset_t drain;
    sigemptyset(&drain);
    for (int sig : {SIGINT, SIGTERM}) {
      if (!sigismember(&old_, sig)) sigaddset(&drain, sig);
    }
    timespec zero{};
    while (sigtimedwait(&drain, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Waits up to `d` for one of the signals; true when one came.
  bool WaitFor(std::chrono::nanoseconds d) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
    timespec ts{static_cast<time_t>(secs.count()), static_cast<long>((d - secs).count())};
    return sigtimedwait(&set_, nullptr, &ts) > 0;
  }

 private:
  sigset_t set_;
  sigset_t old_;
};

void PrintNew(const std::vector<media::Sender>& senders, ListFormat format, PrintedLines* printed) {
  for (const auto& s : senders) {
    std::string line = format == ListFormat::kJson ? SenderJson(s)
                       : s.remembered_only         ? s.String() + " (remembered, not heard now)"
                                                   : s.String();
    if (!printed->Insert(line)) continue;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
}

// JSON leaves DEL, the C1 controls, the bidirectional controls and the line and paragraph
// separators raw; on a terminal they act as they would in a name printed as text. The dump is
// valid UTF-8, so their encodings can be matched byte by byte; \uXXXX keeps the JSON equal.
std::string EscapeTerminalControls(const std::string& json) {
  std::string out;
  out.reserve(json.size());
  char buf[8];
  for (size_t i = 0; i < json.size(); ++i) {
    const auto b = static_cast<unsigned char>(json[i]);
    uint32_t cp = 0;
    size_t len = 0;
    auto at = [&](size_t k) { return static_cast<unsigned char>(json[i + k]); };
    if (b == 0x7F) {
      cp = 0x7F, len = 1;
    } else if (b == 0xC2 && i + 1 < json.size() && at(1) >= 0x80 && at(1) <= 0x9F) {
      cp = at(1), len = 2;  // U+0080..U+009F
    } else if (b == 0xD8 && i + 1 < json.size() && at(1) == 0x9C) {
      cp = 0x061C, len = 2;
    } else if (b == 0xE2 && i + 2 < json.size() &&
               ((at(1) == 0x80 &&
                 (at(2) == 0x8E || at(2) == 0x8F || (at(2) >= 0xA8 && at(2) <= 0xAE))) ||
                (at(1) == 0x81 && at(2) >= 0xA6 && at(2) <= 0xA9))) {
      cp = 0x2000 | (uint32_t(at(1) & 0x3F) << 6) | (at(2) & 0x3F), len = 3;
    }
    if (len == 0) {
      out.push_back(json[i]);
      continue;
    }
    std::snprintf(buf, sizeof buf, "\\u%04x", cp);
    out += buf;
    i += len - 1;
  }
  return out;
}

}  // namespace

bool PrintedLines::Insert(const std::string& line) {
  auto [it, fresh] = lines_.insert(line);
  if (!fresh) return false;
  order_.push_back(it);
  if (order_.size() > limit_) {
    lines_.erase(order_.front());
    order_.pop_front();
  }
  return true;
}

std::string SenderJson(const media::Sender& s) {
  nlohmann::ordered_json j;
  j["name"] = s.name;
  j["address"] = s.address;
  j["port"] = s.port;
  j["audio_and_video"] = s.audio_and_video;
  j["version"] = s.version;
  if (s.remembered_only) j["heard"] = false;
  return EscapeTerminalControls(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

namespace {

// The --list loop's state: what was heard, and whether the remembered senders not heard have
// been printed yet.
class Listing {
 public:
  Listing(ListFormat format, const receive::DiscoveryRules& rules)
      : format_(format), memory_(rules.memory), start_(SteadyClock::now()) {}

  void Print(const std::vector<media::Sender>& heard, bool last) {
    for (const media::Sender& s : heard) {
      if (heard_.size() < kMaxHeardKeys) heard_.insert(s.name + '\n' + s.address);
    }
    PrintNew(heard, format_, &printed_);
    if (remembered_done_ || memory_ == nullptr) return;
    if (!last && SteadyClock::now() - start_ < kUnannouncedFor) return;
    remembered_done_ = true;
    std::vector<media::Sender> quiet;
    for (const receive::RememberedSender& r : memory_->List()) {
      if (!heard_.contains(r.name + '\n' + r.address)) quiet.push_back(r.ToSender());
    }
    PrintNew(quiet, format_, &printed_);
  }

 private:
  static constexpr size_t kMaxHeardKeys = 4096;
  const ListFormat format_;
  const receive::SenderMemory* memory_;
  const SteadyClock::time_point start_;
  PrintedLines printed_;
  std::set<std::string> heard_;
  bool remembered_done_ = false;
};

// One sender per address among those matching, the most recently heard first.
std::vector<media::Sender> Matching(const std::vector<media::Sender>& senders,
                                    const std::string& want) {
  std::vector<media::Sender> out;
  const size_t at = want.rfind('@');
  for (const media::Sender& s : senders) {
    const bool match = s.name == want || (at != std::string::npos && s.name == want.substr(0, at) &&
                                          s.address == want.substr(at + 1));
    if (!match) continue;
    if (std::none_of(out.begin(), out.end(),
                     [&](const media::Sender& o) { return o.address == s.address; })) {
      out.push_back(s);
    }
  }
  return out;
}

// The remembered sender --sender `want` names, if any.
std::optional<media::Sender> Remembered(const receive::SenderMemory* memory,
                                        const std::string& want) {
  if (memory == nullptr) return std::nullopt;
  if (auto r = memory->Find(want)) return r->ToSender();
  const size_t at = want.rfind('@');
  if (at == std::string::npos) return std::nullopt;
  auto r = memory->Find(want.substr(0, at));
  if (r && r->address == want.substr(at + 1)) return r->ToSender();
  return std::nullopt;
}

// The names heard while waiting, for the waiting line and the error: each once, in the order
// first heard, a few at most (a flood of made-up names must not make a line without end).
class HeardNames {
 public:
  void Add(const std::vector<media::Sender>& senders) {
    for (const auto& s : senders) {
      if (std::find(names_.begin(), names_.end(), s.name) != names_.end()) continue;
      if (names_.size() == kMax) {
        more_ = true;
        continue;
      }
      names_.push_back(s.name);
    }
  }
  // "A, B" (escaped, as a sender's name is shown inline), or "nothing".
  std::string Text() const {
    if (names_.empty()) return "nothing";
    std::string out;
    for (const auto& n : names_) out += (out.empty() ? "" : ", ") + base::Escape(n);
    return more_ ? out + ", ..." : out;
  }

 private:
  static constexpr size_t kMax = 10;
  std::vector<std::string> names_;
  bool more_ = false;
};

// The first waiting line comes once announcements had a moment to arrive (senders announce
// about once a second), so that it can say what was heard; then one every 30 s.
constexpr std::chrono::seconds kFirstWaitLine{1};
constexpr std::chrono::seconds kWaitLinePeriod{30};

}  // namespace

void ListSenders(base::Duration timeout, ListFormat format, const receive::DiscoveryRules& rules) {
  Listing listing(format, rules);
  if (timeout <= base::Duration::zero()) {
    StopSignals stop;
    auto disc = std::make_unique<receive::Discoverer>(receive::OwnHost::kAccept, nullptr, rules);
    do {
      listing.Print(disc->Senders(), false);
    } while (!stop.WaitFor(kPollPeriod));
    disc->Close();
    return;
  }

  auto disc = std::make_unique<receive::Discoverer>(receive::OwnHost::kAccept, nullptr, rules);
  const auto deadline = SteadyClock::now() + timeout;
  for (auto now = SteadyClock::now(); now < deadline; now = SteadyClock::now()) {
    listing.Print(disc->Senders(), false);
    std::this_thread::sleep_for(std::min<SteadyClock::duration>(kPollPeriod, deadline - now));
  }
  listing.Print(disc->Senders(), true);
  disc->Close();
}

base::Result<media::Sender> PickSender(base::Duration timeout, const std::string& name,
                                       const receive::DiscoveryRules& rules) {
  auto disc = std::make_unique<receive::Discoverer>(receive::OwnHost::kAccept, nullptr, rules);
  const std::optional<media::Sender> remembered = Remembered(rules.memory, name);
  const auto start = SteadyClock::now();
  std::optional<SteadyClock::time_point> deadline;
  if (timeout > base::Duration::zero()) deadline = start + timeout;
  std::string twins_logged;
  HeardNames heard;
  auto next_line = start + kFirstWaitLine;
  for (auto now = SteadyClock::now();; now = SteadyClock::now()) {
    const bool last = deadline && now >= *deadline;
    const std::vector<media::Sender> senders = disc->Senders();
    std::vector<media::Sender> found = Matching(senders, name);
    heard.Add(senders);
    if (found.size() == 1) {
      disc->Close();
      return std::move(found.front());
    }
    if (found.size() > 1) {
      for (media::Sender& s : found) {
        if (remembered && s.address == remembered->address) {
          base::Log("corvane: " + std::to_string(found.size()) + " senders announce " +
                    base::Quote(name) + "; taking " + s.String() + ", streamed from before");
          disc->Close();
          return std::move(s);
        }
      }
      // In a fixed order, so that a new line means a new set, not a new order of hearing.
      std::sort(found.begin(), found.end(), [](const media::Sender& x, const media::Sender& y) {
        return x.address < y.address;
      });
      std::string rows;
      for (const media::Sender& s : found) {
        rows += (rows.empty() ? "" : ", ") + media::MenuLabel(s, found);
      }
      if (rows != twins_logged) {
        twins_logged = rows;
        base::Log("corvane: " + std::to_string(found.size()) + " senders announce " +
                  base::Quote(name) + ": " + rows + "; pick one with --sender " +
                  base::Quote(found.front().name + "@ADDRESS"));
      }
    } else if (remembered && (last || now - start >= kUnannouncedFor)) {
      base::Log("corvane: sender " + base::Quote(name) + " is not announced; dialling " +
                remembered->String() + ", where it was streamed from before");
      disc->Close();
      return *remembered;
    } else if (now >= next_line && !last) {
      base::Log("corvane: waiting for sender " + base::Quote(name) +
                " (heard so far: " + heard.Text() + ")");
      next_line = now + kWaitLinePeriod;
    }
    if (last) break;
    auto nap = deadline ? std::min<SteadyClock::duration>(kPollPeriod, *deadline - now)
                        : SteadyClock::duration(kPollPeriod);
    std::this_thread::sleep_for(nap);
  }
  disc->Close();
  return base::Error(base::ErrorCode::kNotFound, "no sender named " + base::Quote(name) +
                                                     " found (heard: " + heard.Text() + ")");
}

}  // namespace corvane::cmd
