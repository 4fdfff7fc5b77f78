// Durations as written on the command line: an optional sign, then one or more pieces of a
// decimal number (with an optional fraction) and a unit, as in 500ms, 10s, 1h30m, 1.5s, -2m.
// Units: ns, us, µs, ms, s, m, h. A plain 0 needs no unit.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvane::base {

using Duration = std::chrono::nanoseconds;

Result<Duration> ParseDuration(std::string_view s);

// The shortest text that ParseDuration reads back as d, e.g. "1h30m0s", "500ms", "0s".
std::string FormatDuration(Duration d);

}  // namespace corvane::base
