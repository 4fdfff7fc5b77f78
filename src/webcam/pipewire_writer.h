// PipeWireWriter: the webcam as a PipeWire video source node ("corvane-camera", described as
// "Corvane camera", media.class Video/Source, media.role Camera), which call apps, browsers and
// the desktop portal list as a camera without any kernel module. It offers one YUY2 format of
// the size given to Open, produces frames only while a reader is linked and streaming, and
// reports the daemon going away (a PipeWire restart) as a write error that IsGone accepts, so
// the Output publishes the node again once the daemon is back.
//
// Threads: PipeWire's own loop thread, owned here, runs the callbacks; Write runs on the
// webcam thread and touches the stream under the loop's lock. The callbacks only set atomics
// and fill the negotiated format.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/result.h"
#include "webcam/frame_writer.h"

struct pw_thread_loop;
struct pw_context;
struct pw_core;
struct pw_stream;
struct spa_pod;

namespace corvane::webcam {

// The device name that picks this camera (for --output and the configuration's device).
inline constexpr const char* kPipeWireDevice = "pipewire";
inline constexpr const char* kPipeWireNodeName = "corvane-camera";
inline constexpr const char* kPipeWireNodeDescription = "Corvane camera";

class PipeWireWriter : public FrameWriter {
 public:
  // Connects to the daemon and publishes the node; returns once the daemon has it (or refused
  // it). on_reader, called on PipeWire's thread, says whether a reader is streaming now.
  static base::Result<std::unique_ptr<PipeWireWriter>> Open(int64_t width, int64_t height,
                                                            std::function<void(bool)> on_reader);
  ~PipeWireWriter() override;
  PipeWireWriter(const PipeWireWriter&) = delete;
  PipeWireWriter& operator=(const PipeWireWriter&) = delete;

  // Fills the next free buffer and sends it; without a streaming reader, or with every buffer
  // still held by the reader, does nothing.
  base::Status Write(std::span<const uint8_t> yuyv) override;
  // The picture drawn straight into the buffer: converted to YUY2, or for MJPG the sender's
  // JPEG as it came when it has the node's size, else encoded.
  base::Result<bool> Put(Picture& picture) override;
  void Cancel() override;
  base::Status Close() override;

  // The daemon's socket, whose reappearance the Output waits for after it went away.
  static std::string SocketPath();

  // The PipeWire callbacks' way in; not for other callers.
  struct Callbacks;

 private:
  PipeWireWriter(int64_t w, int64_t h, std::function<void(bool)> on_reader);

  const int64_t w_;
  const int64_t h_;
  const std::function<void(bool)> on_reader_;
  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_stream* stream_ = nullptr;
  struct Hooks;
  std::unique_ptr<Hooks> hooks_;
  std::atomic<bool> streaming_{false};
  std::atomic<bool> broken_{false};     // the daemon went away or refused the node
  std::atomic<bool> settled_{false};    // the node was accepted or refused
  std::atomic<bool> cancelled_{false};
  // The format the reader chose: MJPG, else YUY2. Set on PipeWire's thread under the loop's
  // lock, read under it.
  bool mjpg_ = false;
  uint32_t buffer_size_ = 0;            // each buffer's size for that format
  uint64_t sequence_ = 0;               // webcam thread
  void* compressor_ = nullptr;          // libturbojpeg's, webcam thread
  void* decompressor_ = nullptr;        // reads a JPEG's size, webcam thread

  // Under the loop's lock: the next free buffer's memory of at least min bytes, and the buffer,
  // or null when no frame can go now.
  struct Slot;
  bool Dequeue(Slot* slot);
  void Queue(Slot* slot, uint32_t bytes);
  // The picture as a JPEG into out; its size, 0 when it could not be made.
  uint32_t PutJpeg(Picture& picture, std::span<uint8_t> out);
};

}  // namespace corvane::webcam
