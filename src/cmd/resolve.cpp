#include "cmd/resolve.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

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

void PrintNew(const std::vector<media::Sender>& senders, ListFormat format,
              std::set<std::string>* printed) {
  for (const auto& s : senders) {
    std::string line = format == ListFormat::kJson ? SenderJson(s) : s.String();
    if (!printed->insert(line).second) continue;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
}

}  // namespace

std::string SenderJson(const media::Sender& s) {
  nlohmann::ordered_json j;
  j["name"] = s.name;
  j["address"] = s.address;
  j["port"] = s.port;
  j["audio_and_video"] = s.audio_and_video;
  j["version"] = s.version;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void ListSenders(base::Duration timeout, ListFormat format) {
  std::set<std::string> printed;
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

base::Result<media::Sender> PickSender(base::Duration timeout, const std::string& name) {
  auto disc = std::make_unique<receive::Discoverer>(receive::OwnHost::kAccept);
  std::optional<SteadyClock::time_point> deadline;
  if (timeout > base::Duration::zero()) deadline = SteadyClock::now() + timeout;
  for (auto now = SteadyClock::now(); !deadline || now < *deadline; now = SteadyClock::now()) {
    for (auto& s : disc->Senders()) {
      if (s.name == name) {
        disc->Close();
        return std::move(s);
      }
    }
    auto nap = deadline ? std::min<SteadyClock::duration>(kPollPeriod, *deadline - now)
                        : SteadyClock::duration(kPollPeriod);
    std::this_thread::sleep_for(nap);
  }
  disc->Close();
  return base::Error(base::ErrorCode::kNotFound, "no sender named " + base::Quote(name) + " found");
}

}  // namespace corvane::cmd
