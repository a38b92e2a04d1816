// Byte coding shared by every persisted format: fixed-width little-endian
// integers, and the compact field-by-field encoding of the data file's
// manifest and the segment files' parameter records (fields in declaration
// order, no names, no padding; varints for wider unsigned integers).
//
// Compact encoding rules, per declared type:
//   u8 / i8, bool          one byte (bool: 0 or 1)
//   u16, u32, u64, size_t  unsigned LEB128 varint, shortest form when written;
//                          at most 3 / 5 / 10 bytes, the last allowed byte
//                          below 4 / 16 / 2
//   i16, i32, i64          zigzag ((n << 1) ^ (n >> bits-1)), then the varint
//   f32, f64               the 4 / 8 IEEE bytes, little-endian
//   optional               byte 0 (absent) or byte 1 followed by the value
//   string, byte string    varint byte length, then the bytes (UTF-8 checked)
//   sequence, map          varint count, then elements (map: key, value)
//   enumeration            varint of the variant's declared position, then
//                          its fields
// A reader consumes exactly what the encoding implies and ignores any bytes
// after the last field it reads.
//
// Invariants of Decoder:
//   1. position() <= input size; nothing is read past the input.
//   2. No decoded length or count is allowed to exceed remaining(), so a
//      caller may reserve `count()` elements without trusting the input
//      (every element of every encoded record takes at least one byte).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "types/result.h"

namespace kelvara::coding {

static_assert(std::endian::native == std::endian::little,
              "fixed-width helpers assume a little-endian host");

// ---- Fixed-width little-endian integers -----------------------------------

// Raw-pointer forms: `dst` must have room for the width; `src` must hold it.
inline void put_fixed16(std::uint8_t* dst, std::uint16_t v) {
  dst[0] = static_cast<std::uint8_t>(v);
  dst[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put_fixed32(std::uint8_t* dst, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) dst[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void put_fixed64(std::uint8_t* dst, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) dst[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline std::uint16_t decode_fixed16(const std::uint8_t* src) {
  return static_cast<std::uint16_t>(src[0] | (src[1] << 8));
}
inline std::uint32_t decode_fixed32(const std::uint8_t* src) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | src[i];
  return v;
}
inline std::uint64_t decode_fixed64(const std::uint8_t* src) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | src[i];
  return v;
}

// Appending forms.
inline void encode_fixed16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  std::uint8_t b[2];
  put_fixed16(b, v);
  out.insert(out.end(), b, b + 2);
}
inline void encode_fixed32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  std::uint8_t b[4];
  put_fixed32(b, v);
  out.insert(out.end(), b, b + 4);
}
inline void encode_fixed64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  std::uint8_t b[8];
  put_fixed64(b, v);
  out.insert(out.end(), b, b + 8);
}

// ---- Varints and zigzag ----------------------------------------------------

// Longest varint of each width: 3 bytes for 16 bits, 5 for 32, 10 for 64.
inline constexpr std::size_t MAX_VARINT16_BYTES = 3;
inline constexpr std::size_t MAX_VARINT32_BYTES = 5;
inline constexpr std::size_t MAX_VARINT64_BYTES = 10;

// Appends the shortest LEB128 form of `v` (1 to 10 bytes).
void encode_varint(std::vector<std::uint8_t>& out, std::uint64_t v);
// Bytes the shortest form of `v` takes.
std::size_t varint_length(std::uint64_t v);

constexpr std::uint64_t zigzag_encode(std::int64_t n) {
  return (static_cast<std::uint64_t>(n) << 1) ^ static_cast<std::uint64_t>(n >> 63);
}
template <class U>
constexpr std::make_signed_t<U> zigzag_decode(U u) {
  static_assert(std::is_unsigned_v<U>);
  return static_cast<std::make_signed_t<U>>(static_cast<U>((u >> 1) ^ (~(u & 1) + 1)));
}

// ---- Decoder messages ------------------------------------------------------

inline constexpr std::string_view END_OF_BUFFER = "Hit the end of buffer, expected more data";
inline constexpr std::string_view INVALID_OPTION_TAG =
    "Found an Option discriminant that wasn't 0 or 1";
inline constexpr std::string_view INVALID_UTF8 = "Tried to parse invalid utf-8";
inline constexpr std::string_view VARINT_UNTERMINATED = "Varint did not terminate";
inline constexpr std::string_view DESERIALIZATION_FAILED = "Deserialization failed";

struct DecodeError {
  std::string message;
};

template <class T>
using DecodeResult = Result<T, DecodeError>;

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::span<const std::uint8_t> bytes);

// ---- Encoder ---------------------------------------------------------------

// Builds one record's bytes in memory. Never fails.
class Encoder {
 public:
  void put_u8(std::uint8_t v) { out_.push_back(v); }
  void put_bool(bool v) { out_.push_back(v ? 1 : 0); }
  void put_varint(std::uint64_t v) { encode_varint(out_, v); }
  void put_zigzag(std::int64_t v) { encode_varint(out_, zigzag_encode(v)); }
  void put_f32(float v) { encode_fixed32(out_, std::bit_cast<std::uint32_t>(v)); }
  void put_f64(double v) { encode_fixed64(out_, std::bit_cast<std::uint64_t>(v)); }
  // Length-prefixed; `s` is taken to be UTF-8 already.
  void put_string(std::string_view s);
  void put_bytes(std::span<const std::uint8_t> b);
  // Element count of a sequence or entry count of a map.
  void put_count(std::uint64_t n) { encode_varint(out_, n); }
  // 0 or 1; a present value follows.
  void put_option_tag(bool present) { out_.push_back(present ? 1 : 0); }
  // Declared position of an enumeration variant (not its in-memory tag).
  void put_variant(std::uint32_t position) { encode_varint(out_, position); }

  const std::vector<std::uint8_t>& bytes() const { return out_; }
  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  std::vector<std::uint8_t> out_;
};

// ---- Decoder ---------------------------------------------------------------

// Reads values in order from untrusted bytes; every failure is a DecodeError
// carrying one of the messages above. After a failure the position is
// unspecified and the decoder should be abandoned.
// The input must outlive the decoder.
class Decoder {
 public:
  explicit Decoder(std::span<const std::uint8_t> input) : in_(input) {}
  // A temporary vector would die before the decoder reads it.
  explicit Decoder(std::vector<std::uint8_t>&&) = delete;

  DecodeResult<std::uint8_t> u8();
  // A byte other than 0 or 1 fails with DESERIALIZATION_FAILED.
  DecodeResult<bool> boolean();

  // T is uint16_t, uint32_t or uint64_t (size_t on this platform).
  template <class T>
  DecodeResult<T> varint() {
    static_assert(std::is_same_v<T, std::uint16_t> || std::is_same_v<T, std::uint32_t> ||
                      std::is_same_v<T, std::uint64_t>,
                  "varint<T> takes uint16_t, uint32_t or uint64_t");
    auto r = read_varint(sizeof(T) * 8);
    if (!r.ok()) return Err(std::move(r).error());
    return static_cast<T>(r.value());
  }

  // T is int16_t, int32_t or int64_t.
  template <class T>
  DecodeResult<T> zigzag() {
    static_assert(std::is_same_v<T, std::int16_t> || std::is_same_v<T, std::int32_t> ||
                      std::is_same_v<T, std::int64_t>,
                  "zigzag<T> takes int16_t, int32_t or int64_t");
    using U = std::make_unsigned_t<T>;
    auto r = varint<U>();
    if (!r.ok()) return Err(std::move(r).error());
    return static_cast<T>(zigzag_decode<U>(r.value()));
  }

  DecodeResult<float> f32();
  DecodeResult<double> f64();
  // Length-prefixed UTF-8; invalid UTF-8 fails with INVALID_UTF8.
  DecodeResult<std::string> string();
  // A string() checked the same way but not copied.
  DecodeResult<void> skip_string();
  DecodeResult<std::vector<std::uint8_t>> bytes();
  // Length-prefixed bytes as a view into the input (no copy).
  DecodeResult<std::span<const std::uint8_t>> bytes_view();
  // A sequence or map count. A count above remaining() fails with
  // END_OF_BUFFER before anything is allocated: each element takes at least
  // one byte, so such input must run out.
  DecodeResult<std::uint64_t> count();
  // An option byte: false for 0, true for 1, else INVALID_OPTION_TAG.
  DecodeResult<bool> option_tag();
  // A variant position; one at or beyond `variant_count` fails with
  // DESERIALIZATION_FAILED.
  DecodeResult<std::uint32_t> variant(std::uint32_t variant_count);

  // A counted sequence, each element read by `element(Decoder&)`, which
  // returns DecodeResult<T>.
  template <class T, class F>
  DecodeResult<std::vector<T>> sequence(F&& element) {
    auto n = count();
    if (!n.ok()) return Err(std::move(n).error());
    std::vector<T> out;
    out.reserve(static_cast<std::size_t>(n.value()));
    for (std::uint64_t i = 0; i < n.value(); ++i) {
      DecodeResult<T> e = element(*this);
      if (!e.ok()) return Err(std::move(e).error());
      out.push_back(std::move(e).value());
    }
    return out;
  }

  std::size_t remaining() const { return in_.size() - pos_; }
  std::size_t position() const { return pos_; }

 private:
  // Reads a varint of `bits` width (16, 32 or 64).
  DecodeResult<std::uint64_t> read_varint(unsigned bits);
  // The next `n` bytes, advancing past them; END_OF_BUFFER if fewer remain.
  DecodeResult<std::span<const std::uint8_t>> take(std::size_t n);

  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;  // bytes consumed; pos_ <= in_.size()
};

}  // namespace kelvara::coding
