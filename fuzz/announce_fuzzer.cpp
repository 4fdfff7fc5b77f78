// DecodeAnnounce on arbitrary datagram bodies, with a round-trip oracle: whatever it accepts,
// EncodeAnnounce turns into a body that decodes to an equal announcement.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "protocol/announce.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  base::Result<protocol::AnnouncePayload> p = protocol::DecodeAnnounce(body);
  if (!p.ok()) return 0;
  const std::string again = protocol::EncodeAnnounce(*p);
  base::Result<protocol::AnnouncePayload> q = protocol::DecodeAnnounce(again);
  FUZZ_CHECK(q.ok());
  FUZZ_CHECK(q->name == p->name);
  FUZZ_CHECK(q->port == p->port);
  FUZZ_CHECK(q->audio_and_video == p->audio_and_video);
  FUZZ_CHECK(q->version == p->version);
  FUZZ_CHECK(q->address == p->address);
  FUZZ_CHECK(protocol::EncodeAnnounce(*q) == again);
  return 0;
}
