// The remembered senders' state file, read back on arbitrary contents: it is a file any program
// of the user may have written. What is believed of it stays within the bounds of an
// announcement, and what corvane writes from it reads back as the same senders, within the
// file's size bound.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "check.h"
#include "receive/discover.h"
#include "receive/remembered.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto entries = receive::DecodeMemory(text);
  if (!entries.ok()) return 0;
  FUZZ_CHECK(entries->size() <= receive::kMaxRemembered);
  for (const receive::RememberedSender& e : *entries) {
    FUZZ_CHECK(!e.address.empty() && e.address.size() <= receive::kMaxAddressBytes);
    FUZZ_CHECK(e.port >= 1 && e.port <= 65535);
    FUZZ_CHECK(e.name.size() <= receive::kMaxNameBytes);
  }
  const std::string again = receive::EncodeMemory(*entries);
  FUZZ_CHECK(again.size() <= receive::kMaxFileBytes);
  auto back = receive::DecodeMemory(again);
  FUZZ_CHECK(back.ok());
  // The same senders come back; among entries last seen at the same moment the order is not
  // kept, so they are compared as sets.
  auto where = [](const std::vector<receive::RememberedSender>& v) {
    std::vector<std::pair<std::string, int64_t>> out;
    for (const receive::RememberedSender& e : v) out.emplace_back(e.address, e.port);
    std::sort(out.begin(), out.end());
    return out;
  };
  FUZZ_CHECK(where(*back) == where(*entries));
  return 0;
}
