// FrameSink: a long-lived consumer of decoded pictures (the window, the webcam, a recorder). The
// pipeline knows the sinks only through this contract, and no sink has to come before or after
// another: each keeps a reference to the frame's pooled pixels for as long as it needs them and
// never writes them.
//
// A session per stream: Open as the stream starts (before its first Push), Push for each
// decoded frame, Close as the stream ends. All three come from the stream's consumer task; one
// stream at a time holds a session. A sink whose Open fails is closed again at once and gets no
// Push for that stream; the other sinks go on. Push must not wait for slow work (a device, a
// file, the screen): it hands the frame over, for instance through a media::LatestSlot, and
// returns.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/queue.h"
#include "base/result.h"
#include "media/frame.h"
#include "media/received.h"
#include "media/session.h"

namespace corvane::media {

// What a sink's session needs of the decoded pictures, so that the decoder does no more than the
// sinks use. Asked for each frame, from the consumer task, while the session is open.
struct FrameNeed {
  bool wanted = true;  // false: this session takes no pictures (the webcam in display mode)
  PixelOrder order = PixelOrder::kBgra;  // the byte order it takes without converting
  // The largest size it shows the picture at; 0 x 0: the frame's full size. A decoder may decode
  // at a smaller scale that still covers it.
  int64_t width = 0;
  int64_t height = 0;
  // When the sink next takes a picture (the window: at its next refresh). A frame decoded long
  // before then would only be replaced by a newer one first, so the decoder may hold a frame
  // back until shortly before; the unset time (epoch) asks for every frame at once.
  std::chrono::steady_clock::time_point take_at{};
  // true: it takes YUV planes (Frame::yuv) as well as `order`, and gets them when every sink
  // that wants pixels does, so nothing goes through RGB.
  bool yuv = false;
  // Its pictures are watched beside the speakers' sound (the window): while sound plays, a
  // stream holds them back by the sound's latency (AvSync) before it pushes them.
  bool with_sound = false;
  // true: it takes every received frame as it is, through PushReceived, before any decoding and
  // also when a newer frame replaces it before the decode (a recorder). Independent of wanted,
  // which is about decoded pictures.
  bool received = false;
};

class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual base::Status Open(const Session& session) = 0;
  virtual void Push(const Frame& frame) = 0;
  virtual void Close() = 0;
  virtual FrameNeed Need() const { return {}; }
  // A frame as it was received, for a sink whose need says received; called from the consumer
  // task while the session is open, in the order of arrival. It keeps what it needs before
  // returning (the bytes move on to the decoder).
  virtual void PushReceived(const VideoFrame& /*frame*/) {}
  // For a sink whose Need names a take_at: a queue that gets an item (the next take_at) each
  // time the sink has taken a picture, so that a frame held back for it is looked at again at
  // once rather than when the next one comes. Full, the item is dropped: one is enough. Null for
  // a sink that names no take_at. Lives as long as the sink.
  virtual base::Queue<std::chrono::steady_clock::time_point>* Takes() { return nullptr; }
};

}  // namespace corvane::media
