// %q quoting for log lines and error texts: double quotes around the text, backslash escapes
// for '"', '\\', \a \b \f \n \r \t \v, other non-printable bytes and invalid UTF-8 as \xHH,
// non-printable code points as \uHHHH; valid printable UTF-8 is kept as it is. Non-printable
// are the C0 and C1 controls, DEL, the bidirectional controls (U+061C, U+200E, U+200F,
// U+202A-U+202E, U+2066-U+2069), U+00AD, U+2028, U+2029, U+FEFF, private use and
// noncharacters: whatever could move the cursor, rewrite the screen or the clipboard, forge a
// line or make a line read otherwise than it is written.
#pragma once

#include <string>
#include <string_view>

namespace corvane::base {

std::string Quote(std::string_view s);

// The same escapes without the surrounding quotes, leaving '"' and '\\' alone: for a peer's
// text (a sender's name) shown inline, where an ordinary name must look as the sender wrote it
// but no byte of it may reach a terminal raw.
std::string Escape(std::string_view s);

}  // namespace corvane::base
