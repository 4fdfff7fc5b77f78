// A stream: one live connection to one sender under one set of settings. It owns a receiver,
// an audio sink and, once the first frame is decoded in a webcam mode, a webcam sink. Its
// consumer task (Stream::Consume) decodes each video frame with the shared decoder and hands it
// to the display and the webcam, plays audio while audio is on, and logs statistics every 5
// seconds. Start/SetAudio/Close are called by the controller's task (or the main thread); Close
// must not be called from the consumer task. The consumer stops through its stop token.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "config/config.h"
#include "decode/decoder.h"
#include "media/audio_sink.h"
#include "media/frame_sink.h"
#include "media/sender.h"
#include "media/statistics.h"
#include "receive/receiver.h"

namespace corvane::pipeline {

// The outputs streams feed, wired in by the entry point. The pipeline knows them only through
// these contracts.
struct Outputs {
  // The window: borrowed, outlives every stream. May be null, then frames are not shown.
  media::FrameSink* display = nullptr;
  // Makes the webcam output for a device path, at a stream's first frame in a webcam mode.
  // May be empty, then no webcam is fed.
  std::function<std::unique_ptr<media::FrameSink>(const std::string& device)> make_webcam;
  // Called as each stream starts: whether its mode uses the webcam, its device and its
  // sender's name. The webcam, which outlives streams, follows it (opens, stays, names the
  // sender it waits for, or closes). May be empty.
  std::function<void(bool on, const std::string& device, const std::string& sender_name)>
      use_webcam;
  // Makes the audio output of one stream, once per stream, for the sender's name. May be empty,
  // then audio is dropped. Every block goes to it; it drops what its outputs do not play.
  std::function<std::unique_ptr<media::AudioSink>(const std::string& sender_name)> make_audio;
  // Switches the virtual microphone, which outlives streams, on or off. May be empty.
  std::function<void(bool on)> use_microphone;
};

struct StreamOptions {
  std::chrono::milliseconds stats_period{5000};
  // Where the stream and its receiver count what happens to each frame; borrowed, may be null.
  media::Statistics* stats = nullptr;
};

class Stream {
 public:
  // dec and the outputs' display are borrowed and must outlive the stream.
  Stream(media::Sender sender, config::Config cfg, decode::Decoder* dec, const Outputs& outputs,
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
  decode::Decoder* const dec_;
  const Outputs outputs_;
  const StreamOptions opts_;
  std::unique_ptr<media::AudioSink> audio_;  // null when outputs_ makes none

  // Serialises SetAudio's changes of cfg_.audio and of the sink's playback state.
  base::Mutex mu_;
  std::unique_ptr<receive::Receiver> receiver_;
  std::jthread consumer_;  // last: joined before the fields it uses go away
};

}  // namespace corvane::pipeline
