// ReadPacket over a loopback TCP connection with 1080p-sized JPEG packets, next to a plain read
// of the same bytes into one reused buffer: the plain read is the limit the socket allows, the
// difference is what ReadPacket costs (three reads per packet and a fresh payload buffer).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/fd.h"
#include "protocol/packet.h"

namespace corvane::protocol {
namespace {

constexpr size_t kPacketHeadBytes = 16 + 88;  // fixed header and image header

// A loopback connection whose far end writes one packet over and over until destroyed.
class Feed {
 public:
  explicit Feed(size_t payload) {
    protocol::AppendVideoHeader(&packet_, 1, static_cast<int32_t>(payload), ImageHeader{});
    packet_.resize(packet_.size() + payload);
    for (size_t i = 0; i < payload; ++i) packet_[104 + i] = static_cast<uint8_t>(i * 131);
    base::UniqueFd lst(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(lst.get(), reinterpret_cast<sockaddr*>(&a), len);
    listen(lst.get(), 1);
    getsockname(lst.get(), reinterpret_cast<sockaddr*>(&a), &len);
    read_.Reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    connect(read_.get(), reinterpret_cast<sockaddr*>(&a), len);
    write_.Reset(accept(lst.get(), nullptr, nullptr));
    writer_ = std::jthread([this] {
      while (!stop_.load(std::memory_order_relaxed)) {
        for (size_t off = 0; off < packet_.size();) {
          ssize_t n = send(write_.get(), packet_.data() + off, packet_.size() - off, MSG_NOSIGNAL);
          if (n <= 0) return;
          off += static_cast<size_t>(n);
        }
      }
    });
  }
  ~Feed() {
    stop_ = true;
    shutdown(read_.get(), SHUT_RDWR);  // a writer blocked on a full socket fails at once
    writer_.join();
  }
  int fd() const { return read_.get(); }
  size_t PacketSize() const { return packet_.size(); }

 private:
  std::vector<uint8_t> packet_;
  base::UniqueFd read_, write_;
  std::atomic<bool> stop_{false};
  std::jthread writer_;
};

void BM_ReadPacket(benchmark::State& state) {
  Feed feed(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    base::Result<Packet> p = ReadPacket(feed.fd());
    if (!p.ok()) {
      state.SkipWithError(p.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(p->payload.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(feed.PacketSize()));
  state.SetItemsProcessed(state.iterations());
}

// The receiver's way: each read waits in poll under the packet's time bounds.
void BM_ReadPacketBounded(benchmark::State& state) {
  Feed feed(static_cast<size_t>(state.range(0)));
  ReadLimits limits;
  limits.whole = std::chrono::seconds(5);
  for (auto _ : state) {
    base::Result<Packet> p = ReadPacket(feed.fd(), limits);
    if (!p.ok()) {
      state.SkipWithError(p.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(p->payload.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(feed.PacketSize()));
  state.SetItemsProcessed(state.iterations());
}

void BM_PlainRead(benchmark::State& state) {
  Feed feed(static_cast<size_t>(state.range(0)));
  std::vector<uint8_t> buf(feed.PacketSize());
  for (auto _ : state) {
    for (size_t off = 0; off < buf.size();) {
      ssize_t n = read(feed.fd(), buf.data() + off, buf.size() - off);
      if (n <= 0) {
        state.SkipWithError("read failed");
        return;
      }
      off += static_cast<size_t>(n);
    }
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(feed.PacketSize()));
  state.SetItemsProcessed(state.iterations());
}

// The reader's own cost without the socket: one packet in a memfd, read again from its start
// each time. Next to it the same reads into a fresh zero-filled std::vector, as the payload
// was obtained before it became uninitialised storage.
base::UniqueFd PacketMemfd(size_t payload) {
  std::vector<uint8_t> packet;
  AppendVideoHeader(&packet, 1, static_cast<int32_t>(payload), ImageHeader{});
  packet.resize(packet.size() + payload, 0x5A);
  base::UniqueFd fd(memfd_create("packet", MFD_CLOEXEC));
  for (size_t off = 0; off < packet.size();) {
    ssize_t n = write(fd.get(), packet.data() + off, packet.size() - off);
    if (n <= 0) return {};
    off += static_cast<size_t>(n);
  }
  return fd;
}

void BM_ReadPacketMemfd(benchmark::State& state) {
  base::UniqueFd fd = PacketMemfd(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    lseek(fd.get(), 0, SEEK_SET);
    base::Result<Packet> p = ReadPacket(fd.get());
    if (!p.ok()) {
      state.SkipWithError(p.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(p->payload.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_ZeroFilledReadMemfd(benchmark::State& state) {
  const size_t payload = static_cast<size_t>(state.range(0));
  base::UniqueFd fd = PacketMemfd(payload);
  for (auto _ : state) {
    lseek(fd.get(), 0, SEEK_SET);
    uint8_t head[kPacketHeadBytes];
    std::vector<uint8_t> buf(payload);
    if (read(fd.get(), head, sizeof head) != sizeof head ||
        read(fd.get(), buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// ~200 KB is a 1080p camera frame at ordinary quality; 1 MB a detailed one.
BENCHMARK(BM_ReadPacket)->Arg(200 << 10)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_ReadPacketBounded)->Arg(200 << 10)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_PlainRead)->Arg(200 << 10)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_ReadPacketMemfd)->Arg(200 << 10)->Arg(1 << 20)->Arg(8 << 20);
BENCHMARK(BM_ZeroFilledReadMemfd)->Arg(200 << 10)->Arg(1 << 20)->Arg(8 << 20);

}  // namespace
}  // namespace corvane::protocol
