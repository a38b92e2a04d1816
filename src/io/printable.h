// Bytes read from a file on their way into a message. A message is text:
// damage must never turn into an error of its own when the message is
// shown (as Python's strict UTF-8 decoding of a warning would). Every byte
// a file supplies to a message passes through printable().
#pragma once

#include <string>
#include <string_view>

namespace kelvara::io {

// `bytes` with every well-formed UTF-8 sequence of a printable character
// kept as it is and every other byte (an ill-formed sequence, a control
// character) written as "\xNN" (two upper-case hex digits). The
// result is valid UTF-8 and printable() of it is itself.
std::string printable(std::string_view bytes);

}  // namespace kelvara::io
