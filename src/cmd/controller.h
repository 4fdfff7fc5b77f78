// The stream controller owns the one running stream and decides when it is replaced: at start
// for a pinned sender, on its 1-second timer once discovery hears a sender, and on each menu
// selection. start and stop run on the main thread; everything else on the controller's task.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/queue.h"
#include "base/signal.h"
#include "cmd/stream.h"
#include "viewer/selection.h"

namespace corvane::cmd {

// A request to run one stream: whom to connect to, with which settings.
struct Selection {
  receive::Sender sender;
  config::Config cfg;
};

struct ControllerOptions {
  std::chrono::milliseconds tick{1000};
  StreamOptions stream;
};

class streamController {
 public:
  // selections: the viewer's queue (read only here); disc may be null (then the timer never
  // finds a sender); manual has an empty Name when no sender is pinned.
  streamController(base::Queue<viewer::Selection>* selections, FrameFn viewer,
                   decode::Decoder* dec, const receive::SenderSource* disc, config::Config cfg,
                   receive::Sender manual, ControllerOptions opts = {});
  ~streamController();
  streamController(const streamController&) = delete;
  streamController& operator=(const streamController&) = delete;

  void start();
  void stop();

  bool hasManual() const { return !manual_.Name.empty(); }
  std::optional<Selection> resolveInitial() const;
  std::optional<receive::Sender> findSender(const std::string& name) const;
  void switchTo(Selection sel);

 private:
  void run();
  void handle(const viewer::Selection& sel);

  base::Queue<viewer::Selection>* const selections_;
  const FrameFn viewer_;
  decode::Decoder* const dec_;
  const receive::SenderSource* const disc_;
  config::Config cfg_;  // used by start (before the task exists), then by the task only
  const receive::Sender manual_;
  const ControllerOptions opts_;

  std::mutex mu_;
  std::shared_ptr<base::Signal> stopCh_;  // guarded by mu_
  // The task and stop never touch this at the same time: stop joins the task before it
  // closes the stream, so each stream is closed exactly once and none starts after stop.
  std::unique_ptr<stream> stream_;
  std::jthread task_;
};

}  // namespace corvane::cmd
