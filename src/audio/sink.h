// The audio sink of one stream: converts each received audio block to signed 16-bit
// little-endian and plays it through the desktop's sound output at 48000 Hz stereo. The stream
// owns its Sink; its consumer task calls SetEnabled, WriteFrame and Close, and the controller's
// task calls SetEnabled. One lock serialises them; WriteFrame holds it until the player has
// taken the block, so a SetEnabled waits behind the block being handed over.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "audio/output.h"
#include "audio/pipe.h"
#include "base/result.h"
#include "media/audio_sink.h"
#include "media/received.h"

namespace corvane::audio {

// A new Sink is empty, with playback off. The output is opened only by the first block written
// while playback is on.
class Sink : public media::AudioSink {
 public:
  Sink() = default;
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  ~Sink() override;

  // Turns playback on or off; a player that exists is resumed or paused, never rebuilt.
  void SetEnabled(bool on) override;
  bool Enabled() const;

  // Plays one block. Returns no error when the block was played or dropped (playback off, a
  // sample rate or channel count that is not positive, a player that stopped taking data);
  // returns the output's error when no output can be opened, and "unexpected EOF" for an
  // unknown sample format. Waits for the player at most the block's playing time plus one
  // second, and for the sound server to open or close a device at most kOpenLimit or kCloseLimit.
  base::Status WriteFrame(const media::AudioFrame& frame) override;

  // Closes the pipe and the player's device and forgets the output. Always succeeds; later
  // calls do nothing, and blocks written afterwards are dropped.
  base::Status Close() override;

 private:
  base::Status Init();
  base::Status RebuildLocked(int64_t rate, int64_t channels);

  Context* ctx_ = nullptr;              // guarded by mu_
  std::shared_ptr<Pipe> reader_;        // guarded by mu_; the player's end of the pipe
  std::shared_ptr<Pipe> writer_;        // guarded by mu_; WriteFrame's end of the same pipe
  std::unique_ptr<Player> player_;      // guarded by mu_
  int64_t rate_ = 0;                    // guarded by mu_
  int64_t channels_ = 0;                // guarded by mu_
  std::atomic<bool> enabled_{false};    // written under mu_; read without it by Enabled
  std::optional<base::Error> init_err_;  // guarded by mu_
  bool once_ = false;                   // guarded by mu_; init's work has run
  bool closed_ = false;                 // guarded by mu_
  mutable std::mutex mu_;
};

// Samples converted to signed 16-bit little-endian. For format 2 they are the frame's own bytes,
// borrowed, so the frame must outlive the result; every other format has a new buffer.
struct S16LE {
  std::vector<uint8_t> converted;
  std::span<const uint8_t> borrowed;
  bool is_borrowed = false;

  std::span<const uint8_t> bytes() const {
    return is_borrowed ? borrowed : std::span<const uint8_t>(converted);
  }
};

// Converts the block's samples by its Format code (1 unsigned 8-bit, 2 signed 16-bit, 3 signed
// 32-bit, 4 float 32-bit, all little-endian); any other code gives "unexpected EOF". Trailing
// bytes that do not make a whole 32-bit sample are dropped.
base::Result<S16LE> ToS16LE(const media::AudioFrame& frame);

}  // namespace corvane::audio
