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
    std::string line = format == ListFormat::kJson ? SenderJson(s) : s.String();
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
  return EscapeTerminalControls(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void ListSenders(base::Duration timeout, ListFormat format) {
  PrintedLines printed;
  if (timeout <= base::Duration::zero()) {
    StopSignals stop;
    auto disc = std::make_unique<receive::Discoverer>(receive::OwnHost::kAccept);
    do {
      PrintNew(disc->Senders(), format, &printed);
    } while (!stop.WaitFor(kPollPeriod));
    disc->Close();
    return;
  }

  auto disc = std::make_unique<receive::Discoverer>(receive::OwnHost::kAccept);
  const auto deadline = SteadyClock::now() + timeout;
  for (auto now = SteadyClock::now(); now < deadline; now = SteadyClock::now()) {
    PrintNew(disc->Senders(), format, &printed);
    std::this_thread::sleep_for(std::min<SteadyClock::duration>(kPollPeriod, deadline - now));
  }
  disc->Close();
}

namespace {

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

base::Result<media::Sender> PickSender(base::Duration timeout, const std::string& name) {
  auto disc = std::make_unique<receive::Discoverer>(receive::OwnHost::kAccept);
  std::optional<SteadyClock::time_point> deadline;
  if (timeout > base::Duration::zero()) deadline = SteadyClock::now() + timeout;
  HeardNames heard;
  auto next_line = SteadyClock::now() + kFirstWaitLine;
  for (auto now = SteadyClock::now(); !deadline || now < *deadline; now = SteadyClock::now()) {
    auto senders = disc->Senders();
    for (auto& s : senders) {
      if (s.name == name) {
        disc->Close();
        return std::move(s);
      }
    }
    heard.Add(senders);
    if (now >= next_line) {
      base::Log("corvane: waiting for sender " + base::Quote(name) +
                " (heard so far: " + heard.Text() + ")");
      next_line = now + kWaitLinePeriod;
    }
    auto nap = deadline ? std::min<SteadyClock::duration>(kPollPeriod, *deadline - now)
                        : SteadyClock::duration(kPollPeriod);
    std::this_thread::sleep_for(nap);
  }
  disc->Close();
  return base::Error(base::ErrorCode::kNotFound, "no sender named " + base::Quote(name) +
                                                     " found (heard: " + heard.Text() + ")");
}

}  // namespace corvane::cmd
