// The sender's stream server: serves the packet stream on a TCP port to every client that
// connects, each client on its own thread with its own bounded queue (a client that falls behind
// loses frames instead of stalling the others or growing memory). A producer thread paces the
// frames and audio blocks and offers each to every client; with --fps 0 each client makes its
// own packets as fast as it reads them. The fault modes act per connection.
//
// The main thread owns the Server: it watches listen_fd() and finished_fd(), calls Accept, and
// ends the run with Stop. Client threads and the producer belong to the Server.
#pragma once

#include <chrono>
#include <list>
#include <memory>
#include <string>
#include <thread>

#include "base/fd.h"
#include "base/mutex.h"
#include "base/queue.h"
#include "base/result.h"
#include "base/signal.h"
#include "base/thread_annotations.h"
#include "tools/options.h"
#include "tools/pattern.h"
#include "tools/video_source.h"

namespace corvane::tools {

class Server {
 public:
  // Makes the video and listens; fails when either cannot be done.
  static base::Result<std::unique_ptr<Server>> Create(Options options);
  // Stops like Stop(false) when the run was not stopped yet.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The start line: where it listens (with the port actually bound) and what it sends.
  std::string Describe() const;
  int port() const { return port_; }
  // Readable when a client is waiting to be accepted.
  int listen_fd() const { return listener_.get(); }
  // Readable once the producer has sent every frame it was asked for.
  int finished_fd() const { return finished_.get(); }

  // Starts the producer.
  void Start();
  // Takes one waiting client and starts serving it.
  void Accept();
  // Ends the run. With drain (the planned end) what is queued still goes out, for a while;
  // then every connection is cut and every thread joined.
  void Stop(bool drain);

 private:
  // One packet: its headers of its own, its payload shared with every client.
  struct Item {
    Bytes head;
    std::shared_ptr<const Bytes> payload;
  };
  struct Client {
    base::UniqueFd fd;
    std::string peer;
    base::Queue<Item> queue{64};
    base::Signal done;    // its thread has finished writing
    std::jthread thread;  // last: stopped and joined before the rest goes
  };
  using Clock = std::chrono::steady_clock;

  explicit Server(Options options) : opt_(std::move(options)) {}
  base::Status Listen();
  uint64_t Now() const;
  Item VideoItem(const std::shared_ptr<const Bytes>& jpeg, uint64_t ts) const;
  Item AudioItem(Bytes pcm, uint64_t ts) const;
  void Produce(std::stop_token stop);
  void Serve(std::stop_token stop, Client* c);
  bool Send(Client* c, Item it, int64_t sent);

  const Options opt_;
  const Clock::time_point start_ = Clock::now();
  std::unique_ptr<VideoCycle> video_;
  int audio_frames_ = 0;  // sample frames per 10 ms block
  base::UniqueFd listener_;
  int port_ = 0;
  base::UniqueFd finished_;
  bool stopped_ = false;
  base::Mutex clients_mu_;
  std::list<std::unique_ptr<Client>> clients_ GUARDED_BY(clients_mu_);
  std::jthread producer_;
};

}  // namespace corvane::tools
