// Receiver: the viewer's side of one sender's stream. Its task dials the sender, reads packets
// and offers them as frames on Video and Audio (dropping the newest when a queue is full), and
// after any failure reports it, waits 2 seconds and dials again, until Close. A peer that holds
// the read without sending a stream is dropped: a connection that brings no packet within
// first_packet_limit, and a packet that does not complete within packet_limit of its first
// byte. A far end whose first bytes are no packet header (an SSH or web server at the announced
// port) is not a sender: it is dropped with one line saying what it sent, and dialled again after
// a backoff that doubles up to not_a_sender_backoff_max instead of every 2 seconds. The stream
// pipeline owns the receiver and consumes the queues on its own task; the disconnect callback
// runs on the receiver task. The task stops through its stop token: a stop callback wakes a dial
// in progress, a blocked read and the wait between attempts.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/fd.h"
#include "base/mutex.h"
#include "base/queue.h"
#include "base/repeat_log.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "media/received.h"
#include "media/sender.h"
#include "media/statistics.h"
#include "protocol/packet.h"
#include "receive/dial.h"
#include "receive/remembered.h"

namespace corvane::receive {

// Timings; the defaults are the product's, tests shorten them.
struct ReceiverOptions {
  std::chrono::milliseconds retry_delay{2000};
  std::chrono::milliseconds dial_limit{5000};
  // A sender writes its first packet as soon as it has a frame; a far end that writes nothing
  // for this long (a server waiting for a request, a process that accepts and hangs) is no
  // stream. After the first packet a sender may go quiet for as long as it likes.
  std::chrono::milliseconds first_packet_limit{5000};
  // From a packet's first byte to its last. The largest honest frame, a busy 4K picture at the
  // highest JPEG quality, is about 8 MB; a poor 2.4 GHz Wi-Fi link still moves 2 MB/s, so it
  // takes 4 s there. A header that promises a gigabyte and then trickles is dropped at this.
  std::chrono::milliseconds packet_limit{5000};
  // The wait before dialling again a far end that is not a sender: doubled after each such
  // drop in a row, up to the maximum; a packet read resets it.
  std::chrono::milliseconds not_a_sender_backoff{5000};
  std::chrono::milliseconds not_a_sender_backoff_max{80000};
  KeepAlive keep_alive;
  // Where the packets read and the frames a full queue refused are counted; may be null.
  media::Statistics* stats = nullptr;
  // Where a sender heard by discovery (or remembered before) is remembered at the first
  // packet of each connection; may be null. A --connect address is not remembered: it has no
  // name of its own.
  SenderMemory* memory = nullptr;
  // What video() and audio() may hold together, in payload bytes: far above what 4 video frames
  // and 16 audio blocks of any real stream take, far below the 20 GiB that 20 packets at the
  // size limit would. A frame past it is dropped like one offered to a full queue.
  size_t max_queued_bytes = size_t{256} << 20;
};

// The wait after the strikes-th drop in a row of a far end that is not a sender (strikes >= 1).
std::chrono::milliseconds NotASenderBackoff(int strikes, const ReceiverOptions& opts);

// What a far end's first bytes look like when they are no packet header: "an SSH server",
// "a web server", or empty when they are nothing known.
std::string LooksLike(std::string_view first_bytes);

class Receiver {
 public:
  explicit Receiver(media::Sender sender, ReceiverOptions opts = {});
  ~Receiver();  // Close()
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // fn is called on the receiver task with the error that ended each attempt, never after
  // Close. Set before Start. It must not call Close (Close waits for the task that runs it).
  void SetOnDisconnect(std::function<void(const base::Error&)> fn) {
    on_disconnect_ = std::move(fn);
  }

  // Starts the receiver task. Called once.
  void Start();
  // Stops the task and returns when it has ended: a blocked read or a dial ends at once.
  // Idempotent and safe from any thread; every call waits.
  void Close();

  // The frames read, for one consumer. Video holds 4 and audio 16, and both together at most
  // max_queued_bytes of payload; a frame that finds its queue full or would pass that budget is
  // dropped (the newest is lost). Both are closed only by their consumer's owner, never by the
  // receiver.
  base::Queue<media::VideoFrame>& video() { return video_; }
  base::Queue<media::AudioFrame>& audio() { return audio_; }
  // Payload bytes queued on video() and audio() together now.
  size_t queued_bytes() const { return queued_.Used(); }

 private:
  void Run(std::stop_token stop);
  base::Error ConnectAndRead(const std::stop_token& stop);
  // Waits for a new connection's first bytes and gives them without taking them off the socket.
  base::Result<std::string> FirstBytes(int fd);
  // Remembers the sender, at the first packet of a connection.
  void Remember();
  // The line and the wait for a drop of a far end that sent `first` instead of a stream.
  std::chrono::milliseconds DroppedNotASender(const std::string& first);
  void EmitVideo(protocol::Packet& p);
  void EmitAudio(protocol::Packet& p);
  // Stops the task: a dial gives up (cancel_fd_), a blocked read ends (conn_ is shut down).
  void Wake();

  base::ByteBudget queued_;  // before the queues, which release into it
  base::Queue<media::VideoFrame> video_{4, &queued_,
                                        [](const media::VideoFrame& f) { return f.jpeg.size(); }};
  base::Queue<media::AudioFrame> audio_{16, &queued_,
                                        [](const media::AudioFrame& f) { return f.pcm.size(); }};
  std::function<void(const base::Error&)> on_disconnect_;
  // A sender that is down fails the same way at every redial: the line once, then folded.
  base::RepeatLog disconnect_log_;
  // Written by the stop callback so that a dial in progress gives up at once.
  base::UniqueFd cancel_fd_;
  base::Mutex conn_mu_;
  // The socket being read, owned by ConnectAndRead; -1 between connections.
  int conn_ GUARDED_BY(conn_mu_) = -1;
  base::Mutex retry_mu_;  // only for the wait between attempts
  base::CondVar retry_cv_;
  base::Mutex join_mu_;  // serialises the joins of concurrent Close calls
  bool closed_ GUARDED_BY(join_mu_) = false;
  const media::Sender sender_;
  const ReceiverOptions opts_;
  // The receiver task's own: drops in a row of a far end that is not a sender, and what it
  // sent at the last of them, so that each new look is named once.
  int not_a_sender_strikes_ = 0;
  std::string last_look_;
  std::chrono::milliseconds next_wait_{0};
  std::jthread task_;  // last: joined before the fields it uses go away
};

}  // namespace corvane::receive
