// Receiver: the viewer's side of one sender's stream. Its task dials the sender, reads packets
// and offers them as frames on Video and Audio (dropping the newest when a queue is full), and
// after any failure reports it, waits 2 seconds and dials again, until Close. The stream
// pipeline owns the receiver and consumes the queues on its own task; OnDisconnect runs on the
// receiver task.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/fd.h"
#include "base/queue.h"
#include "base/result.h"
#include "base/signal.h"
#include "receive/dial.h"
#include "receive/frames.h"
#include "receive/sender.h"

namespace corvane::receive {

// Timings; the defaults are the product's, tests shorten them.
struct ReceiverOptions {
  std::chrono::milliseconds retryDelay{2000};
  std::chrono::milliseconds dialLimit{5000};
  KeepAlive keepAlive;
};

class Receiver {
 public:
  explicit Receiver(Sender s, ReceiverOptions opts = {});
  ~Receiver();  // Close()
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Called on the receiver task with the error that ended each attempt, never after Close.
  // Set before Start. It must not call Close (Close waits for the task that runs it).
  std::function<void(const base::Error&)> OnDisconnect;

  // Starts the receiver task. Called once.
  void Start();
  // Stops the task and returns when it has ended: a blocked read or a dial ends at once.
  // Idempotent and safe from any thread; every call waits.
  void Close();

  base::Queue<VideoFrame> Video{4};
  base::Queue<AudioFrame> Audio{16};

 private:
  void run();
  base::Error connectAndRead();
  void emitVideo(protocol::Packet& p);
  void emitAudio(protocol::Packet& p);
  bool isClosed() const { return closeCh.IsClosed(); }

  base::Signal closeCh;
  std::once_flag closeOnce;
  // Woken by Close so that a dial in progress gives up at once.
  base::UniqueFd cancelFd;
  std::atomic<bool> started{false};
  base::Signal done;  // closed by the task as it ends; Close waits on it
  std::mutex connMu;
  int conn = -1;  // guarded by connMu; the socket being read, owned by connectAndRead
  const Sender sender;
  const ReceiverOptions opts;
  std::jthread task;  // last: joined before the fields it uses go away
};

std::unique_ptr<Receiver> NewReceiver(Sender s, ReceiverOptions opts = {});

}  // namespace corvane::receive
