// A stream: one live connection to one sender under one set of settings. It owns a receiver,
// an audio sink and, once the first frame is decoded in a webcam mode, a webcam writer. Its
// consumer task decodes each video frame with the shared decoder and hands it to the window
// and the webcam, plays audio while audio is on, and logs statistics every 5 seconds.
// start/setAudio/close are called by the controller's task (or the main thread); close must
// not be called from the consumer task.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "audio/sink.h"
#include "base/signal.h"
#include "config/config.h"
#include "decode/decoder.h"
#include "receive/receiver.h"
#include "receive/sender.h"

namespace corvane::cmd {

// Where decoded frames are shown: the viewer's SetFrame. Called on the consumer task; it
// copies what it keeps before returning. May be empty, then frames are not shown.
using FrameFn = std::function<void(const decode::Frame*)>;

struct StreamOptions {
  std::chrono::milliseconds statsPeriod{5000};
};

class stream {
 public:
  stream(receive::Sender sender, config::Config cfg, decode::Decoder* dec, FrameFn viewer,
         StreamOptions opts = {});
  ~stream();
  stream(const stream&) = delete;
  stream& operator=(const stream&) = delete;

  void start();
  void setAudio(bool on);
  void close();

  const receive::Sender& sender() const { return sender_; }
  const config::Config& cfg() const { return cfg_; }

 private:
  void consume(receive::Receiver* r, base::Signal* stopCh);

  const receive::Sender sender_;
  config::Config cfg_;  // Mode and Device fixed; Audio changes under mu_
  decode::Decoder* const dec_;
  const FrameFn viewer_;
  const StreamOptions opts_;
  std::unique_ptr<audio::Sink> audio_;
  std::atomic<bool> audioOn_;  // the consumer's view of cfg_.Audio

  std::mutex mu_;
  std::shared_ptr<base::Signal> stopCh_;  // guarded by mu_
  std::shared_ptr<base::Signal> done_;    // guarded by mu_
  std::unique_ptr<receive::Receiver> receiver_;
  std::jthread consumer_;
};

std::unique_ptr<stream> newStream(receive::Sender sender, config::Config cfg,
                                  decode::Decoder* dec, FrameFn viewer, StreamOptions opts = {});

}  // namespace corvane::cmd
