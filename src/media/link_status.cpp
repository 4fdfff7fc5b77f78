/*
 * Holds one record of the current stream's connection behind a mutex. Connecting overwrites it and
 * raises the generation; later reports name a generation and are dropped when it is no longer the
 * current one. Get hands out a copy, so a reader keeps a consistent view after the lock is
 * released.
 */
#include "media/link_status.h"

#include <utility>

namespace corvane::media {

void LinkStatus::Connecting(const Sender& sender, const std::string& mode,
                            const std::string& device, bool audio) {
  base::MutexLock lock(&mu_);
  view_.phase = Phase::kConnecting;
  view_.sender = sender;
  view_.mode = mode;
  view_.device = device;
  view_.audio = audio;
  view_.name = sender.name;
  view_.address = JoinHostPort(sender.address, sender.port);
  view_.reason.clear();
  ++view_.generation;
}

void LinkStatus::Failed(uint64_t generation, std::string reason) {
  base::MutexLock lock(&mu_);
  // Idle leaves the generation unchanged, so without the phase check a late failure of the same
  // stream would turn kIdle into kFailed.
  if (generation != view_.generation || view_.phase == Phase::kIdle) return;
  view_.phase = Phase::kFailed;
  view_.reason = std::move(reason);
}

void LinkStatus::SetAudio(uint64_t generation, bool on) {
  base::MutexLock lock(&mu_);
  if (generation == view_.generation) view_.audio = on;
}

void LinkStatus::Idle(uint64_t generation) {
  base::MutexLock lock(&mu_);
  if (generation != view_.generation) return;
  view_.phase = Phase::kIdle;
  view_.reason.clear();
}

LinkStatus::View LinkStatus::Get() const {
  base::MutexLock lock(&mu_);
  return view_;
}

}  // namespace corvane::media
