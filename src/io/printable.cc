#include "io/printable.h"

#include <cstdint>

namespace kelvara::io {

namespace {

// The length of the well-formed UTF-8 sequence at `at` (1 to 4), or 0.
std::size_t sequence_length(std::string_view s, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t lead = byte(at);
  std::size_t len = 0;
  std::uint8_t low = 0x80, high = 0xBF;  // bounds of the second byte
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (at + len > s.size()) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (std::size_t i = 2; i < len; ++i)
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
  return len;
}

}  // namespace

std::string printable(std::string_view bytes) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    const auto b = static_cast<std::uint8_t>(bytes[at]);
    const std::size_t len = sequence_length(bytes, at);
    // C0 controls, DEL and the C1 controls (U+0080..U+009F, lead 0xC2) are
    // escaped as bytes.
    const bool control = b < 0x20 || b == 0x7F || (len == 2 && b == 0xC2 && static_cast<std::uint8_t>(bytes[at + 1]) < 0xA0);
    if (len == 0 || control) {
      out += "\\x";
      out += HEX[b >> 4];
      out += HEX[b & 0xF];
      ++at;
      continue;
    }
    out.append(bytes.substr(at, len));
    at += len;
  }
  return out;
}

}  // namespace kelvara::io
