// ParseDuration on arbitrary text; what it accepts, FormatDuration writes in a form that
// parses back to the same value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/duration.h"
#include "check.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  base::Result<base::Duration> d = base::ParseDuration(text);
  if (!d.ok()) return 0;
  const std::string formatted = base::FormatDuration(*d);
  base::Result<base::Duration> again = base::ParseDuration(formatted);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(*again == *d);
  return 0;
}
