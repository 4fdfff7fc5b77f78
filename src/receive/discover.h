// Discoverer: the table of senders heard announcing in the last 5 seconds. Two tasks of its
// own: the discovery task (runs the multicast listener and decodes each announcement on it)
// and the reaper (drops stale entries every 2.5 s), both started by the listening constructor.
// Senders() may be called from any thread, at display rate. The program's entry point owns the
// long-lived one; start-up resolution makes short-lived ones of its own.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/cidr.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "media/sender.h"
#include "receive/multicast.h"
#include "receive/remembered.h"

namespace corvane::receive {

inline constexpr std::chrono::milliseconds kPeerExpiry{5000};
inline constexpr std::chrono::milliseconds kReapPeriod{2500};

// Bounds on what announcements can make the table hold, generous for any real LAN. A new
// sender that finds the table full takes the place of the one heard longest ago. A name longer
// than kMaxNameBytes is kept cut to that length (at a character boundary), a version to
// kMaxVersionBytes; an address longer than kMaxAddressBytes cannot be a host to dial (a DNS
// name has at most 253), so its announcement is ignored.
inline constexpr size_t kMaxSenders = 1024;
inline constexpr size_t kMaxNameBytes = 256;
inline constexpr size_t kMaxVersionBytes = 64;
inline constexpr size_t kMaxAddressBytes = 255;

// Which announcements are believed. Always: an announcement from another host is never dialled
// at an address that reaches only this host (127.0.0.0/8, ::1, 0.0.0.0, localhost), since
// anyone on the LAN could point the viewer at its own local services that way. With `allow`:
// announcements from sources outside it are ignored, and so are those naming an address to
// dial that is not an IP literal inside it.
struct DiscoveryRules {
  std::vector<base::Cidr> allow;
  // The senders streamed from before: a remembered name heard from another address is marked
  // (Sender::was_at) and logged once. Borrowed; may be null.
  SenderMemory* memory = nullptr;
};

// What the rules made the discoverer ignore, counted since it was made.
struct IgnoredCounts {
  uint64_t source_not_allowed = 0;   // announced from a source outside --allow
  uint64_t address_not_allowed = 0;  // naming an address to dial outside --allow
  uint64_t this_host_address = 0;    // from another host, naming one of this host's own
};

// Whether announcements from this host's own addresses are heard. The program accepts them, so
// a sender on this same machine is found.
enum class OwnHost { kIgnore, kAccept };

// The clock that stamps last_seen and that Reap() compares against; steady_clock::now by
// default, a controlled one in tests.
using NowFn = std::function<std::chrono::steady_clock::time_point()>;

class Discoverer : public media::SenderSource {
 public:
  // A discoverer with an empty table and no tasks: it hears nothing. Tests use it bare to drive
  // HandleAnnounce and Reap themselves.
  explicit Discoverer(NowFn now = {}, DiscoveryRules rules = {});
  // Starts the discovery task (listening on 239.255.255.250 port 9999) and the reaper,
  // returning at once without waiting for the socket. A listener that cannot start logs
  // "receive: discovery stopped: <error>" once and is not retried.
  explicit Discoverer(OwnHost own_host, NowFn now = {}, DiscoveryRules rules = {});
  Discoverer(const Discoverer&) = delete;
  Discoverer& operator=(const Discoverer&) = delete;
  ~Discoverer() override;  // Close()

  // A copy of every entry, the most recently heard first (equal times in no set order).
  std::vector<media::Sender> Senders() const override EXCLUDES(mu_);

  // Stops discovery and waits until both tasks have ended. Any number of calls, from any
  // thread; each returns only once the tasks are gone. The table keeps what it holds.
  void Close();

  // One datagram: decodes the announcement and stores it under its key, replacing an older
  // entry. Invalid announcements, ports outside 1..65535 and over-long addresses are dropped
  // silently; names and versions are cut to their bounds; the table keeps at most kMaxSenders.
  // from_this_host tells a datagram from one of this host's own addresses. Announcements the
  // rules refuse are counted and dropped.
  void HandleAnnounce(const std::string& src_host, std::string_view payload,
                      bool from_this_host = false);
  IgnoredCounts Ignored() const EXCLUDES(mu_);
  // One sweep: drops every entry last heard more than kPeerExpiry ago.
  void Reap();
  // True for an error with code kClosed: the listener ending because it was shut down, which is
  // not worth a log line.
  static bool IsStopError(const base::Status& err);

 private:
  void DiscoveryTask(const std::stop_token& stop, OwnHost own_host);
  void ReaperTask(const std::stop_token& stop);

  const NowFn now_;
  const DiscoveryRules rules_;

  mutable base::Mutex mu_;
  std::map<std::string, media::Sender> peers_ GUARDED_BY(mu_);  // keyed by Sender::Key()
  IgnoredCounts ignored_ GUARDED_BY(mu_);

  MulticastListener listener_;
  base::Mutex reap_mu_;  // only for the reaper's wait
  base::CondVar reap_cv_;

  base::Mutex join_mu_;  // serialises the joins of concurrent Close calls
  std::jthread discovery_;
  std::jthread reaper_;
};

}  // namespace corvane::receive
