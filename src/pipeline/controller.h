// The stream controller owns the one running stream and decides when it is replaced: at start
// for a pinned sender, on its 1-second timer once discovery hears a sender, and on each menu
// selection. Start and Stop run on the main thread; everything else on the controller's task.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "base/queue.h"
#include "config/config.h"
#include "decode/pool.h"
#include "media/selection.h"
#include "media/sender.h"
#include "pipeline/stream.h"

namespace corvane::pipeline {

// A request to run one stream: whom to connect to, with which settings.
struct StreamRequest {
  media::Sender sender;
  config::Config config;
};

struct ControllerOptions {
  std::chrono::milliseconds tick{1000};
  StreamOptions stream;
  // Auto-connect's last resort where multicast does not pass: when no sender has been heard for
  // `fallback_after` since Start, the sender this gives (the one streamed from most recently,
  // to be dialled at its last address) is streamed from. A sender that announces itself later
  // under another name replaces it. May be empty.
  std::function<std::optional<media::Sender>()> fallback{};
  std::chrono::milliseconds fallback_after{3000};
};

class StreamController {
 public:
  // selections: the menu's queue (read only here); disc may be null (then the timer never
  // finds a sender); manual has an empty name when no sender is pinned. selections, dec, disc
  // and the outputs' display are borrowed and must outlive the controller.
  StreamController(base::Queue<media::Selection>* selections, const Outputs& outputs,
                   decode::DecodePool* dec, const media::SenderSource* disc, config::Config cfg,
                   media::Sender manual, ControllerOptions opts = {});
  ~StreamController();  // Stop()
  StreamController(const StreamController&) = delete;
  StreamController& operator=(const StreamController&) = delete;

  void Start();
  void Stop();

  bool HasManual() const { return !manual_.name.empty(); }
  std::optional<StreamRequest> ResolveInitial() const;
  // The sender a menu choice names: one heard at that address and port, else the most recent
  // of that name, else the running stream's or the pinned one (a --connect address is never
  // announced) when the name is theirs.
  std::optional<media::Sender> FindSender(const std::string& name, const std::string& address = "",
                                          int64_t port = 0) const;
  void SwitchTo(StreamRequest request);

 private:
  void Run(const std::stop_token& stop);
  void Handle(const media::Selection& sel);

  base::Queue<media::Selection>* const selections_;
  const Outputs outputs_;
  decode::DecodePool* const dec_;
  const media::SenderSource* const disc_;
  config::Config cfg_;  // used by Start (before the task exists), then by the task only
  const media::Sender manual_;
  const ControllerOptions opts_;

  // The task and Stop never touch this at the same time: Stop joins the task before it
  // closes the stream, so each stream is closed exactly once and none starts after Stop.
  std::unique_ptr<Stream> stream_;
  bool from_fallback_ = false;  // stream_ was dialled from memory, not heard announcing
  std::chrono::steady_clock::time_point started_{};
  std::jthread task_;  // last: joined before the fields it uses go away
};

}  // namespace corvane::pipeline
