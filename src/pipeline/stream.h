// A stream: one live connection to one sender under one set of settings. It owns a receiver and
// holds one session on each of the program's long-lived sinks. Its consumer task
// (Stream::Consume) opens the sessions, hands each video frame to the run's decode pool and
// pushes each picture it gives back to every frame sink that wants it, pushes audio blocks to
// the audio sinks, logs statistics every 5 seconds, and closes the sessions as it ends.
// Start/SetAudio/Close are called by the controller's task (or the main thread); Close must not
// be called from the consumer task. The consumer stops through its stop token.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "config/config.h"
#include "decode/pool.h"
#include "media/audio_sink.h"
#include "media/av_sync.h"
#include "media/frame_sink.h"
#include "media/link_status.h"
#include "media/sender.h"
#include "media/statistics.h"
#include "receive/receiver.h"
#include "receive/remembered.h"

namespace corvane::pipeline {

// The long-lived sinks the streams feed, wired in by the entry point and borrowed: each outlives
// every stream. A stream opens one session on each sink as it starts and closes it as it ends.
struct Outputs {
  std::vector<media::FrameSink*> frames;  // the window, the webcam, ...
  std::vector<media::AudioSink*> audio;   // the speakers and the microphone, ...
  // Switches the virtual microphone, which outlives streams and is switched whether a stream
  // runs or not. May be empty.
  std::function<void(bool on)> use_microphone;
};

struct StreamOptions {
  std::chrono::milliseconds stats_period{5000};
  // Where the stream and its receiver count what happens to each frame; borrowed, may be null.
  media::Statistics* stats = nullptr;
  // Where the stream tells how its connection goes (for the window); borrowed, may be null.
  media::LinkStatus* link = nullptr;
  // Where a sender streamed from is remembered across runs; borrowed, may be null.
  receive::SenderMemory* memory = nullptr;
  // How pictures for the window meet the sound; borrowed, may be null: then they are never held.
  const media::AvSync* av_sync = nullptr;
};

class Stream {
 public:
  // dec and the outputs' sinks are borrowed and must outlive the stream.
  Stream(media::Sender sender, config::Config cfg, decode::DecodePool* dec, const Outputs& outputs,
         StreamOptions opts = {});
  ~Stream();  // Close()
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  void Start();
  void SetAudio(bool on) EXCLUDES(mu_);
  void Close();

  const media::Sender& sender() const { return sender_; }
  const config::Config& config() const { return cfg_; }

 private:
  void Consume(receive::Receiver* r, const std::stop_token& stop);

  const media::Sender sender_;
  config::Config cfg_;  // mode and device fixed; audio changes under mu_
  decode::DecodePool* const dec_;
  const Outputs outputs_;
  const StreamOptions opts_;

  // Serialises SetAudio's changes of cfg_.audio with the audio sessions' Open and Close.
  base::Mutex mu_;
  bool audio_open_ GUARDED_BY(mu_) = false;  // the audio sessions are open: SetAudio reaches them
  uint64_t link_generation_ = 0;             // this stream's, in opts_.link
  std::unique_ptr<receive::Receiver> receiver_;
  std::jthread consumer_;  // last: joined before the fields it uses go away
};

}  // namespace corvane::pipeline
