/*
 * Checks a binary codec from both ends: values written through an Encoder are compared with
 * literal byte strings, then read back through a Decoder made over those bytes. Fields carry no
 * type tags, so reads must follow the order of the writes, and position() and remaining() show
 * that each read consumed exactly its own bytes. The later tests skip the Encoder and hand the
 * Decoder malformed input, expecting an error result with a specific message instead of an
 * exception. Those literals pin the stored format, so changing one means changing what existing
 * data decodes to.
 */
#include "types/coding.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace kelvara::coding {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Each call starts a fresh Encoder, so the returned vector holds this one varint and its size() is
// the encoded length.
Bytes varint_bytes(std::uint64_t v) {
  Encoder e;
  e.put_varint(v);
  return e.take();
}

TEST(Coding, FixedWidthIsLittleEndian) {
  Bytes out;
  encode_fixed16(out, 0x0102);
  encode_fixed32(out, 0x03040506u);
  encode_fixed64(out, 0x0708090A0B0C0D0Eull);
  EXPECT_EQ(out, (Bytes{0x02, 0x01, 0x06, 0x05, 0x04, 0x03, 0x0E, 0x0D, 0x0C, 0x0B, 0x0A, 0x09,
                        0x08, 0x07}));
  // The three values lie back to back without padding, at offsets 0, 2 and 6. Offset 2 is not a
  // multiple of 4 and offset 6 is not a multiple of 8, so the decoders must cope with unaligned
  // positions.
  EXPECT_EQ(decode_fixed16(out.data()), 0x0102);
  EXPECT_EQ(decode_fixed32(out.data() + 2), 0x03040506u);
  EXPECT_EQ(decode_fixed64(out.data() + 6), 0x0708090A0B0C0D0Eull);

  // The put_ forms write into memory the caller already owns, unlike the encode_ forms, which
  // append to a vector. All three reuse the start of raw, so each decode has to come before the
  // next put. Bytes of 0x80 and above would expose a sign extension that the small bytes used
  // earlier cannot.
  std::uint8_t raw[8];
  put_fixed16(raw, 0xFFFE);
  EXPECT_EQ(decode_fixed16(raw), 0xFFFE);
  put_fixed32(raw, 0xFFFFFFFEu);
  EXPECT_EQ(decode_fixed32(raw), 0xFFFFFFFEu);
  put_fixed64(raw, ~0ull - 1);
  EXPECT_EQ(decode_fixed64(raw), ~0ull - 1);
}

TEST(Coding, VarintShortestFormBytes) {
  struct Case {
    std::uint64_t value;
    Bytes bytes;
  };
  // Each byte holds seven bits, lowest group first, with 0x80 set when another byte follows. For
  // 300 the low group is 44, written 0xAC with the flag, and 300 >> 7 leaves 0x02. The widest
  // value needs nine full groups for 63 bits and a tenth byte for the last one.
  const Case cases[] = {
      {0, {0x00}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {300, {0xAC, 0x02}},
      {8192, {0x80, 0x40}},
      {16383, {0xFF, 0x7F}},
      {16384, {0x80, 0x80, 0x01}},
      {65535, {0xFF, 0xFF, 0x03}},
      {0xFFFFFFFFull, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
      {~0ull, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(varint_bytes(c.value), c.bytes);
    EXPECT_EQ(varint_length(c.value), c.bytes.size());
    Decoder d(c.bytes);
    auto r = d.varint<std::uint64_t>();
    // value() is meaningful only on success, so a failed decode ends the test here instead of
    // reaching the comparison.
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r.value(), c.value);
    EXPECT_EQ(d.position(), c.bytes.size());
  }
}

TEST(Coding, VarintRoundTripsAtEveryWidthLimit) {
  // Every 7-bit group boundary and the width's maximum.
  auto check = [](auto max) {
    using T = decltype(max);
    std::vector<std::uint64_t> values{0, 1, static_cast<std::uint64_t>(max)};
    // k stays below the width of T, so neither pushed value exceeds T and the later cast loses
    // nothing. For 16 bits k takes 7 and 14, which gives 127, 128, 16383 and 16384, the last value
    // of one length beside the first of the next.
    for (unsigned k = 7; k < sizeof(T) * 8; k += 7) {
      values.push_back((1ull << k) - 1);
      values.push_back(1ull << k);
    }
    for (std::uint64_t v : values) {
      SCOPED_TRACE(v);
      Bytes b = varint_bytes(v);
      Decoder d(b);
      auto r = d.template varint<T>();
      // ASSERT_TRUE returns from the enclosing function, here the lambda, so a failure skips the
      // remaining values of this width while the other widths still run. It also requires the
      // lambda to return void.
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(r.value(), static_cast<T>(v));
      EXPECT_EQ(d.remaining(), 0u);
    }
  };
  check(std::numeric_limits<std::uint16_t>::max());
  check(std::numeric_limits<std::uint32_t>::max());
  check(std::numeric_limits<std::uint64_t>::max());
  // The limits are the width divided by seven, rounded up: 16 bits need 3 bytes, 32 need 5 and 64
  // need 10.
  EXPECT_EQ(varint_bytes(0xFFFF).size(), MAX_VARINT16_BYTES);
  EXPECT_EQ(varint_bytes(0xFFFFFFFFu).size(), MAX_VARINT32_BYTES);
  EXPECT_EQ(varint_bytes(~0ull).size(), MAX_VARINT64_BYTES);
}

TEST(Coding, ZigzagMapsAndRoundTrips) {
  // Non-negative n maps to 2n and negative n to -2n - 1, so values near zero stay short whatever
  // their sign: -2 becomes 3. The two extremes fill the top of the unsigned range without
  // overflowing.
  const std::pair<std::int64_t, std::uint64_t> mapping[] = {
      {0, 0}, {-1, 1}, {1, 2}, {-2, 3}, {2, 4},
      {std::numeric_limits<std::int64_t>::max(), ~0ull - 1},
      {std::numeric_limits<std::int64_t>::min(), ~0ull}};
  for (auto [n, z] : mapping) EXPECT_EQ(zigzag_encode(n), z) << n;

  auto round_trip = [](auto v) {
    using T = decltype(v);
    Encoder e;
    e.put_zigzag(v);
    Decoder d(e.bytes());
    auto r = d.template zigzag<T>();
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r.value(), v);
    EXPECT_EQ(d.remaining(), 0u);
  };
  // The elements are spelled as int16_t because a braced list needs one element type, and
  // round_trip picks its decoder width from the argument type. 63 and -64 map to 126 and 127, the
  // last values that fit one byte.
  for (std::int16_t v : {std::int16_t{0}, std::int16_t{-1}, std::int16_t{63}, std::int16_t{-64},
                         std::numeric_limits<std::int16_t>::min(),
                         std::numeric_limits<std::int16_t>::max()})
    round_trip(v);
  for (std::int32_t v : {0, -1, 1, std::numeric_limits<std::int32_t>::min(),
                         std::numeric_limits<std::int32_t>::max()})
    round_trip(v);
  for (std::int64_t v : {std::int64_t{0}, std::int64_t{-300},
                         std::numeric_limits<std::int64_t>::min(),
                         std::numeric_limits<std::int64_t>::max()})
    round_trip(v);
}

TEST(Coding, ScalarsStringsAndBytesRoundTrip) {
  // The text mixes sequences of one to four bytes. String lengths count bytes, not characters, so
  // this one is stored with length 12.
  const std::string text = "id-\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // é € 😀
  const Bytes blob{0, 1, 2, 255};
  Encoder e;
  e.put_u8(0xAB);
  e.put_bool(true);
  e.put_f32(-0.0f);
  e.put_f32(std::bit_cast<float>(0x7FC00123u));  // NaN with a payload
  e.put_f64(0.1);
  e.put_string(text);
  e.put_string("");
  e.put_bytes(blob);
  e.put_option_tag(false);
  e.put_option_tag(true);
  e.put_variant(6);

  Decoder d(e.bytes());
  EXPECT_EQ(d.u8().value(), 0xAB);
  EXPECT_TRUE(d.boolean().value());
  // Floats are compared by bit pattern because == cannot do it: -0.0f equals 0.0f, and a NaN
  // differs even from itself. The sign of zero and the NaN payload must both survive.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(d.f32().value()), 0x80000000u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(d.f32().value()), 0x7FC00123u);
  EXPECT_EQ(d.f64().value(), 0.1);
  EXPECT_EQ(d.string().value(), text);
  EXPECT_EQ(d.string().value(), "");
  EXPECT_EQ(d.bytes().value(), blob);
  EXPECT_FALSE(d.option_tag().value());
  EXPECT_TRUE(d.option_tag().value());
  // The argument is the number of variants, so with 7 the highest accepted position is 6.
  EXPECT_EQ(d.variant(7).value(), 6u);
  EXPECT_EQ(d.remaining(), 0u);
}

// Records as the persisted formats write them.
TEST(Coding, RecordBytes) {
  // A section location: offset 8192, length 40, seventh variant.
  Encoder loc;
  // 8192 is 64 * 128, so its low group is empty and it is written 0x80, 0x40. 40 and 6 each fit in
  // one byte.
  loc.put_varint(8192);
  loc.put_varint(40);
  loc.put_variant(6);
  EXPECT_EQ(loc.bytes(), (Bytes{0x80, 0x40, 0x28, 0x06}));

  // Graph parameters m 16, ef_construction 100, ml 1/ln 16, seed 42, max_level 8.
  Encoder params;
  params.put_varint(16);
  params.put_varint(100);
  // A float takes four fixed little-endian bytes, here the bits 0x3EB8AA3B, while the integers
  // around it are varints or a raw byte.
  params.put_f32(0.36067376f);
  params.put_varint(42);
  params.put_u8(8);
  EXPECT_EQ(params.bytes(), (Bytes{0x10, 0x64, 0x3B, 0xAA, 0xB8, 0x3E, 0x2A, 0x08}));

  // The empty manifest, read field by field; bytes after it are ignored.
  const Bytes manifest{0x00, 0x00, 0x00, 0x08, 0x3A, 0x30, 0x00, 0x00, 0x00, 0x00,
                       0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xEE, 0xFF};
  Decoder d(manifest);
  EXPECT_EQ(d.count().value(), 0u);
  EXPECT_FALSE(d.option_tag().value());
  EXPECT_EQ(d.varint<std::uint32_t>().value(), 0u);
  // The length byte 0x08 is followed by eight raw bytes, which moves the position from 3 to 12.
  // The six one-byte reads after it end at 18, just before the two trailing bytes.
  EXPECT_EQ(d.bytes().value(), (Bytes{0x3A, 0x30, 0, 0, 0, 0, 0, 0}));
  for (int map = 0; map < 3; ++map) EXPECT_EQ(d.count().value(), 0u);
  EXPECT_FALSE(d.option_tag().value());
  EXPECT_EQ(d.count().value(), 0u);
  EXPECT_FALSE(d.option_tag().value());
  EXPECT_EQ(d.position(), 18u);
  EXPECT_EQ(d.remaining(), 2u);
}

TEST(Coding, SequenceOfRecords) {
  Encoder e;
  e.put_count(3);
  for (std::uint32_t v : {1u, 300u, 70000u}) e.put_varint(v);
  Decoder d(e.bytes());
  // sequence reads the count itself and then calls the callback for the elements, so the callback
  // must consume exactly one element from the Decoder it is given.
  auto r = d.sequence<std::uint32_t>([](Decoder& x) { return x.varint<std::uint32_t>(); });
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r.value(), (std::vector<std::uint32_t>{1, 300, 70000}));

  // An element failure stops the sequence with the element's message.
  const Bytes truncated{0x02, 0x01, 0x80};
  // The count 2 passes because two bytes remain. The first element reads 1, and the second stops
  // at 0x80, which promises a byte that is not there.
  Decoder t(truncated);
  auto bad = t.sequence<std::uint32_t>([](Decoder& x) { return x.varint<std::uint32_t>(); });
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, END_OF_BUFFER);
}

TEST(Coding, DecoderFailures) {
  // A read gives its error message, or nothing when it succeeded.
  using Read = std::function<std::optional<std::string>(Decoder&)>;
  // The reads return results of different value types. This wrapper reduces them to one signature
  // so that a single table can hold them.
  auto read = [](auto f) -> Read {
    return [f](Decoder& d) -> std::optional<std::string> {
      auto r = f(d);
      if (r.ok()) return std::nullopt;
      return r.error().message;
    };
  };
  const Read u8 = read([](Decoder& d) { return d.u8(); });
  const Read boolean = read([](Decoder& d) { return d.boolean(); });
  const Read v16 = read([](Decoder& d) { return d.varint<std::uint16_t>(); });
  const Read v32 = read([](Decoder& d) { return d.varint<std::uint32_t>(); });
  const Read v64 = read([](Decoder& d) { return d.varint<std::uint64_t>(); });
  const Read z32 = read([](Decoder& d) { return d.zigzag<std::int32_t>(); });
  const Read f32 = read([](Decoder& d) { return d.f32(); });
  const Read f64 = read([](Decoder& d) { return d.f64(); });
  const Read str = read([](Decoder& d) { return d.string(); });
  const Read bytes = read([](Decoder& d) { return d.bytes(); });
  const Read count = read([](Decoder& d) { return d.count(); });
  const Read option = read([](Decoder& d) { return d.option_tag(); });
  const Read variant7 = read([](Decoder& d) { return d.variant(7); });

  struct Case {
    const char* what;
    Bytes input;
    Read read;
    std::string_view message;
  };
  // Which error wins depends on the order of checks. {0xFF, 0xFF} as u16 runs out of input before
  // its third byte, whereas a third byte of 4 would set bit 16 and is rejected as a varint. A
  // variant position must first fit 32 bits and only then be below 7. The string with a cut UTF-8
  // sequence has its full declared length, so it fails validation, not the bounds check.
  const Case cases[] = {
      // Truncation inside each kind of value.
      {"empty u8", {}, u8, END_OF_BUFFER},
      {"empty bool", {}, boolean, END_OF_BUFFER},
      {"empty varint", {}, v32, END_OF_BUFFER},
      {"varint cut after continuation", {0x80}, v64, END_OF_BUFFER},
      {"u16 varint cut", {0xFF, 0xFF}, v16, END_OF_BUFFER},
      {"zigzag cut", {0x81}, z32, END_OF_BUFFER},
      {"f32 of 3 bytes", {1, 2, 3}, f32, END_OF_BUFFER},
      {"f64 of 7 bytes", {1, 2, 3, 4, 5, 6, 7}, f64, END_OF_BUFFER},
      {"string cut", {0x05, 'a', 'b'}, str, END_OF_BUFFER},
      {"string length cut", {0x85}, str, END_OF_BUFFER},
      {"bytes cut", {0x03, 0x01}, bytes, END_OF_BUFFER},
      {"empty option", {}, option, END_OF_BUFFER},
      {"empty variant", {}, variant7, END_OF_BUFFER},
      // Varint limits: too long, or excess bits in the last allowed byte.
      {"u16 third byte 4", {0xFF, 0xFF, 0x04}, v16, VARINT_UNTERMINATED},
      {"u16 four bytes", {0x80, 0x80, 0x80, 0x00}, v16, VARINT_UNTERMINATED},
      {"u32 fifth byte 16", {0xFF, 0xFF, 0xFF, 0xFF, 0x10}, v32, VARINT_UNTERMINATED},
      {"u32 six bytes", {0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, v32, VARINT_UNTERMINATED},
      {"u64 tenth byte 2",
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02},
       v64,
       VARINT_UNTERMINATED},
      {"u64 eleven bytes",
       {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
       v64,
       VARINT_UNTERMINATED},
      {"i32 zigzag too long", {0xFF, 0xFF, 0xFF, 0xFF, 0x1F}, z32, VARINT_UNTERMINATED},
      {"string length over-long",
       {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
       str,
       VARINT_UNTERMINATED},
      // Option bytes, booleans, variant positions.
      {"option byte 2", {0x02}, option, INVALID_OPTION_TAG},
      {"option byte 255", {0xFF}, option, INVALID_OPTION_TAG},
      {"bool byte 2", {0x02}, boolean, DESERIALIZATION_FAILED},
      {"variant 7 of 7", {0x07}, variant7, DESERIALIZATION_FAILED},
      {"variant beyond u32", {0xFF, 0xFF, 0xFF, 0xFF, 0x10}, variant7, VARINT_UNTERMINATED},
      // Invalid UTF-8.
      {"bad continuation", {0x02, 0xC3, 0x28}, str, INVALID_UTF8},
      {"lone continuation", {0x01, 0x80}, str, INVALID_UTF8},
      {"overlong slash", {0x02, 0xC0, 0xAF}, str, INVALID_UTF8},
      {"overlong three-byte", {0x03, 0xE0, 0x80, 0x80}, str, INVALID_UTF8},
      {"surrogate", {0x03, 0xED, 0xA0, 0x80}, str, INVALID_UTF8},
      {"above U+10FFFF", {0x04, 0xF4, 0x90, 0x80, 0x80}, str, INVALID_UTF8},
      {"truncated sequence", {0x02, 0xE2, 0x82}, str, INVALID_UTF8},
      {"byte FF", {0x01, 0xFF}, str, INVALID_UTF8},
      // Counts that the remaining bytes cannot hold.
      {"count 3 with 2 bytes left", {0x03, 0x00, 0x00}, count, END_OF_BUFFER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Decoder d(c.input);
    // A read that wrongly succeeds yields nullopt, which differs from every expected message, so
    // it fails here too.
    EXPECT_EQ(c.read(d), std::optional<std::string>(c.message));
  }
}

TEST(Coding, LastAllowedVarintBytesDecode) {
  // The largest values whose final byte sits exactly at each limit.
  const Bytes max16{0xFF, 0xFF, 0x03}, max32{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, zero{0x80, 0x00};
  Decoder d16(max16);
  EXPECT_EQ(d16.varint<std::uint16_t>().value(), 0xFFFF);
  Decoder d32(max32);
  EXPECT_EQ(d32.varint<std::uint32_t>().value(), 0xFFFFFFFFu);
  // A longer-than-shortest form within the limit is still read.
  Decoder padded(zero);
  // The Encoder would write zero as a single 0x00, so decoding and encoding again need not
  // reproduce the input bytes.
  EXPECT_EQ(padded.varint<std::uint32_t>().value(), 0u);
  EXPECT_EQ(padded.position(), 2u);
}

TEST(Coding, HugeCountsFailBeforeAllocating) {
  // A count of 2^40 elements with a handful of bytes behind it: reserving it
  // would ask for terabytes and throw, so the failure proves nothing was
  // reserved.
  Encoder e;
  e.put_count(1ull << 40);
  e.put_u8(1);
  e.put_u8(2);
  {
    Decoder d(e.bytes());
    // The result is declared outside the macro because EXPECT_NO_THROW runs its statement in an
    // inner block, and it needs some initial value, here an error.
    DecodeResult<std::vector<std::uint64_t>> r = Err(DecodeError{});
    EXPECT_NO_THROW(r = d.sequence<std::uint64_t>(
                        [](Decoder& x) { return x.varint<std::uint64_t>(); }));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, END_OF_BUFFER);
  }
  {
    Decoder d(e.bytes());
    DecodeResult<std::vector<std::uint8_t>> r = Err(DecodeError{});
    // The same leading varint is now read as a byte length, so bytes() has to check it against the
    // input before allocating as well.
    EXPECT_NO_THROW(r = d.bytes());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, END_OF_BUFFER);
  }
  {
    Encoder s;
    // The length varint takes 10 bytes, leaving the position at 10. With 64-bit sizes, adding 2^64
    // - 1 to that wraps to 9, which looks in range, so a bounds check has to compare the length
    // with the bytes remaining.
    s.put_varint(~0ull);  // a string length of 2^64 - 1
    Decoder d(s.bytes());
    DecodeResult<std::string> r = Err(DecodeError{});
    EXPECT_NO_THROW(r = d.string());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, END_OF_BUFFER);
  }
  // A count exactly equal to the bytes left is accepted.
  const Bytes exact{0x02, 0x05, 0x06};
  Decoder d(exact);
  // An element takes at least one byte, so a count may equal the bytes left but not exceed them.
  // Reading the count does not consume the elements.
  EXPECT_EQ(d.count().value(), 2u);
}

TEST(Coding, Utf8Validation) {
  struct Case {
    Bytes bytes;
    bool valid;
  };
  // Overlong forms spell a code point in more bytes than it needs: 0xC1 0xBF would be U+007F,
  // which fits one byte, and 0xF0 0x8F 0xBF 0xBF would be U+FFFF, which fits three. A lead byte of
  // 0xF5 starts at U+140000, past the last code point, and 0x28 is not a continuation byte.
  const Case cases[] = {
      {{}, true},
      {{'a', 'b'}, true},
      {{0xC2, 0x80}, true},              // U+0080
      {{0xEF, 0xBF, 0xBF}, true},        // U+FFFF
      {{0xED, 0x9F, 0xBF}, true},        // U+D7FF, just below the surrogates
      {{0xF4, 0x8F, 0xBF, 0xBF}, true},  // U+10FFFF
      {{0xC1, 0xBF}, false},             // overlong
      {{0xF0, 0x8F, 0xBF, 0xBF}, false}, // overlong four-byte
      {{0xF5, 0x80, 0x80, 0x80}, false},
      {{0xE2, 0x28, 0xA1}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
}

}  // namespace
}  // namespace kelvara::coding
