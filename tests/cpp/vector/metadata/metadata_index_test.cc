/*
 * Pins how JSON metadata becomes per-field slot bitmaps and how that index is stored and read
 * back. The JSON tests index documents and inspect the keyword, numeric and boolean fields
 * directly; the byte tests compare the written form with hand-built bytes, then feed truncated,
 * oversized and malformed input to the reader. Small little-endian writers build those inputs. The
 * layout is an optional header, the fields, then an optional section telling 7.0 from 7. The last
 * test goes below the index, to the reader of the portable Roaring form that the fields embed.
 */
#include "vector/metadata/metadata_index.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace kelvara::vector::metadata {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bitmap of(std::initializer_list<std::uint32_t> slots) {
  Bitmap b;
  for (auto s : slots) b.add(s);
  return b;
}

// Writes the lowest byte first, as the stored form does: 65537 becomes 1, 0, 1, 0.
void put_u32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Takes a 32-bit value and keeps its low 16 bits, so callers can pass the result of arithmetic
// such as card - 1 without a cast.
void put_u16(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
// Writes the characters alone; the caller puts the length in front.
void put_str(Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }
void put_f64(Bytes& b, double d) {
  auto bits = std::bit_cast<std::uint64_t>(d);
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

// The form without its number representations section: what the older
// writer produced for the same index.
Bytes representations_cut(const Bytes& b) {
  const std::uint8_t* tag = NUMBER_REPRESENTATIONS_TAG;
  // Searches from the end, so the last occurrence of the tag is the one cut. The test for four
  // remaining bytes must come before std::equal, which would otherwise read past the end. Input
  // without a tag comes back whole, which lets callers compare the result with the input to show
  // that no section was written.
  for (std::size_t at = b.size(); at-- > 0;) {
    if (b.size() - at >= 4 && std::equal(tag, tag + 4, b.begin() + static_cast<std::ptrdiff_t>(at)))
      return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(at));
  }
  return b;
}

// Success yields "<ok>", so input that is wrongly accepted shows up as a text mismatch instead of
// an access to an error that is not there.
std::string read_error(const Bytes& b) {
  auto r = MetadataIndex::from_bytes(b);
  return r.ok() ? std::string("<ok>") : r.error().message();
}

TEST(MetadataIndexJson, IndexesOnlyScalarTopLevelValues) {
  MetadataIndex idx;
  // Null, arrays and objects create no field, and objects are not descended into, so "g" is
  // unknown as well. That leaves a, b and c.
  idx.index_json(5, Json::parse(R"({"a": 1, "b": "x", "c": true, "d": null, "e": [1], "f": {"g": 2}})"));
  ASSERT_EQ(idx.fields.size(), 3u);
  const auto& a = std::get<NumericIndex>(*idx.field("a"));
  ASSERT_EQ(a.entries.size(), 1u);
  // Integers are keyed as doubles, so 1 is found under 1.0.
  EXPECT_EQ(a.entries.begin()->first, 1.0);
  EXPECT_EQ(a.entries.begin()->second, of({5}));
  EXPECT_EQ(*std::get<KeywordIndex>(*idx.field("b")).get("x"), of({5}));
  EXPECT_EQ(std::get<BooleanIndex>(*idx.field("c")).true_docs, of({5}));
  EXPECT_EQ(idx.field("g"), nullptr);

  // Not an object: nothing.
  MetadataIndex none;
  for (const char* text : {"5", "\"s\"", "[1, 2]", "null"}) none.index_json(1, Json::parse(text));
  EXPECT_TRUE(none.fields.empty());
}

TEST(MetadataIndexJson, FirstValueFixesKindAndNumbersShareEntries) {
  MetadataIndex idx;
  // Slot 1 fixes k as keyword, n as numeric and flag as boolean. Later values of another kind, the
  // 3 for k and the "yes" for flag, are dropped without changing the field.
  idx.index_json(1, Json::parse(R"({"k": "red", "n": 2, "flag": true})"));
  idx.index_json(2, Json::parse(R"({"k": 3, "n": 2.0, "flag": "yes"})"));
  idx.index_json(3, Json::parse(R"({"flag": true})"));
  // A second boolean for the same slot replaces the first: slot 3 must leave true_docs when it
  // enters false_docs.
  idx.index_json(3, Json::parse(R"({"flag": false})"));

  const auto& k = std::get<KeywordIndex>(*idx.field("k"));
  EXPECT_EQ(k.terms.size(), 1u);
  EXPECT_EQ(*k.get("red"), of({1}));

  const auto& n = std::get<NumericIndex>(*idx.field("n"));
  ASSERT_EQ(n.entries.size(), 1u);
  EXPECT_EQ(n.entries.at(2.0), of({1, 2}));
  // Since 2 and 2.0 share one entry, this separate bitmap is what remembers that slot 2 held a
  // float.
  EXPECT_EQ(n.integral_float_docs, of({2}));  // 2.0, not the integer 2

  const auto& flag = std::get<BooleanIndex>(*idx.field("flag"));
  EXPECT_EQ(flag.true_docs, of({1}));
  EXPECT_EQ(flag.false_docs, of({3}));
}

TEST(MetadataIndexJson, RemoveKeepsEmptyEntriesAndTheyPersist) {
  MetadataIndex idx;
  idx.index_json(1, Json::parse(R"({"k": "red", "n": -0.5, "b": false})"));
  idx.index_json(2, Json::parse(R"({"k": "blue"})"));
  // A full copy, so that removing an unknown slot can be shown to change nothing at all.
  const MetadataIndex before = idx;
  idx.remove(7);  // in no bitmap
  EXPECT_EQ(idx, before);

  // Removal clears the slot's bit but keeps the term, key or field it stood under. Lookups for
  // "red" therefore return an empty bitmap and not null, and the emptied entries are written and
  // read back like others.
  idx.remove(1);
  const auto& k = std::get<KeywordIndex>(*idx.field("k"));
  ASSERT_NE(k.get("red"), nullptr);
  EXPECT_TRUE(k.get("red")->isEmpty());
  EXPECT_TRUE(std::get<NumericIndex>(*idx.field("n")).entries.at(-0.5).isEmpty());
  EXPECT_TRUE(std::get<BooleanIndex>(*idx.field("b")).false_docs.isEmpty());

  auto bytes = idx.to_bytes();
  ASSERT_TRUE(bytes.ok());
  auto back = MetadataIndex::from_bytes(*bytes);
  ASSERT_TRUE(back.ok()) << back.error().message();
  ASSERT_NE(back->field("k"), nullptr);
  EXPECT_TRUE(std::get<KeywordIndex>(*back->field("k")).get("red")->isEmpty());
  EXPECT_EQ(std::get<NumericIndex>(*back->field("n")).entries.size(), 1u);
}

TEST(NumericIndex, RangesAreInclusiveAndEmptyWhenInverted) {
  MetadataIndex idx;
  // JSON text has no infinity, so this value is set on the object directly.
  Json inf = Json::object();
  inf["x"] = std::numeric_limits<double>::infinity();
  idx.index_json(0, Json::parse(R"({"x": -1})"));
  idx.index_json(1, Json::parse(R"({"x": -0.0})"));
  idx.index_json(2, Json::parse(R"({"x": 0})"));  // same key as -0.0
  idx.index_json(3, Json::parse(R"({"x": 2.5})"));
  idx.index_json(4, inf);
  const auto& n = std::get<NumericIndex>(*idx.field("x"));
  const double NaN = std::numeric_limits<double>::quiet_NaN();
  const double INF = std::numeric_limits<double>::infinity();
  // Five slots but four keys: -1, zero, 2.5 and infinity, because -0.0 and 0 compare equal.
  EXPECT_EQ(n.entries.size(), 4u);
  EXPECT_EQ(n.get_range(-1, 2.5), of({0, 1, 2, 3}));
  // The bounds compare equal, so this is a range of one key and not an inverted one.
  EXPECT_EQ(n.get_range(0.0, -0.0), of({1, 2}));
  EXPECT_EQ(n.get_range(-INF, INF), of({0, 1, 2, 3, 4}));
  EXPECT_EQ(n.get_range(3, 1e308), of({}));
  // Inverted bounds and a NaN on either side give an empty result. With 2.5 and -1 the start lies
  // after the end, so there is nothing between them to walk.
  for (auto [lo, hi] : {std::pair{INF, 1.0}, {2.5, -1.0}, {NaN, 10.0}, {-10.0, NaN}}) {
    EXPECT_TRUE(n.get_range(lo, hi).isEmpty()) << lo << " " << hi;
  }
  EXPECT_EQ(n.get_eq(NaN), nullptr);
}

TEST(MetadataIndexBytes, ExampleBytes) {
  // The header: "KMIX", version 1, two zero bytes.
  const Bytes header{'K', 'M', 'I', 'X', 1, 0, 0, 0};
  const auto with_header = [&](const Bytes& body) {
    Bytes out = header;
    out.insert(out.end(), body.begin(), body.end());
    return out;
  };
  // An empty index is the header followed by a field count of zero.
  EXPECT_EQ(*MetadataIndex().to_bytes(), with_header({0, 0, 0, 0}));
  for (const Bytes& form : {with_header({0, 0, 0, 0}), Bytes{0, 0, 0, 0}}) {  // the earlier form has no header
    auto empty = MetadataIndex::from_bytes(form);
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->fields.empty());
  }

  MetadataIndex color;
  color.index_json(1, Json::parse(R"({"color": "red"})"));
  color.index_json(3, Json::parse(R"({"color": "red"})"));
  // Reading along: one field, name length 5, "color", kind 0 for keyword, one term, length 3,
  // "red", then 0x14 = 20 bytes of bitmap. The bitmap holds the cookie 0x303A = 12346, one
  // container, key 0, cardinality less one (1), the offset 16 and the 16-bit values 1 and 3.
  const Bytes body{1, 0, 0, 0, 5, 0, 0, 0, 'c', 'o', 'l', 'o', 'r', 0, 1, 0, 0, 0, 3, 0, 0, 0, 'r', 'e', 'd',
                   0x14, 0, 0, 0, 0x3A, 0x30, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0x10, 0, 0, 0, 1, 0, 3, 0};
  EXPECT_EQ(*color.to_bytes(), with_header(body));
  for (const Bytes& form : {with_header(body), body}) {
    auto back = MetadataIndex::from_bytes(form);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*std::get<KeywordIndex>(*back->field("color")).get("red"), of({1, 3}));
  }
  // Another version of the header is refused.
  Bytes newer = with_header(body);
  // Byte 4, right after the four magic bytes, is the version.
  newer[4] = 2;
  EXPECT_EQ(MetadataIndex::from_bytes(newer).error().message(), "Unknown metadata index format version 2");

  // A boolean field (kind byte 1) with an empty false bitmap.
  MetadataIndex flag;
  flag.index_json(0, Json::parse(R"({"f": true})"));
  const Bytes fb = *flag.to_bytes();
  ASSERT_GT(fb.size(), 17u);
  // The kind sits at 8 + 4 + 4 + 1 = 17: header, field count, name length and the one-character
  // name.
  EXPECT_EQ(fb[17], 1);  // header, count, name length, "f"
  // An empty bitmap takes eight bytes, the cookie and a container count of zero, with its length
  // in front. It ends the form because the false bitmap is written last and an index without
  // numeric fields gets no section after it.
  const Bytes tail{8, 0, 0, 0, 0x3A, 0x30, 0, 0, 0, 0, 0, 0};
  ASSERT_GE(fb.size(), tail.size());
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), fb.end() - static_cast<std::ptrdiff_t>(tail.size())));

  // Numeric entries (kind byte 2) in ascending key order.
  MetadataIndex num;
  // The larger key is indexed first, so finding -1.0 in front shows that the writer goes by key
  // and not by insertion.
  num.index_json(0, Json::parse(R"({"x": 2.5})"));
  num.index_json(1, Json::parse(R"({"x": -1.0})"));
  const Bytes nb = *num.to_bytes();
  Bytes first_key;
  put_f64(first_key, -1.0);
  // header, count, name length, "x", kind, entry count, then the first key.
  ASSERT_GT(nb.size(), 30u);
  EXPECT_EQ(nb[17], 2);
  // The first key starts at 22, after the kind byte at 17 and the four-byte entry count; its eight
  // bytes end at 30.
  EXPECT_TRUE(std::equal(first_key.begin(), first_key.end(), nb.begin() + 22));
}

TEST(MetadataIndexBytes, RoundTripKeepsEverything) {
  // A fixed seed makes each run index the same documents.
  std::mt19937 rng(7);
  MetadataIndex idx;
  for (std::uint32_t slot = 0; slot < 3000; ++slot) {
    Json m = Json::object();
    m["kw"] = std::to_string(rng() % 50).append("t");
    // Quarter steps mix whole values such as 1.0 with fractions such as 1.25, so some slots land
    // in integral_float_docs and others do not.
    m["num"] = static_cast<double>(rng() % 100) / 4.0;
    m["b"] = (rng() % 2) == 0;
    // Each slot gets one of five such fields, so each of them covers only part of the slots.
    m[std::to_string(rng() % 5).append("sparse")] = static_cast<int>(rng() % 10);
    idx.index_json(slot * 7, m);  // gaps, and several containers
  }
  auto bytes = idx.to_bytes();
  ASSERT_TRUE(bytes.ok());
  auto back = MetadataIndex::from_bytes(*bytes);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, idx);  // integral floats included
  // Guards the equality above: two indexes that had both lost this bitmap would also compare
  // equal.
  EXPECT_FALSE(std::get<NumericIndex>(*back->field("num")).integral_float_docs.isEmpty());

  // Bytes after the last field are ignored.
  Bytes longer = *bytes;
  longer.insert(longer.end(), {0xFF, 0xFF, 0x01});
  auto again = MetadataIndex::from_bytes(longer);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *back);
}

TEST(MetadataIndexBytes, ReaderRefusesBadInput) {
  // The message for input that ends early. Several cases below expect it to show that a count or
  // length at its limit passes the check and fails only when the bytes run out.
  const std::string short_read = "failed to fill whole buffer";
  struct Case {
    const char* what;
    Bytes bytes;
    std::string message;
  };
  // Builds the start of a one-field form without the header, which the reader also accepts. What
  // follows the kind byte is up to each case.
  auto field_head = [](std::string_view name, std::uint8_t kind) {
    Bytes b;
    put_u32(b, 1);
    put_u32(b, static_cast<std::uint32_t>(name.size()));
    put_str(b, name);
    b.push_back(kind);
    return b;
  };
  std::vector<Case> cases;
  cases.push_back({"empty input", {}, short_read});
  // One byte short of the four-byte field count.
  cases.push_back({"three bytes", {0, 0, 0}, short_read});
  {
    Bytes b;
    put_u32(b, 10001);
    cases.push_back({"field count over the limit", b, "field count too large: 10001 > 10000"});
  }
  {
    Bytes b;
    put_u32(b, 10000);  // within the limit: the read then runs out
    cases.push_back({"field count at the limit", b, short_read});
  }
  {
    Bytes b;
    put_u32(b, 1);
    put_u32(b, 65537);
    cases.push_back({"name length over the limit", b, "field name length too large: 65537 > 65536"});
  }
  {
    Bytes b;
    put_u32(b, 1);
    put_u32(b, 65536);
    cases.push_back({"name longer than the input", b, short_read});
  }
  // The known kinds are 0 for keyword, 1 for boolean and 2 for numeric, so 3 is the first unknown
  // one.
  cases.push_back({"unknown kind", field_head("f", 3), "Unknown field index type: 3"});
  {
    Bytes b = field_head("f", 0);
    put_u32(b, 100000001);
    cases.push_back({"term count over the limit", b, "term count too large: 100000001 > 100000000"});
  }
  {
    Bytes b = field_head("f", 0);
    put_u32(b, 100000000);  // accepted, and nothing reserved for it
    cases.push_back({"term count at the limit", b, short_read});
  }
  {
    Bytes b = field_head("f", 0);
    put_u32(b, 1);
    put_u32(b, 65537);
    cases.push_back({"term length over the limit", b, "term length too large: 65537 > 65536"});
  }
  {
    Bytes b = field_head("f", 0);
    put_u32(b, 1);
    put_u32(b, 1);
    put_str(b, "t");
    // 16777217 is 2^24 + 1, one over the bitmap limit. The length is refused before its bytes are
    // read; otherwise the message would be about short input.
    put_u32(b, 16777217);
    cases.push_back({"term bitmap over the limit", b, "bitmap length too large: 16777217 > 16777216"});
  }
  {
    Bytes b = field_head("f", 1);
    put_u32(b, 16777217);
    cases.push_back({"true bitmap over the limit", b, "true bitmap too large: 16777217 > 16777216"});
  }
  {
    Bytes b = field_head("f", 1);
    // A valid empty bitmap, so that reading gets past the true bitmap and reaches the length of
    // the false one.
    put_u32(b, 8);
    put_u32(b, 12346);
    put_u32(b, 0);
    put_u32(b, 16777217);
    cases.push_back({"false bitmap over the limit", b, "false bitmap too large: 16777217 > 16777216"});
  }
  {
    Bytes b = field_head("f", 2);
    put_u32(b, 100000001);
    cases.push_back({"entries count over the limit", b, "entries count too large: 100000001 > 100000000"});
  }
  {
    Bytes b = field_head("f", 2);
    put_u32(b, 1);
    // NaN has no place in an ordering of keys, so the reader must refuse it. A valid empty bitmap
    // follows, which leaves the key as the one thing wrong.
    put_f64(b, std::numeric_limits<double>::quiet_NaN());
    put_u32(b, 8);
    put_u32(b, 12346);
    put_u32(b, 0);
    cases.push_back({"NaN numeric key", b, "Invalid numeric key: NaN"});
  }
  {
    Bytes b;
    put_u32(b, 1);
    put_u32(b, 2);
    // 0xC3 announces a two-byte character, but '(' is 0x28 and not a continuation byte in the
    // range 0x80 to 0xBF.
    b.push_back(0xC3);  // a lead byte followed by ASCII
    b.push_back('(');
    b.push_back(0);
    put_u32(b, 0);
    cases.push_back({"name not UTF-8", b, "invalid utf-8 sequence from index 0"});
  }
  {
    Bytes b = field_head("f", 0);
    put_u32(b, 1);
    put_u32(b, 3);
    // These three bytes would decode to U+D800, which UTF-8 does not allow even though the bit
    // pattern is well formed.
    put_str(b, "\xED\xA0\x80");  // an encoded surrogate
    put_u32(b, 0);
    cases.push_back({"term not UTF-8", b, "invalid utf-8 sequence from index 0"});
  }
  {
    Bytes b = field_head("f", 1);
    put_u32(b, 8);
    put_u32(b, 12345);  // not a Roaring cookie
    put_u32(b, 0);
    cases.push_back({"bitmap with a bad cookie", b, "Invalid Roaring bitmap: unknown cookie"});
  }
  for (const Case& c : cases) EXPECT_EQ(read_error(c.bytes), c.message) << c.what;

  // Every cut of a valid form fails without a partial index, except where
  // the fields end: bytes after them that are not a whole representations
  // section are skipped, as the older form's readers skip them.
  MetadataIndex idx;
  idx.index_json(1, Json::parse(R"({"k": "v", "b": true, "n": 3})"));
  const Bytes full = *idx.to_bytes();
  const Bytes fields_only = representations_cut(full);
  for (std::size_t cut = 0; cut < full.size(); ++cut) {
    auto r = MetadataIndex::from_bytes(std::span(full).first(cut));
    // Cuts from the end of the fields to three bytes beyond it leave no whole tag, so they read as
    // the older form. Once all four tag bytes are present, the section has to be complete, and a
    // cut inside it is an error.
    const bool tag_incomplete = cut >= fields_only.size() && cut < fields_only.size() + 4;
    ASSERT_EQ(r.ok(), tag_incomplete) << cut;
    if (r.ok()) {
      // An index read without the section must say that it cannot tell 7 from 7.0, so that callers
      // do not take missing data for a definite answer.
      EXPECT_FALSE(r->knows_number_representations()) << cut;
    }
  }
}

// Which slots hold 7.0 rather than 7 travels in a section after the fields;
// the older form, without it, still reads, but cannot tell them apart.
TEST(MetadataIndexBytes, NumberRepresentationsSection) {
  MetadataIndex idx;
  idx.index_json(1, Json::parse(R"({"n": 7, "k": "x"})"));
  idx.index_json(2, Json::parse(R"({"n": 7.0})"));
  const Bytes full = *idx.to_bytes();
  const Bytes older = representations_cut(full);

  // The section: tag, one numeric field named n, the bitmap of slot 2.
  Bytes section{'N', 'R', 'E', 'P'};
  put_u32(section, 1);
  put_u32(section, 1);
  put_str(section, "n");
  // 18 bytes for one value: cookie 4, container count 4, key and cardinality 4, offset 4 and the
  // value 2 take 2.
  put_u32(section, 18);
  for (std::uint8_t byte : {0x3A, 0x30, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 2, 0}) section.push_back(byte);
  // The fields end where the older form does, so what follows must be exactly the section.
  ASSERT_EQ(Bytes(full.begin() + static_cast<std::ptrdiff_t>(older.size()), full.end()), section);

  auto back = MetadataIndex::from_bytes(full);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, idx);
  EXPECT_TRUE(back->knows_number_representations());

  auto old = MetadataIndex::from_bytes(older);
  ASSERT_TRUE(old.ok()) << old.error().message();
  EXPECT_FALSE(old->knows_number_representations());
  EXPECT_FALSE(std::get<NumericIndex>(*old->field("n")).representations_known);
  // The entries do not depend on the section: both slots are still found under 7.0.
  EXPECT_EQ(std::get<NumericIndex>(*old->field("n")).entries.at(7.0), of({1, 2}));
  // Written again, it claims nothing it does not know.
  const Bytes rewritten = *old->to_bytes();
  // Cutting changes nothing, which shows that no tag was written. Writing a section here would
  // turn "unknown" into the claim that slot 2 held an integer.
  EXPECT_EQ(representations_cut(rewritten), rewritten);

  // Without numeric fields the older form is written unchanged.
  MetadataIndex words;
  words.index_json(0, Json::parse(R"({"k": "x", "b": true})"));
  const Bytes w = *words.to_bytes();
  EXPECT_EQ(representations_cut(w), w);

  // A section that does not match the fields is refused.
  const std::string not_numeric = "Number representations for a field that is not numeric: ";
  struct Case {
    const char* what;
    std::string name;
    std::uint32_t count;
    std::string message;
  };
  // The first two rows name a field that cannot have representations. A count of 10001 is refused
  // before a name is read, while a count of 2 passes the limit and runs out of bytes after the
  // single entry supplied.
  for (const Case& c : {Case{"keyword field", "k", 1, not_numeric + "k"},
                        Case{"unknown field", "zz", 1, not_numeric + "zz"},
                        Case{"count over the limit", "n", 10001, "numeric field count too large: 10001 > 10000"},
                        Case{"count beyond the bytes", "n", 2, "failed to fill whole buffer"}}) {
    Bytes b = older;
    b.insert(b.end(), {'N', 'R', 'E', 'P'});
    put_u32(b, c.count);
    put_u32(b, static_cast<std::uint32_t>(c.name.size()));
    put_str(b, c.name);
    // The bitmap is valid and empty, so each refusal comes from the name or the count.
    put_u32(b, 8);
    put_u32(b, 12346);
    put_u32(b, 0);
    EXPECT_EQ(read_error(b), c.message) << c.what;
  }
}

// Portable serialisations that a bitmap reader must refuse: each would
// decode into a bitmap that breaks later operations.
TEST(PortableBitmap, RefusesMalformedContainers) {
  // Builds the cookie, container count, headers and offsets of a form without run containers; the
  // caller appends the values. Headers are pairs of key and cardinality, the latter stored less
  // one so that a full container of 65536 still fits 16 bits.
  auto no_runs = [](std::vector<std::pair<std::uint32_t, std::uint32_t>> headers) {
    Bytes b;
    put_u32(b, 12346);
    put_u32(b, static_cast<std::uint32_t>(headers.size()));
    for (auto [key, card] : headers) {
      put_u16(b, key);
      put_u16(b, card - 1);
    }
    for (std::size_t i = 0; i < headers.size(); ++i) put_u32(b, 0);  // offsets (unused)
    return b;
  };
  // Builds a complete form with a single run container under key 0. Each run is a start and a
  // length less one, so {10, 5} covers 10 to 15, which is six values.
  auto one_run_container = [](std::vector<std::pair<std::uint32_t, std::uint32_t>> runs, std::uint32_t card) {
    Bytes b;
    // With this cookie the upper 16 bits hold the container count less one, here 0. The next byte
    // is the set of run flags, with bit 0 marking the first container as runs. With so few
    // containers the format has no offsets.
    put_u32(b, 12347);  // one container, with run flags
    b.push_back(1);
    put_u16(b, 0);
    put_u16(b, card - 1);
    put_u16(b, static_cast<std::uint32_t>(runs.size()));
    for (auto [start, len] : runs) {
      put_u16(b, start);
      put_u16(b, len);
    }
    return b;
  };
  struct Case {
    const char* what;
    Bytes bytes;
    std::string reason;
  };
  std::vector<Case> cases;
  {
    Bytes b = no_runs({{0, 2}});
    put_u16(b, 5);
    put_u16(b, 3);
    cases.push_back({"unsorted array", b, "array container not sorted"});
  }
  {
    // Ascending order must be strict: a repeated value would make the cardinality count one
    // element twice.
    Bytes b = no_runs({{0, 2}});
    put_u16(b, 5);
    put_u16(b, 5);
    cases.push_back({"repeated array value", b, "array container not sorted"});
  }
  {
    Bytes b = no_runs({{3, 1}, {2, 1}});
    put_u16(b, 1);
    put_u16(b, 1);
    cases.push_back({"keys not ascending", b, "container keys not ascending"});
  }
  {
    // Above 4096 values a container is a bitset of 65536 bits, that is 8192 bytes. The header
    // promises 5000 values and the bitset holds none, so a reader that trusted the header would
    // report a wrong size.
    Bytes b = no_runs({{0, 5000}});
    b.resize(b.size() + 8192, 0);  // a bitset with no bit set
    cases.push_back({"bitset cardinality", b, "bitset container cardinality mismatch"});
  }
  {
    // Three values are declared, needing six bytes, but only two bytes follow.
    Bytes b = no_runs({{0, 3}});
    put_u16(b, 1);
    cases.push_back({"truncated array", b, "truncated array container"});
  }
  {
    Bytes b;
    put_u32(b, 12346);
    // Keys have 16 bits, so a bitmap has at most 65536 containers.
    put_u32(b, 70000);
    cases.push_back({"too many containers", b, "too many containers"});
  }
  // The run would cover 65530 to 65540, beyond the last 16-bit value. The cardinality 11 agrees
  // with it, so the range is the only thing wrong.
  cases.push_back({"run past 65535", one_run_container({{65530, 10}}, 11), "run past the container"});
  // The runs cover 10 to 15 and 12 to 13. Counted separately they give 6 + 2 = 8, matching the
  // header, so a check of the sum would not notice the overlap.
  cases.push_back({"overlapping runs", one_run_container({{10, 5}, {12, 1}}, 8), "runs overlap or not sorted"});
  // The run holds six values where the header says nine.
  cases.push_back({"run cardinality", one_run_container({{10, 5}}, 9), "run container cardinality mismatch"});
  cases.push_back({"no runs", one_run_container({}, 1), "empty run container"});
  for (const Case& c : cases) {
    auto r = read_portable_bitmap(c.bytes);
    ASSERT_FALSE(r.ok()) << c.what;
    // The prefix and the reason are compared separately, which leaves the text between them free.
    const std::string& msg = r.error().message();
    EXPECT_TRUE(msg.starts_with("Invalid Roaring bitmap: ")) << msg;
    EXPECT_TRUE(msg.ends_with(c.reason)) << c.what << ": " << msg;
  }

  // Well-formed forms of every container type read back exactly.
  Bitmap mixed;
  // The three groups fall into different containers: the multiples of 3 into key 0, 6000 values
  // from 70000 on into key 1, more than the 4096 an array may hold, and the range into key 3, with
  // 230000 itself left out.
  for (std::uint32_t v = 0; v < 10; ++v) mixed.add(v * 3);          // array
  for (std::uint32_t v = 0; v < 6000; ++v) mixed.add(70000 + v * 2);  // bitset
  mixed.addRange(200000, 230000);                                      // run after optimise
  for (bool optimise : {false, true}) {
    Bitmap b = mixed;
    // This changes how containers are stored but not which values they hold, so both passes
    // compare with the same bitmap.
    if (optimise) b.runOptimize();
    // The size must be asked for with the same portable flag as the write below, which fills the
    // buffer without knowing its length. It also has to follow runOptimize, since that can change
    // the size.
    Bytes bytes(b.getSizeInBytes(true));
    b.write(reinterpret_cast<char*>(bytes.data()), true);
    bytes.push_back(0xAB);  // unused trailing byte
    auto r = read_portable_bitmap(bytes);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, mixed);
  }
}

}  // namespace
}  // namespace kelvara::vector::metadata
