// %q quoting for log lines and error texts: double quotes around the text, backslash escapes
// for '"', '\\', \a \b \f \n \r \t \v, other non-printable bytes and invalid UTF-8 as \xHH,
// non-printable code points as \uHHHH; valid printable UTF-8 is kept as it is.
#pragma once

#include <string>
#include <string_view>

namespace corvane::base {

std::string Quote(std::string_view s);

}  // namespace corvane::base
