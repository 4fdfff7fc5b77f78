/*
 * Sends one paced stream to many clients. The main thread creates, starts, feeds and finally stops
 * the server; the producer thread works out when each frame or block is due and offers it to the
 * clients' queues, and each client's thread writes what it takes from its own queue. With --fps 0
 * the producer returns at once and the client threads build their packets themselves. The client
 * list is shared under clients_mu_, and a client thread closes its done signal when it is through,
 * so that Accept or Stop can dispose of it.
 */
#include "tools/server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

#include "base/log.h"
#include "protocol/packet.h"
#include "tools/stop_wait.h"
#include "tools/tone.h"

namespace corvane::tools {

using namespace std::chrono_literals;

// Listening comes last, so no client can connect before the video and the eventfd are ready. On an
// early return the destructor finds no threads to join.
base::Result<std::unique_ptr<Server>> Server::Create(Options options) {
  std::unique_ptr<Server> s(new Server(std::move(options)));
  if (s->opt_.video) {
    base::Result<std::unique_ptr<VideoCycle>> video = MakeVideoCycle(s->opt_);
    if (!video.ok()) return video.error();
    s->video_ = std::move(*video);
  }
  // 48000 Hz gives 480 sample frames and 11025 gives 110; the max keeps a rate below 100 from
  // giving 0.
  s->audio_frames_ = std::max(s->opt_.audio_rate / 100, 1);
  s->finished_.Reset(eventfd(0, EFD_CLOEXEC));
  if (!s->finished_.valid()) return base::Error::Sys(errno, "eventfd");
  if (base::Status st = s->Listen(); !st.ok()) return st.error();
  return s;
}

Server::~Server() { Stop(false); }

base::Status Server::Listen() {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string port = std::to_string(opt_.port);
  if (int rc = getaddrinfo(opt_.listen.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return base::Error("listen " + opt_.listen + ": " + gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> own(res, freeaddrinfo);
  listener_.Reset(socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener_.valid()) return base::Error::Sys(errno, "socket");
  int on = 1;
  setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(listener_.get(), res->ai_addr, res->ai_addrlen) != 0) {
    return base::Error::Sys(errno, "listen " + opt_.listen + ":" + port);
  }
  if (::listen(listener_.get(), 64) != 0) return base::Error::Sys(errno, "listen");
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Port 0 makes the kernel choose, so the real port is read back from the socket for the start
  // line and the announcements.
  getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  port_ = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                         : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return base::Ok();
}

std::string Server::Describe() const {
  std::string host =
      opt_.listen.find(':') != std::string::npos ? "[" + opt_.listen + "]" : opt_.listen;
  std::string s = "corvane-send: listening on " + host + ":" + std::to_string(port_) + "; ";
  char buf[160];
  const bool bad_jpeg = opt_.fault == Fault::kBadJpeg;
  if (!opt_.video) {
    s += "video off";
  } else {
    std::string what = bad_jpeg ? "garbage payloads"
                       : !opt_.jpeg_dir.empty()
                           ? std::to_string(video_->size()) + " files of " + opt_.jpeg_dir
                       : opt_.solid ? "solid colour"
                                    : "test pattern";
    std::snprintf(buf, sizeof buf, "video %dx%d ", opt_.width, opt_.height);
    s += (opt_.jpeg_dir.empty() ? std::string(buf) : "video ") + what;
    if (opt_.fps == 0) {
      s += ", unpaced";
    } else {
      std::snprintf(buf, sizeof buf, ", %g fps", opt_.fps);
      s += buf;
    }
    if (opt_.jpeg_dir.empty() && !bad_jpeg) {
      std::snprintf(buf, sizeof buf, ", quality %d, %d", opt_.quality, opt_.subsamp);
      s += buf;
    }
  }
  if (opt_.audio_format == 0) {
    s += "; audio off";
  } else {
    std::snprintf(buf, sizeof buf, "; audio format %d, %d Hz, %d channels, %g Hz tone",
                  opt_.audio_format, opt_.audio_rate, opt_.audio_channels, opt_.tone);
    s += buf;
  }
  if (opt_.fault != Fault::kNone) s += "; fault " + std::string(FaultName(opt_.fault));
  if (opt_.stall_after >= 0) s += "; stall after " + std::to_string(opt_.stall_after) + " packets";
  if (opt_.announce) {
    s += "; announcing " + (opt_.announce_body ? std::string("a raw body") : *opt_.announce) +
         " every " + base::FormatDuration(opt_.announce_interval) + " from " + opt_.announce_if;
  }
  return s;
}

// Microseconds since the Server was constructed. Audio and video are stamped from this one steady
// clock, so their times compare directly.
uint64_t Server::Now() const {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start_).count());
}

Server::Item Server::VideoItem(const std::shared_ptr<const Bytes>& jpeg, uint64_t ts) const {
  protocol::ImageHeader img;
  for (int i = 0; i < 4; ++i) img.color_matrix[i * 5] = 1.0f;  // identity
  img.color_range_max = {1.0f, 1.0f, 1.0f};
  Item it;
  protocol::AppendVideoHeader(&it.head, ts, static_cast<int32_t>(jpeg->size()), img);
  it.payload = jpeg;
  return it;
}

Server::Item Server::AudioItem(Bytes pcm, uint64_t ts) const {
  Item it;
  protocol::AppendAudioHeader(
      &it.head, ts, static_cast<int32_t>(pcm.size()),
      protocol::WaveHeader{opt_.audio_format, opt_.audio_rate, opt_.audio_channels, audio_frames_});
  it.payload = std::make_shared<const Bytes>(std::move(pcm));
  return it;
}

void Server::Start() {
  producer_ = std::jthread([this](std::stop_token stop) { Produce(stop); });
}

// Paces frames and audio blocks and offers each to every client; a full client queue drops it.
void Server::Produce(std::stop_token stop) {
  if (opt_.video && opt_.fps == 0) return;  // unpaced: each client makes its own packets
  const bool have_video = opt_.video;
  const bool have_audio = opt_.audio_format != 0;
  if (!have_video && !have_audio) return;
  Tone tone(opt_.audio_format, opt_.audio_rate, opt_.audio_channels, opt_.tone, opt_.level);
  const auto video_period = have_video ? std::chrono::duration<double>(1.0 / opt_.fps) : 1s;
  // Taken from the real block length: at 11025 Hz a block of 110 lasts 9.98 ms, and pacing it at
  // 10 ms would fall slowly behind the sample rate.
  const auto audio_period = std::chrono::duration<double>(double(audio_frames_) / opt_.audio_rate);
  uint64_t nv = 0, na = 0;
  // Due times are counted from start_ and not from the previous packet, so late wake-ups do not
  // add up: at 30 fps frame 90 is due 3 s after start_.
  auto at = [&](uint64_t n, auto period) {
    return start_ + std::chrono::duration_cast<Clock::duration>(period * double(n));
  };
  auto offer = [&](const Item& it) {
    base::MutexLock lock(&clients_mu_);
    for (auto& c : clients_) c->queue.Offer(it);
  };
  for (;;) {
    Clock::time_point due = Clock::time_point::max();
    if (have_video) due = at(nv, video_period);
    if (have_audio) due = std::min(due, at(na, audio_period));
    // A stop leaves by return and so does not mark finished_, which is kept for a run that ends by
    // itself.
    if (StopRequestedBefore(stop, due)) return;
    const Clock::time_point t = Clock::now();
    if (have_video && at(nv, video_period) <= t) {
      base::Result<std::shared_ptr<const Bytes>> jpeg = video_->Get(nv);
      if (!jpeg.ok()) {
        base::Logf("corvane-send: %s", jpeg.error().text().c_str());
        break;
      }
      offer(VideoItem(*jpeg, Now()));
      ++nv;
    }
    if (have_audio && at(na, audio_period) <= t) {
      offer(AudioItem(tone.Next(audio_frames_), Now()));
      ++na;
    }
    // With video on, just video frames count towards the limit: --frames 90 ends once frames 0 to
    // 89 are offered, however many audio blocks went along.
    if (opt_.frames >= 0 && (have_video ? nv : na) >= static_cast<uint64_t>(opt_.frames)) break;
  }
  // An eventfd takes an 8-byte value; adding 1 makes it readable, which wakes main's poll. A
  // picture that cannot be had ends the run here as well.
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(finished_.get(), &one, sizeof one);
}

// True means the whole packet went out. False covers a failed write and a packet cut on purpose;
// Serve tells them apart from the fault and sent.
bool Server::Send(Client* c, Item it, int64_t sent) {
  const bool first = sent == 0;
  if (first && opt_.fault == Fault::kBadTag) std::memcpy(it.head.data(), "ABCD", 4);
  if (first && opt_.fault == Fault::kNegativeSize) std::memset(it.head.data() + 12, 0xff, 4);
  // Without --stall-after the value is -1 and the max picks packet 0; with --stall-after 3 three
  // packets go out whole and the fourth is cut.
  const bool cut =
      (first && opt_.fault == Fault::kCloseMidPacket) ||
      (opt_.fault == Fault::kStallMidPacket && sent == std::max<int64_t>(0, opt_.stall_after));
  // The headers go out whole; a cut halves the payload, so 1000 bytes become 500.
  size_t total = it.head.size() + (cut ? it.payload->size() / 2 : it.payload->size());
  size_t off = 0;
  while (off < total) {
    iovec iov[2];
    int n = 0;
    // A write may take part of what it is given, so each round resumes at off. With 100 header
    // bytes and 500 of payload, a first write of 250 leaves 350 bytes, from payload byte 150 on.
    if (off < it.head.size()) {
      iov[n++] = {it.head.data() + off, it.head.size() - off};
      iov[n++] = {const_cast<uint8_t*>(it.payload->data()), total - it.head.size()};
    } else {
      iov[n++] = {const_cast<uint8_t*>(it.payload->data()) + (off - it.head.size()), total - off};
    }
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = static_cast<size_t>(n);
    ssize_t w = sendmsg(c->fd.get(), &m, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    off += static_cast<size_t>(w);
  }
  return !cut;
}

// One client: takes packets from its queue (or, unpaced, makes them itself) and writes them.
void Server::Serve(std::stop_token stop, Client* c) {
  // A stop cuts the connection, which also ends a blocked write, and ends the queue's wait.
  std::stop_callback cut(stop, [c] {
    // This runs on the thread that requests the stop. shutdown keeps the descriptor number valid
    // while Serve still uses it, which close would not.
    shutdown(c->fd.get(), SHUT_RDWR);
    c->queue.Close();
  });
  if (opt_.fault == Fault::kSshBanner) {
    // What an SSH server says first; then it waits for the client's own banner, which never
    // comes. The read ends when the client closes, or when the stop shuts the socket.
    static constexpr char kBanner[] = "SSH-2.0-x\r\n";
    if (send(c->fd.get(), kBanner, sizeof kBanner - 1, MSG_NOSIGNAL) > 0) {
      char b[256];
      while (read(c->fd.get(), b, sizeof b) > 0) {
      }
    }
    base::Logf("corvane-send: client %s done (sent the SSH banner)", c->peer.c_str());
    shutdown(c->fd.get(), SHUT_RDWR);
    c->done.Close();
    return;
  }
  const bool unpaced = opt_.video && opt_.fps == 0;
  Tone tone(opt_.audio_format, opt_.audio_rate, opt_.audio_channels, opt_.tone, opt_.level);
  uint64_t frame = 0;
  bool audio_next = false;
  std::string why = "closed";
  for (int64_t sent = 0;; ++sent) {
    // sent counts packets of both kinds. The mid-packet fault is left out here because Send has to
    // write its half packet first.
    if (opt_.stall_after >= 0 && sent >= opt_.stall_after && opt_.fault != Fault::kStallMidPacket) {
      // Keep the connection open, write nothing, read nothing.
      StopRequestedBefore(stop, Clock::time_point::max());
      why = "stalled until exit";
      break;
    }
    std::optional<Item> it;
    if (!unpaced) {
      it = c->queue.Take();
      if (!it) break;  // the queue was closed: the run is over
    } else {
      // An unpaced client does not wait on its queue, so the stop is tested here. With audio on,
      // --frames 3 gives video, audio, video, audio, video.
      if (stop.stop_requested() ||
          (opt_.frames >= 0 && frame >= static_cast<uint64_t>(opt_.frames)))
        break;
      if (audio_next) {
        it = AudioItem(tone.Next(audio_frames_), Now());
      } else {
        base::Result<std::shared_ptr<const Bytes>> jpeg = video_->Get(frame++);
        if (!jpeg.ok()) break;
        it = VideoItem(*jpeg, Now());
      }
      audio_next = !audio_next && opt_.audio_format != 0;
    }
    if (!Send(c, std::move(*it), sent)) {
      // This repeats Send's test for the stalled packet and must change along with it.
      if (opt_.fault == Fault::kStallMidPacket && sent == std::max<int64_t>(0, opt_.stall_after)) {
        // Half a packet out; now hold the connection as a hung sender would.
        StopRequestedBefore(stop, Clock::time_point::max());
        why = "stalled mid-packet until exit";
        break;
      }
      why =
          opt_.fault == Fault::kCloseMidPacket && sent == 0 ? "closed mid-packet" : "write failed";
      break;
    }
  }
  base::Logf("corvane-send: client %s done (%s)", c->peer.c_str(), why.c_str());
  // The end of the stream goes out now; the descriptor is closed when the client is reaped.
  shutdown(c->fd.get(), SHUT_RDWR);
  // From here Accept may destroy the client. Its thread member is joined first, so c stays valid
  // until Serve has returned.
  c->done.Close();
}

void Server::Accept() {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  base::UniqueFd fd(accept4(listener_.get(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC));
  if (!fd.valid()) return;
  char host[NI_MAXHOST] = "?", serv[NI_MAXSERV] = "?";
  getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, serv, sizeof serv,
              NI_NUMERICHOST | NI_NUMERICSERV);
  std::string peer = std::string(host) + ":" + serv;
  if (opt_.fault == Fault::kAcceptClose) {
    base::Logf("corvane-send: client %s accepted and closed", peer.c_str());
    return;
  }
  base::Logf("corvane-send: client %s connected", peer.c_str());
  auto c = std::make_unique<Client>();
  c->fd = std::move(fd);
  c->peer = peer;
  Client* raw = c.get();
  base::MutexLock lock(&clients_mu_);
  // Reaping joins the finished threads while the lock is held. That does not deadlock, because
  // Serve never takes clients_mu_.
  clients_.remove_if([](const std::unique_ptr<Client>& x) { return x->done.IsClosed(); });
  clients_.push_back(std::move(c));
  // fd and peer are set before the thread starts because Serve reads them without a lock.
  raw->thread = std::jthread([this, raw](std::stop_token stop) { Serve(stop, raw); });
}

void Server::Stop(bool drain) {
  // Makes a second call do nothing, as when the destructor runs after main has stopped the server.
  if (stopped_) return;
  stopped_ = true;
  // The producer ends first so that nothing new is queued. It is not joinable if Start was not
  // called.
  if (producer_.joinable()) {
    producer_.request_stop();
    producer_.join();
  }
  std::list<std::unique_ptr<Client>> all;
  {
    base::MutexLock lock(&clients_mu_);
    all.swap(clients_);
  }
  // At the planned end what is queued still goes out, for a while; then every socket is cut.
  for (auto& c : all) c->queue.Close();
  // One deadline for all: three stuck clients cost one second together, not three. An unpaced
  // client does not look at its closed queue and goes on sending until it is cut.
  const Clock::time_point deadline = Clock::now() + (drain ? 1s : 0s);
  for (auto& c : all) c->done.WaitUntil(deadline);
  // Every connection is cut first, so that joining one client does not wait for the others.
  for (auto& c : all) c->thread.request_stop();
  all.clear();  // joins
}

}  // namespace corvane::tools
