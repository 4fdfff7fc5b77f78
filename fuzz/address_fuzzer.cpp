// ManualSender on arbitrary --connect texts. What it accepts has a host and a port in range, and
// a host without brackets survives being written as host:port and read again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "check.h"
#include "cmd/options.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto s = cmd::ManualSender(text);
  if (!s.ok()) return 0;
  FUZZ_CHECK(!s->address.empty());
  FUZZ_CHECK(s->name == s->address);
  FUZZ_CHECK(s->port >= 1 && s->port <= 65535);
  if (s->address.find_first_of("[]") != std::string::npos) return 0;
  auto again = cmd::ManualSender(media::JoinHostPort(s->address, s->port));
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(again->address == s->address);
  FUZZ_CHECK(again->port == s->port);
  return 0;
}
