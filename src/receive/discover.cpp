/*
 * Turns announcement datagrams into a table of senders and hands out sorted copies of it. The
 * discovery thread takes each datagram from the listener through HandleAnnounce, which filters,
 * trims and stores it, while the reaper thread removes entries that were not refreshed. Both share
 * the table with callers of Senders under mu_, which is not held while an announcement is decoded
 * or a line is logged.
 */
#include "receive/discover.h"

#include <algorithm>

#include "base/log.h"
#include "base/quote.h"
#include "protocol/announce.h"

namespace corvane::receive {

Discoverer::Discoverer(NowFn now, DiscoveryRules rules)
    : now_(now ? std::move(now) : NowFn([] { return std::chrono::steady_clock::now(); })),
      rules_(std::move(rules)) {}

// The threads start in the body, after the delegated constructor has built every member, so
// neither can see a half-made object.
Discoverer::Discoverer(OwnHost own_host, NowFn now, DiscoveryRules rules)
    : Discoverer(std::move(now), std::move(rules)) {
  discovery_ = std::jthread([this, own_host](std::stop_token st) { DiscoveryTask(st, own_host); });
  reaper_ = std::jthread([this](std::stop_token st) { ReaperTask(st); });
}

Discoverer::~Discoverer() { Close(); }

void Discoverer::DiscoveryTask(const std::stop_token& stop, OwnHost own_host) {
  // Runs at once when the stop came before the listener started; Listen then returns at once.
  std::stop_callback wake(stop, [this] { listener_.Stop(); });
  ListenOptions opts;
  opts.allow_self = own_host == OwnHost::kAccept;
  base::Status st = listener_.Listen(
      opts, [this](const std::string& src, std::string_view body, bool from_this_host) {
        HandleAnnounce(src, body, from_this_host);
      });
  // Not restarted: after a failure the table only drains, through the reaper.
  if (!st.ok() && !IsStopError(st))
    base::Logf("receive: discovery stopped: %s", st.error().text().c_str());
}

void Discoverer::ReaperTask(const std::stop_token& stop) {
  // Each deadline is counted from the previous one, so the time a sweep takes does not add up.
  auto next = std::chrono::steady_clock::now() + kReapPeriod;
  for (;;) {
    {
      base::MutexLock lock(&reap_mu_);
      // Returns early only when a stop is requested.
      reap_cv_.wait_until(reap_mu_, stop, next, [] { return false; });
    }
    if (stop.stop_requested()) return;
    Reap();
    next += kReapPeriod;
  }
}

std::vector<media::Sender> Discoverer::Senders() const {
  base::MutexLock lock(&mu_);
  std::vector<media::Sender> out;
  out.reserve(peers_.size());
  for (const auto& [key, s] : peers_) out.push_back(s);
  std::sort(out.begin(), out.end(), [](const media::Sender& a, const media::Sender& b) {
    return a.last_seen > b.last_seen;
  });
  return out;
}

// Both stops are requested before either join, so the tasks wind down together. The discovery stop
// runs DiscoveryTask's callback, which wakes the listener. Must not be called from either task,
// which would then join itself.
void Discoverer::Close() {
  base::MutexLock lock(&join_mu_);
  discovery_.request_stop();
  reaper_.request_stop();
  if (discovery_.joinable()) discovery_.join();
  if (reaper_.joinable()) reaper_.join();
}

namespace {

// Cuts s to at most n bytes without splitting a UTF-8 sequence.
void CutUtf8(std::string* s, size_t n) {
  // (*s)[n] is the first byte to go; while it is a continuation byte the cut moves back. With n =
  // 256 and a three-byte character at 255 to 257, the cut moves to its first byte and 255 bytes
  // stay.
  if (s->size() <= n) return;
  while (n > 0 && (static_cast<unsigned char>((*s)[n]) & 0xC0) == 0x80) --n;
  s->resize(n);
}

}  // namespace

IgnoredCounts Discoverer::Ignored() const {
  base::MutexLock lock(&mu_);
  return ignored_;
}

void Discoverer::HandleAnnounce(const std::string& src_host, std::string_view payload,
                                bool from_this_host) {
  // Counted before the decoding: a source outside the list is not worth the work.
  if (!rules_.allow.empty() && !base::InRanges(rules_.allow, src_host)) {
    base::MutexLock lock(&mu_);
    ++ignored_.source_not_allowed;
    return;
  }
  auto p = protocol::DecodeAnnounce(payload);
  if (!p.ok()) return;
  if (p->port < 1 || p->port > 65535) return;
  if (p->address.size() > kMaxAddressBytes) return;
  if (!p->address.empty() && p->address != src_host) {
    // With an allow list, an address that fails both tests below counts only as
    // address_not_allowed.
    uint64_t IgnoredCounts::*refused = nullptr;
    if (!rules_.allow.empty() && !base::InRanges(rules_.allow, p->address)) {
      refused = &IgnoredCounts::address_not_allowed;
    } else if (!from_this_host && base::IsThisHostOnly(p->address)) {
      refused = &IgnoredCounts::this_host_address;
    }
    if (refused != nullptr) {
      base::MutexLock lock(&mu_);
      ++(ignored_.*refused);
      return;
    }
  }
  CutUtf8(&p->name, kMaxNameBytes);
  CutUtf8(&p->version, kMaxVersionBytes);
  media::Sender s;
  s.name = std::move(p->name);
  // Must come before the next line, which moves the address away.
  if (!p->address.empty() && p->address != src_host) s.announced_by = src_host;
  s.address = p->address.empty() ? src_host : std::move(p->address);
  s.port = p->port;
  s.audio_and_video = p->audio_and_video;
  s.version = std::move(p->version);
  s.last_seen = now_();
  s.from_other_host = !from_this_host;
  if (rules_.memory != nullptr) {
    // The entry is built afresh for each announcement, so was_at is set again every time;
    // FirstWarning limits only the log line.
    if (auto known = rules_.memory->Find(s.name); known && known->address != s.address) {
      s.was_at = known->address;
      if (rules_.memory->FirstWarning(s.name, s.address)) {
        base::Logf("corvane: sender %s now announces from %s (was %s)", base::Quote(s.name).c_str(),
                   base::Escape(s.address).c_str(), base::Escape(known->address).c_str());
      }
    }
  }
  std::string key = s.Key();
  base::MutexLock lock(&mu_);
  if (auto it = peers_.find(key); it != peers_.end()) {
    it->second = std::move(s);
    return;
  }
  // A refresh has returned above, so only a new key can push an entry out: at 1024 the oldest
  // goes, and the insert restores 1024.
  if (peers_.size() >= kMaxSenders) {
    auto oldest = std::min_element(peers_.begin(), peers_.end(), [](const auto& a, const auto& b) {
      return a.second.last_seen < b.second.last_seen;
    });
    peers_.erase(oldest);
  }
  peers_.emplace(std::move(key), std::move(s));
}

void Discoverer::Reap() {
  auto cutoff = now_() - kPeerExpiry;
  base::MutexLock lock(&mu_);
  std::erase_if(peers_, [&](const auto& kv) { return kv.second.last_seen < cutoff; });
}

bool Discoverer::IsStopError(const base::Status& err) {
  return !err.ok() && err.error().code() == base::ErrorCode::kClosed;
}

}  // namespace corvane::receive
