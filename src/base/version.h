// The programs' version for --version and the doctor's report: the project version, followed by
// "+g" and the git revision when built from a checkout ("0.1.0+g1a2b3c4d5e6f"), except in a
// release build (CORVANE_RELEASE), which is the project version alone.
#pragma once

#include <string_view>

namespace corvane::base {

std::string_view Version();

}  // namespace corvane::base
