// manualSender on arbitrary --connect texts. What it accepts has a host and a port in range, and
// a host without brackets survives being written as host:port and read again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "check.h"
#include "cmd/options.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto s = cmd::manualSender(text);
  if (!s.ok()) return 0;
  FUZZ_CHECK(!s->Address.empty());
  FUZZ_CHECK(s->Name == s->Address);
  FUZZ_CHECK(s->Port >= 1 && s->Port <= 65535);
  if (s->Address.find_first_of("[]") != std::string::npos) return 0;
  auto again = cmd::manualSender(receive::JoinHostPort(s->Address, s->Port));
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(again->Address == s->Address);
  FUZZ_CHECK(again->Port == s->Port);
  return 0;
}
