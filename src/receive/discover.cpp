#include "receive/discover.h"

#include <algorithm>

#include "base/log.h"
#include "protocol/announce.h"

namespace corvane::receive {

Discoverer::Discoverer(NowFn now)
    : now_(now ? std::move(now) : NowFn([] { return std::chrono::steady_clock::now(); })) {}

Discoverer::~Discoverer() { Close(); }

void Discoverer::start(bool allowSelf) {
  discovery_ = std::jthread([this, allowSelf] { discoveryTask(allowSelf); });
  reaper_ = std::jthread([this] { reaperTask(); });
}

void Discoverer::discoveryTask(bool allowSelf) {
  ListenOptions opts;
  opts.allowSelf = allowSelf;
  base::Status st = listener_.Listen(
      opts, [this](const std::string& src, std::string_view body) { handleAnnounce(src, body); });
  // Not restarted: after a failure the table only drains, through the reaper.
  if (!st.ok() && !isStopError(st))
    base::Logf("receive: discovery stopped: %s", st.error().text().c_str());
}

void Discoverer::reaperTask() {
  auto next = std::chrono::steady_clock::now() + reapPeriod;
  while (!ch_.WaitUntil(next)) {
    reap();
    next += reapPeriod;
  }
}

std::vector<Sender> Discoverer::Senders() const {
  std::lock_guard lock(mu_);
  std::vector<Sender> out;
  out.reserve(peers_.size());
  for (const auto& [key, s] : peers_) out.push_back(s);
  std::sort(out.begin(), out.end(),
            [](const Sender& a, const Sender& b) { return a.lastSeen > b.lastSeen; });
  return out;
}

void Discoverer::Close() {
  std::call_once(once_, [this] {
    ch_.Close();
    listener_.Stop();
  });
  std::lock_guard lock(joinMu_);
  if (discovery_.joinable()) discovery_.join();
  if (reaper_.joinable()) reaper_.join();
}

void Discoverer::handleAnnounce(const std::string& srcHost, std::string_view payload) {
  auto p = protocol::DecodeAnnounce(payload);
  if (!p.ok()) return;
  if (p->Port < 1 || p->Port > 65535) return;
  Sender s;
  s.Name = std::move(p->Name);
  s.Address = p->Address.empty() ? srcHost : std::move(p->Address);
  s.Port = p->Port;
  s.AudioAndVideo = p->AudioAndVideo;
  s.Version = std::move(p->Version);
  s.lastSeen = now_();
  std::string key = s.key();
  std::lock_guard lock(mu_);
  peers_.insert_or_assign(std::move(key), std::move(s));
}

void Discoverer::reap() {
  auto cutoff = now_() - peerExpiry;
  std::lock_guard lock(mu_);
  std::erase_if(peers_, [&](const auto& kv) { return kv.second.lastSeen < cutoff; });
}

bool Discoverer::isStopError(const base::Status& err) {
  return !err.ok() && err.error().text().find("closed") != std::string::npos;
}

std::unique_ptr<Discoverer> newDiscoverer(bool allowSelf, NowFn now) {
  auto d = std::make_unique<Discoverer>(std::move(now));
  d->start(allowSelf);
  return d;
}

std::unique_ptr<Discoverer> NewDiscovererAllowSelf() { return newDiscoverer(true); }

}  // namespace corvane::receive
