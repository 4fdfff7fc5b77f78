// ReadPacket on a stream of arbitrary bytes, read through a real descriptor (a memfd) as from
// the socket: packets are taken until the first error, and each one must be whole.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "base/fd.h"
#include "check.h"
#include "protocol/packet.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::UniqueFd fd(memfd_create("packets", MFD_CLOEXEC));
  FUZZ_CHECK(fd.valid());
  for (size_t off = 0; off < size;) {
    ssize_t n = write(fd.get(), data + off, size - off);
    FUZZ_CHECK(n > 0);
    off += static_cast<size_t>(n);
  }
  FUZZ_CHECK(lseek(fd.get(), 0, SEEK_SET) == 0);

  size_t consumed = 0;
  for (;;) {
    base::Result<protocol::Packet> p = protocol::ReadPacket(fd.get());
    if (!p.ok()) break;
    FUZZ_CHECK(p->header.size >= 0 && p->header.size <= protocol::kMaxPacketSize);
    FUZZ_CHECK(p->payload.size() == static_cast<size_t>(p->header.size));
    FUZZ_CHECK(p->image.has_value() != p->wave.has_value());
    consumed += protocol::kHeaderSize + p->payload.size() +
                (p->image ? protocol::kImageHeaderSize : protocol::kWaveHeaderSize);
    // Never reads ahead: the descriptor sits just past the packet.
    FUZZ_CHECK(lseek(fd.get(), 0, SEEK_CUR) == static_cast<off_t>(consumed));
  }
  return 0;
}
