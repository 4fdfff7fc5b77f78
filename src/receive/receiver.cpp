#include "receive/receiver.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/log.h"
#include "protocol/packet.h"

namespace corvane::receive {

Receiver::Receiver(Sender s, ReceiverOptions o)
    : cancelFd(eventfd(0, EFD_CLOEXEC)), sender(std::move(s)), opts(o) {}

Receiver::~Receiver() { Close(); }

std::unique_ptr<Receiver> NewReceiver(Sender s, ReceiverOptions opts) {
  return std::make_unique<Receiver>(std::move(s), opts);
}

void Receiver::Start() {
  started.store(true);
  task = std::jthread([this] {
    run();
    done.Close();
  });
}

void Receiver::Close() {
  std::call_once(closeOnce, [this] {
    closeCh.Close();
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(cancelFd.get(), &one, sizeof one);
    // shutdown, not close: close would not wake a recv blocked in the task, and the descriptor
    // stays the task's to close, so its number cannot be reused under us.
    std::lock_guard lock(connMu);
    if (conn >= 0) shutdown(conn, SHUT_RDWR);
  });
  if (started.load()) done.Wait();
}

void Receiver::run() {
  while (!isClosed()) {
    base::Error err = connectAndRead();
    if (isClosed()) return;
    if (OnDisconnect) OnDisconnect(err);
    base::Logf("receive: disconnected from %s: %s (reconnecting)", sender.String().c_str(),
               err.text().c_str());
    if (closeCh.WaitFor(opts.retryDelay)) return;
  }
}

base::Error Receiver::connectAndRead() {
  base::Result<base::UniqueFd> dialed =
      DialTCP(sender.Address, sender.Port, opts.dialLimit, cancelFd.get());
  if (!dialed.ok()) return dialed.error();
  base::UniqueFd fd = std::move(dialed.value());
  SetKeepAlive(fd.get(), opts.keepAlive);
  base::Logf("receive: connected to %s", sender.String().c_str());
  {
    // Tested under the lock: Close gives the signal before it takes the lock, so either it
    // sees this connection or this sees the signal.
    std::lock_guard lock(connMu);
    if (isClosed()) return base::Error("receive: closed");
    conn = fd.get();
  }
  base::Error err("");
  for (;;) {
    base::Result<protocol::Packet> p = protocol::ReadPacket(fd.get());
    if (!p.ok()) {
      err = p.error();
      break;
    }
    if (p->image) {
      emitVideo(*p);
    } else if (p->wave) {
      emitAudio(*p);
    }
  }
  {
    std::lock_guard lock(connMu);
    if (conn == fd.get()) conn = -1;
  }
  return err;  // fd closes here, outside the lock
}

void Receiver::emitVideo(protocol::Packet& p) {
  Video.Offer(VideoFrame{std::move(p.payload), p.header.Timestamp, *p.image});
}

void Receiver::emitAudio(protocol::Packet& p) {
  const protocol::WaveHeader& w = *p.wave;
  Audio.Offer(AudioFrame{std::move(p.payload), w.Format, w.SampleRate, w.Speakers, w.Frames,
                         p.header.Timestamp});
}

}  // namespace corvane::receive
