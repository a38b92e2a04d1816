/*
 * Pins the on-disk format byte by byte: the header, the footer, the manifest and the portable
 * bitmap inside it. Expected bytes are written out by hand, so a change that encoder and decoder
 * share still shows up, and round trips cover the larger values. The rest feeds damaged input to
 * the decoders, which must return an error for it. Manifest tests draw on full_manifest() for
 * realistic content and on a default manifest where fixed byte positions are needed.
 */
#include "kelv/format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvara::kelv {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(KelvFormat, Crc32IsZlibs) {
  // The nine digits are the customary check input for CRC-32, and 0xCBF43926 is its published
  // result.
  const std::string s = "123456789";
  EXPECT_EQ(crc32_of(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size())), 0xCBF43926u);
}

TEST(KelvFormat, HeaderBytesAndLenientReading) {
  KelvHeader h;
  h.dimensions = 128;
  // Eight different bytes make any slip in byte order visible; they appear as 8 down to 1 because
  // the low byte comes first.
  h.count = 0x0102030405060708ull;
  h.quantization = QuantizationCode::Sq8;
  h.metric = Metric::Cosine;
  h.hnsw_m = 32;
  h.hnsw_ef_construction = 200;
  h.hnsw_ef_search = 300;
  h.entry_point = 9;
  const auto b = h.to_bytes();
  const Bytes head(b.begin(), b.begin() + 48);
  // Integers are little-endian: 300 is 0x012C and so reads 44, 1. The count starts at byte 12
  // directly after the dimensions, and the entry point takes the eight bytes from 40.
  const Bytes want = {'K', 'E', 'L', 'V', 1, 0, 0, 0, 128, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1, 1, 1, 0, 0,
                      32,  0,   0,   0,   200, 0, 0, 0, 44, 1, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(head, want);
  for (std::size_t i = 48; i < b.size(); ++i) ASSERT_EQ(b[i], 0) << i;

  auto back = KelvHeader::from_bytes(b);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->to_bytes(), b);

  auto odd = b;
  // Unknown codes do not fail the read: quantization 9 falls back to F32 and metric 7 to L2, while
  // the major version is kept as found. Of the changes tried here, only the damaged magic is
  // refused.
  odd[header_offset::QUANTIZATION] = 9;
  odd[header_offset::METRIC] = 7;
  odd[header_offset::VERSION_MAJOR] = 3;
  back = KelvHeader::from_bytes(odd);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->quantization, QuantizationCode::F32);
  EXPECT_EQ(back->metric, Metric::L2);
  EXPECT_EQ(back->version_major, 3);

  odd[3] = 'X';
  auto bad = KelvHeader::from_bytes(odd);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), MSG_BAD_MAGIC);
  EXPECT_EQ(bad.error().kind(), io::ErrorKind::InvalidData);
}

TEST(KelvFormat, FooterChecksEveryByteButTheVersion) {
  const KelvFooter f = KelvFooter::make(4096, 4122);
  const auto b = f.to_bytes();
  const Bytes head(b.begin(), b.begin() + 24);
  // The two arguments follow as eight-byte little-endian values: 4096 is 0x1000, giving 00 10, and
  // 4122 is 0x101A, giving 1A 10.
  const Bytes want = {0x02, 0xB0, 0xED, 0x0D, 1, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0x1A, 0x10, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(head, want);
  EXPECT_TRUE(KelvFooter::from_bytes(b).verify());

  auto v2 = KelvFooter::from_bytes(b);
  v2.version = 2;
  // The checksum covers the version, so it has to be computed again after the change. That it then
  // verifies shows that the version's value is not compared.
  v2.crc = v2.compute_crc();
  EXPECT_TRUE(KelvFooter::from_bytes(v2.to_bytes()).verify());

  // Flips one bit at a time. Damage to the version in bytes 4 to 7 is noticed through the checksum
  // alone, since verify() accepts other versions.
  for (std::size_t i = 0; i < 60; ++i) {
    auto damaged = b;
    damaged[i] ^= 0x01;
    EXPECT_FALSE(KelvFooter::from_bytes(damaged).verify()) << "byte " << i;
  }
}

TEST(KelvManifestCoding, EmptyManifestAndNodeLocationBytes) {
  // Three zero bytes stand for no nodes, no previous manifest and max_node_id 0. The 8 is the
  // length of the empty bitmap that follows, and the last six zeros are the three maps, the
  // metadata index, the config and the multivector offsets.
  EXPECT_EQ(KelvManifest{}.encode(), (Bytes{0, 0, 0, 8, 0x3A, 0x30, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  coding::Encoder e;
  encode_node_location(e, {8192, 40, SegmentType::MultiVectors});
  // Varints carry seven bits a byte, lowest first, with the top bit set while more follow. 8192 is
  // 64 * 128, so it becomes 0x80 0x40; 40 fits in one byte, 0x28, and the segment type ends the
  // record as 6.
  EXPECT_EQ(e.bytes(), (Bytes{0x80, 0x40, 0x28, 0x06}));
  coding::Encoder v;
  // 300 is 2 * 128 + 44, so the first byte is 44 with the top bit set, 0xAC, and the second is 2.
  v.put_varint(300);
  EXPECT_EQ(v.bytes(), (Bytes{0xAC, 0x02}));
}

KelvManifest full_manifest() {
  KelvManifest m;
  m.nodes = {{8192, 12, SegmentType::Vectors}, {16384, 12, SegmentType::Vectors}, {24576, 7, SegmentType::MultiVectors}};
  m.max_node_id = 1;
  m.deleted.add(1);
  m.id_to_index = {{"a", 0}};
  m.index_to_id = {{0, "a"}};
  m.metadata = {{0, Bytes{'{', '}'}}};
  m.metadata_index = Bytes{1, 2, 3};
  // The generation needs more than 32 bits, so a config value cut to that width would not survive
  // the round trip.
  m.config = {{"count", 1}, {"dimensions", 3}, {"segments_generation", 1ull << 40}};
  m.multivec_offsets = Bytes{};
  return m;
}

TEST(KelvManifestCoding, RoundTripsAndIgnoresTrailingBytes) {
  const KelvManifest m = full_manifest();
  Bytes bytes = m.encode();
  bytes.push_back(0xEE);
  auto back = KelvManifest::decode(bytes);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(back->nodes, m.nodes);
  EXPECT_EQ(back->deleted, m.deleted);
  EXPECT_EQ(back->id_to_index, m.id_to_index);
  EXPECT_EQ(back->index_to_id, m.index_to_id);
  EXPECT_EQ(back->metadata, m.metadata);
  EXPECT_EQ(back->metadata_index, m.metadata_index);
  EXPECT_EQ(back->config, m.config);
  EXPECT_EQ(back->multivec_offsets, m.multivec_offsets);
  // Comparing the encoded forms also covers what is not compared above, such as max_node_id.
  EXPECT_EQ(back->encode(), m.encode());
}

// The reader's form leaves out the slot -> id pairs but checks them as
// strictly: invalid UTF-8 there fails either way.
TEST(KelvManifestCoding, DecodingWithoutSlotToIdPairsKeepsTheRestAndTheChecks) {
  const KelvManifest m = full_manifest();
  auto lean = KelvManifest::decode(m.encode(), /*keep_index_to_id=*/false);
  ASSERT_TRUE(lean.ok()) << lean.error().message;
  EXPECT_TRUE(lean->index_to_id.empty());
  // Putting the pairs back must restore the original bytes, which shows that nothing else was
  // lost.
  lean->index_to_id = m.index_to_id;
  EXPECT_EQ(lean->encode(), m.encode());
  // A writer that holds its ids once, in id_to_index or flat, writes the
  // same bytes.
  lean->index_to_id.clear();
  // With this flag set, encode() derives the slot -> id pairs from the ids it holds, so
  // index_to_id can stay empty.
  lean->index_to_id_mirrors = true;
  EXPECT_EQ(lean->encode(), m.encode());
  KelvManifest two = m;
  // An empty id and one with two-byte characters check that lengths are counted in bytes: 0 and 5.
  two.id_to_index = {{"a", 0}, {"", 7}, {"\xC3\xA9t\xC3\xA9", 2}};
  two.index_to_id = {{0, "a"}, {7, ""}, {2, "\xC3\xA9t\xC3\xA9"}};
  KelvManifest flat = two;
  flat.id_to_index.resize(1);  // one pair listed, the rest flat after it
  flat.index_to_id.clear();
  flat.index_to_id_mirrors = true;
  // The calls follow the order of the pairs in "two", since the comparison is on bytes and the
  // order shows in them.
  flat.add_id("", 7);
  flat.add_id("\xC3\xA9t\xC3\xA9", 2);
  EXPECT_EQ(flat.encode(), two.encode());

  KelvManifest bad = m;
  // 0xC3 opens a two-byte character and 0x28 cannot continue it. encode() writes the id unchecked,
  // so the refusal comes from decode().
  bad.index_to_id = {{0, std::string("\xC3\x28")}};
  for (const bool keep : {true, false}) {
    auto back = KelvManifest::decode(bad.encode(), keep);
    ASSERT_FALSE(back.ok()) << keep;
    EXPECT_EQ(back.error().message, std::string(coding::INVALID_UTF8)) << keep;
  }
}

TEST(KelvManifestCoding, RepeatedConfigKeyTakesTheLaterValue) {
  coding::Encoder e;
  // The fields are put in the order decode() reads them. A count of zero and an absent option are
  // both a single 0 byte, so put_count(0) serves for either.
  for (int i = 0; i < 3; ++i) e.put_count(0);   // nodes, prev_manifest absent, max_node_id
  e.put_bytes(write_portable_bitmap(Bitmap()));
  for (int i = 0; i < 4; ++i) e.put_count(0);   // three maps, no metadata index
  e.put_count(2);
  e.put_string("metric");
  e.put_varint(1);
  e.put_string("metric");
  e.put_varint(2);
  e.put_count(0);
  auto m = KelvManifest::decode(e.bytes());
  ASSERT_TRUE(m.ok()) << m.error().message;
  EXPECT_EQ(m->config.at("metric"), 2u);
}

TEST(KelvManifestCoding, MalformedManifestsFailWithTheDecodersMessage) {
  const Bytes good = full_manifest().encode();
  struct Case {
    const char* what;
    Bytes bytes;
    std::string_view message;
  };
  Bytes bad_type = good;
  bad_type[1 + 3 + 2] = 7;  // nodes[0].segment_type: offset 8192 (2 bytes), length 12 (1 byte)
  Bytes bad_option = KelvManifest{}.encode();
  bad_option[1] = 2;  // prev_manifest option byte
  Bytes bad_bitmap = KelvManifest{}.encode();
  bad_bitmap[4] = 0x3B;  // cookie 12347 without run flags that fit
  // Ten bytes of seven bits are enough for 64, so a varint whose tenth byte still announces
  // another is refused. It sits where the node count is read.
  Bytes long_varint = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
  const Case cases[] = {
      {"segment type position 7", bad_type, coding::DESERIALIZATION_FAILED},
      {"option byte 2", bad_option, coding::INVALID_OPTION_TAG},
      {"bitmap", bad_bitmap, coding::DESERIALIZATION_FAILED},
      {"cut short", Bytes(good.begin(), good.begin() + 20), coding::END_OF_BUFFER},
      {"empty", Bytes{}, coding::END_OF_BUFFER},
      {"varint too long", long_varint, coding::VARINT_UNTERMINATED},
  };
  // The message is compared as well, so an input that fails for some other reason does not pass
  // unnoticed.
  for (const Case& c : cases) {
    auto m = KelvManifest::decode(c.bytes);
    ASSERT_FALSE(m.ok()) << c.what;
    EXPECT_EQ(m.error().message, c.message) << c.what;
  }
  // Every prefix of a real manifest fails cleanly.
  for (std::size_t n = 0; n < good.size(); ++n)
    EXPECT_FALSE(KelvManifest::decode(std::span(good.data(), n)).ok()) << n;
}

TEST(RoaringBytes, RoundTripsEveryContainerKind) {
  Bitmap arrays, bitset, runs;
  // Roaring groups values by their upper 16 bits: 1 and 5 share a container, while 70000 and
  // 4000000000 get one each.
  for (std::uint32_t v : {1u, 5u, 70000u, 4000000000u}) arrays.add(v);
  for (std::uint32_t v = 0; v < 20000; v += 2) bitset.add(v);  // > 4096 values: a bitset
  // addRange leaves out its upper end, so this is one run of 49900 values, 100 to 49999.
  runs.addRange(100, 50000);
  runs.addRange(1u << 20, (1u << 20) + 3);
  runs.runOptimize();
  for (const Bitmap* b : {&arrays, &bitset, &runs}) {
    const Bytes bytes = write_portable_bitmap(*b);
    auto back = read_portable_bitmap(bytes);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value(), *b);
    for (std::size_t n = 0; n < bytes.size(); ++n)
      ASSERT_FALSE(read_portable_bitmap(std::span(bytes.data(), n)).ok()) << n;
  }
  // The first two bytes are 0x303A, the cookie 12346 used when there are no run containers; the
  // last four are a container count of zero.
  EXPECT_EQ(write_portable_bitmap(Bitmap()), (Bytes{0x3A, 0x30, 0, 0, 0, 0, 0, 0}));
}

TEST(RoaringBytes, RefusesInconsistentContainers) {
  // One array container, key 0, two values: cookie, size 1, key/card, offset,
  // values.
  const auto array_of = [](std::uint16_t card_minus_1, std::vector<std::uint16_t> values, std::uint16_t key = 0) {
    Bytes b = {0x3A, 0x30, 0, 0, 1, 0, 0, 0};
    b.push_back(static_cast<std::uint8_t>(key));
    b.push_back(static_cast<std::uint8_t>(key >> 8));
    b.push_back(static_cast<std::uint8_t>(card_minus_1));
    b.push_back(static_cast<std::uint8_t>(card_minus_1 >> 8));
    // The offset is left at zero although the values start at byte 16. The first check below still
    // passes, so the reader does not insist on that field.
    for (int i = 0; i < 4; ++i) b.push_back(0);
    for (std::uint16_t v : values) {
      b.push_back(static_cast<std::uint8_t>(v));
      b.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    return b;
  };
  // The well-formed case comes first, so the refusals after it can be put down to the one thing
  // each changes. Cardinality is stored less one: 1 announces two values.
  EXPECT_TRUE(read_portable_bitmap(array_of(1, {3, 9})).ok());
  EXPECT_FALSE(read_portable_bitmap(array_of(1, {9, 3})).ok());  // unsorted
  EXPECT_FALSE(read_portable_bitmap(array_of(1, {3, 3})).ok());  // repeated
  EXPECT_FALSE(read_portable_bitmap(array_of(2, {3, 9})).ok());  // short
  EXPECT_FALSE(read_portable_bitmap(Bytes{1, 2, 3, 4, 0, 0, 0, 0}).ok());  // cookie
  // Container keys have 16 bits, so more than 65536 containers cannot have distinct keys.
  Bytes too_many = {0x3A, 0x30, 0, 0, 0x01, 0x00, 0x01, 0x00};  // 65537 containers
  EXPECT_FALSE(read_portable_bitmap(too_many).ok());
}

}  // namespace
}  // namespace kelvara::kelv
