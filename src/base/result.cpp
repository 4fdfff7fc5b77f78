#include "base/result.h"

#include <cstring>

namespace corvane::base {

Error Error::Sys(int errnum, std::string_view context) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  if (context.empty()) return Error(ErrorCode::kSystem, text, errnum);
  std::string s(context);
  s += ": ";
  s += text;
  return Error(ErrorCode::kSystem, std::move(s), errnum);
}

}  // namespace corvane::base
