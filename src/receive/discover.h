// Discoverer: the table of senders heard announcing in the last 5 seconds. Two tasks of its
// own: the discovery task (runs the multicast listener and decodes each announcement on it)
// and the reaper (drops stale entries every 2.5 s). Senders() may be called from any thread,
// at display rate. The program's entry point owns the long-lived one; start-up resolution
// makes short-lived ones of its own.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"
#include "base/signal.h"
#include "receive/multicast.h"
#include "receive/sender.h"

namespace corvane::receive {

inline constexpr std::chrono::milliseconds peerExpiry{5000};
inline constexpr std::chrono::milliseconds reapPeriod{2500};

// The clock that stamps lastSeen and that reap() compares against; steady_clock::now by
// default, a controlled one in tests.
using NowFn = std::function<std::chrono::steady_clock::time_point()>;

class Discoverer : public SenderSource {
 public:
  // A discoverer with an empty table and no tasks: it hears nothing until started through
  // newDiscoverer. Tests use it bare to drive handleAnnounce and reap themselves.
  explicit Discoverer(NowFn now = {});
  Discoverer(const Discoverer&) = delete;
  Discoverer& operator=(const Discoverer&) = delete;
  ~Discoverer() override;  // Close()

  // A copy of every entry, the most recently heard first (equal times in no set order).
  std::vector<Sender> Senders() const override;

  // Stops discovery and waits until both tasks have ended. Any number of calls, from any
  // thread; each returns only once the tasks are gone. The table keeps what it holds.
  void Close();

  // One datagram: decodes the announcement and stores it under its key, replacing an older
  // entry. Invalid announcements and ports outside 1..65535 are dropped silently.
  void handleAnnounce(const std::string& srcHost, std::string_view payload);
  // One sweep: drops every entry last heard more than peerExpiry ago.
  void reap();
  // True when err is an error whose text contains "closed": the listener ending because it was
  // shut down, which is not worth a log line.
  static bool isStopError(const base::Status& err);

 private:
  friend std::unique_ptr<Discoverer> newDiscoverer(bool allowSelf, NowFn now);
  void start(bool allowSelf);
  void discoveryTask(bool allowSelf);
  void reaperTask();

  const NowFn now_;

  mutable std::mutex mu_;
  std::map<std::string, Sender> peers_;  // guarded by mu_; keyed by Sender::key()

  base::Signal ch_;  // given by the first Close; ends both tasks
  std::once_flag once_;
  MulticastListener listener_;

  std::mutex joinMu_;  // serialises the joins of concurrent Close calls
  std::jthread discovery_;
  std::jthread reaper_;
};

// Starts a discoverer: the discovery task (listening on 239.255.255.250 port 9999) and the
// reaper, returning at once without waiting for the socket. With allowSelf false,
// announcements from this host's own addresses are ignored. A listener that cannot start logs
// "receive: discovery stopped: %v" once and is not retried.
std::unique_ptr<Discoverer> newDiscoverer(bool allowSelf, NowFn now = {});

// newDiscoverer(true): what the program uses, so a sender on this same machine is found.
std::unique_ptr<Discoverer> NewDiscovererAllowSelf();

}  // namespace corvane::receive
