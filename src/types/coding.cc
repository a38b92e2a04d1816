/*
 * Implements the variable-length half of the byte coding. Encoder appends to its buffer, and
 * Decoder consumes its input front to back by advancing pos_. Strings and byte strings pass
 * through bytes_view, which reads a varint length, checks it against what remains and hands out a
 * slice; varints and single bytes are read directly. Errors go up unchanged to the caller.
 */
#include "types/coding.h"

namespace kelvara::coding {

namespace {

DecodeError error(std::string_view message) { return DecodeError{std::string(message)}; }

}  // namespace

void encode_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  while (v >= 0x80) {
    // Low seven bits go first, with the top bit set while more follow: 300 is written as 0xAC
    // 0x02.
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

// Must stay in step with encode_varint: zero takes 1 byte, 127 takes 1, 128 takes 2.
std::size_t varint_length(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const std::uint8_t b0 = bytes[i];
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // 0xC0 and 0xC1 could only start overlong forms, so they fall to the refusal below together
    // with stray continuation bytes.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
      if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      if (b0 == 0xF0) lo = 0x90;  // no overlong forms
      if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      return false;
    }
    // Tested before any later byte is read, so a sequence cut off at the end is refused rather
    // than overrun.
    if (n - i < len) return false;
    if (bytes[i + 1] < lo || bytes[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

void Encoder::put_string(std::string_view s) {
  encode_varint(out_, s.size());
  out_.insert(out_.end(), s.begin(), s.end());
}

void Encoder::put_bytes(std::span<const std::uint8_t> b) {
  encode_varint(out_, b.size());
  out_.insert(out_.end(), b.begin(), b.end());
}

DecodeResult<std::span<const std::uint8_t>> Decoder::take(std::size_t n) {
  if (n > remaining()) return Err(error(END_OF_BUFFER));
  std::span<const std::uint8_t> s = in_.subspan(pos_, n);
  pos_ += n;
  return s;
}

DecodeResult<std::uint64_t> Decoder::read_varint(unsigned bits) {
  // The last byte a `bits`-wide varint may have carries the top
  // bits - 7 * (max_len - 1) bits, so it must be below 1 << that; a set
  // continuation bit there is caught by the same test.
  const std::size_t max_len = (bits + 6) / 7;
  // For 32 bits, max_len is 5 and four bytes carry 28 bits, leaving 4 for the last, so last_limit
  // is 16.
  const unsigned last_bits = bits - 7 * static_cast<unsigned>(max_len - 1);
  const std::uint8_t last_limit = static_cast<std::uint8_t>(1u << last_bits);
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < max_len; ++i) {
    if (pos_ >= in_.size()) return Err(error(END_OF_BUFFER));
    const std::uint8_t b = in_[pos_];
    // Without this test, bits beyond the declared width would be lost without an error. Longer
    // forms that fit are accepted: 0x80 0x00 reads as 0.
    if (i == max_len - 1 && b >= last_limit) return Err(error(VARINT_UNTERMINATED));
    ++pos_;
    v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return v;
  }
  return Err(error(VARINT_UNTERMINATED));  // not reached: the last byte ends the loop
}

DecodeResult<std::uint8_t> Decoder::u8() {
  if (pos_ >= in_.size()) return Err(error(END_OF_BUFFER));
  return in_[pos_++];
}

DecodeResult<bool> Decoder::boolean() {
  auto b = u8();
  if (!b.ok()) return Err(std::move(b).error());
  if (b.value() > 1) return Err(error(DESERIALIZATION_FAILED));
  return b.value() == 1;
}

DecodeResult<float> Decoder::f32() {
  auto s = take(4);
  if (!s.ok()) return Err(std::move(s).error());
  return std::bit_cast<float>(decode_fixed32(s.value().data()));
}

DecodeResult<double> Decoder::f64() {
  auto s = take(8);
  if (!s.ok()) return Err(std::move(s).error());
  return std::bit_cast<double>(decode_fixed64(s.value().data()));
}

DecodeResult<std::span<const std::uint8_t>> Decoder::bytes_view() {
  auto n = varint<std::uint64_t>();
  if (!n.ok()) return Err(std::move(n).error());
  // Compared as 64 bits before the cast to size_t, so a huge length cannot be narrowed into a
  // small one.
  if (n.value() > remaining()) return Err(error(END_OF_BUFFER));
  return take(static_cast<std::size_t>(n.value()));
}

DecodeResult<std::vector<std::uint8_t>> Decoder::bytes() {
  auto s = bytes_view();
  if (!s.ok()) return Err(std::move(s).error());
  return std::vector<std::uint8_t>(s.value().begin(), s.value().end());
}

DecodeResult<std::string> Decoder::string() {
  auto s = bytes_view();
  if (!s.ok()) return Err(std::move(s).error());
  // Validation runs on the view, so bad input is refused before a string is allocated.
  if (!is_valid_utf8(s.value())) return Err(error(INVALID_UTF8));
  return std::string(s.value().begin(), s.value().end());
}

DecodeResult<void> Decoder::skip_string() {
  // The position moves past the string just as string() would move it, so the next field lines up.
  auto s = bytes_view();
  if (!s.ok()) return Err(std::move(s).error());
  if (!is_valid_utf8(s.value())) return Err(error(INVALID_UTF8));
  return {};
}

DecodeResult<std::uint64_t> Decoder::count() {
  auto n = varint<std::uint64_t>();
  if (!n.ok()) return Err(std::move(n).error());
  // A count equal to remaining() passes, which is right for elements of one byte each.
  if (n.value() > remaining()) return Err(error(END_OF_BUFFER));
  return n.value();
}

DecodeResult<bool> Decoder::option_tag() {
  auto b = u8();
  if (!b.ok()) return Err(std::move(b).error());
  if (b.value() > 1) return Err(error(INVALID_OPTION_TAG));
  return b.value() == 1;
}

DecodeResult<std::uint32_t> Decoder::variant(std::uint32_t variant_count) {
  auto p = varint<std::uint32_t>();
  if (!p.ok()) return Err(std::move(p).error());
  // Positions start at 0: with a variant_count of 3, the values 0 to 2 pass and 3 is refused.
  if (p.value() >= variant_count) return Err(error(DESERIALIZATION_FAILED));
  return p.value();
}

}  // namespace kelvara::coding
