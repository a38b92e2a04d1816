// The node storage byte form and the segment file: exact bytes, exact
// messages, damaged input.
#include "vector/hnsw/segment_persistence.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "types/coding.h"
#include "types/vector_rows.h"
#include "vector/hnsw/node_storage.h"
#include "vector/hnsw/node_storage_format.h"
#include "vector/hnsw/segment_manager.h"
#include "vector/hnsw/test_util.h"

namespace kelvara::vector::hnsw {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// ---- helpers --------------------------------------------------------------------------

NodeStorage float_storage(std::size_t d, std::size_t m, std::size_t nodes) {
  auto s = NodeStorage::create_float(d, m, 8);
  // EXPECT is used here because gtest's ASSERT macros return without a value, which a function
  // with a result cannot do.
  EXPECT_TRUE(s.ok());
  NodeStorage storage = std::move(s).value();
  const auto data = testing::random_vectors(nodes, d, 7);
  for (std::size_t i = 0; i < nodes; ++i) {
    const NodeId id = storage.allocate_node();
    EXPECT_TRUE(storage.set_vector(id, std::span<const float>(data.data() + i * d, d)).ok());
  }
  return storage;
}

// Rebuilds a storage from the byte form of `s`.
Result<NodeStorage, std::string> round_trip(const NodeStorage& s) {
  const auto rec = s.as_bytes();
  // The records do not describe their own layout, so the node count, record size, offsets and
  // limits are handed over beside the bytes.
  auto back = NodeStorage::from_bytes({reinterpret_cast<const std::uint8_t*>(rec.data()), rec.size()}, s.len(),
                                      s.node_size(), s.neighbors_offset(), s.vector_offset(), s.metadata_offset(),
                                      s.dimensions(), s.max_neighbors());
  if (!back.ok()) return back;
  // The records must be in place first, because the auxiliary reader checks node ids against the
  // node count. Upper-level lists and norms come from this blob and not from the records.
  auto applied = back->deserialize_auxiliary(s.serialize_auxiliary());
  if (!applied.ok()) return Err(applied.error());
  return back;
}

std::string parse_error(std::span<const std::uint8_t> bytes) {
  auto seg = parse_segment_file(bytes);
  // A successful load gives a marker text, so a test that expects an error fails with a readable
  // message rather than by asking a good result for its error.
  return seg.ok() ? "<loaded>" : seg.error().message();
}

// These overwrite bytes in place and leave the length alone, unlike the coding::encode_ functions,
// which append. The caller must keep the whole field inside the buffer.
void put32(Bytes& b, std::size_t at, std::uint32_t v) { coding::put_fixed32(b.data() + at, v); }
void put64(Bytes& b, std::size_t at, std::uint64_t v) { coding::put_fixed64(b.data() + at, v); }

// ---- auxiliary blob -----------------------------------------------------------------------

// Both segments give the same k nearest slots at the same distances, bit
// for bit, for 5 random d-dimensional queries.
void expect_same_answers(const FrozenSegment& a, const FrozenSegment& b, std::size_t d, std::size_t k,
                         std::size_t ef) {
  const auto queries = testing::random_vectors(5, d, 99);
  for (std::size_t q = 0; q < 5; ++q) {
    const std::span<const float> query(queries.data() + q * d, d);
    const auto want = a.search(query, k, ef);
    const auto got = b.search(query, k, ef);
    // The sizes must agree before the loop, which indexes both lists by the same position.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].slot, want[i].slot);
      EXPECT_EQ(got[i].distance, want[i].distance);
    }
  }
}

// With no nodes the blob is 3 flag bytes, an 8-byte norm count, an 8-byte sum count, 36 retired
// bytes and an 8-byte entry count, 63 in all. Ten nodes add ten 4-byte norms, giving 103 and
// moving every field after the norms by 40.
TEST(AuxiliaryBlobTest, QuotedLayouts) {
  const NodeStorage empty = float_storage(4, 16, 0);
  EXPECT_TRUE(empty.as_bytes().empty());
  EXPECT_EQ(empty.serialize_auxiliary(), Bytes(63, 0));

  const NodeStorage ten = float_storage(4, 16, 10);
  const Bytes blob = ten.serialize_auxiliary();
  ASSERT_EQ(blob.size(), 103u);
  EXPECT_EQ(Bytes(blob.begin(), blob.begin() + 3), Bytes(3, 0));
  EXPECT_EQ(coding::decode_fixed64(blob.data() + 3), 10u);
  float first;
  // The norms start at 11, after the flags and the count. The bytes are copied out because a float
  // at that offset is not aligned for a direct read.
  std::memcpy(&first, blob.data() + 11, 4);
  EXPECT_EQ(first, ten.norms()[0]);
  EXPECT_EQ(coding::decode_fixed64(blob.data() + 51), 0u);     // sums
  EXPECT_EQ(Bytes(blob.begin() + 59, blob.begin() + 95), Bytes(36, 0));
  EXPECT_EQ(coding::decode_fixed64(blob.data() + 95), 0u);     // entries

  // Levels 1 and 2 holding 3 and 0 ids.
  NodeStorage upper = float_storage(4, 16, 5);
  // The ids are given out of order on purpose: the expected bytes hold 4, 1, 3, so the writer has
  // to keep list order rather than sort.
  upper.set_neighbors_at_level(2, 1, {4, 1, 3});
  upper.set_neighbors_at_level(2, 2, {});
  const Bytes ub = upper.serialize_auxiliary();
  // Only node 2 has upper lists, so there is one entry. It takes 4 bytes of node id, 1 for the
  // number of levels, 2 + 12 for level 1 and 2 for the empty level 2, which makes 21. The 8-byte
  // entry count therefore starts 29 bytes from the end.
  EXPECT_EQ(coding::decode_fixed64(ub.data() + ub.size() - 29), 1u);
  EXPECT_EQ(Bytes(ub.end() - 21, ub.end()),
            (Bytes{2, 0, 0, 0, 2, 3, 0, 4, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 0, 0}));
}

TEST(AuxiliaryBlobTest, Sq8StateIsWrittenAndReadBack) {
  auto s = NodeStorage::create_sq8(8, 4, 8);
  ASSERT_TRUE(s.ok());
  NodeStorage sq = std::move(s).value();
  const auto data = testing::random_vectors(300, 8, 3);
  for (std::size_t i = 0; i < 300; ++i)
    ASSERT_TRUE(sq.set_vector(sq.allocate_node(), std::span<const float>(data.data() + i * 8, 8)).ok());
  // 300 vectors are enough to train the quantizer, whereas the single vector used further down is
  // not. The two storages cover both states of the trained flag.
  ASSERT_TRUE(sq.sq8_trained());
  const Bytes blob = sq.serialize_auxiliary();
  // The flags are the mode, whether it is trained and whether parameters follow. Here they do, so
  // the scale sits at offset 3, where a blob without parameters has its norm count.
  EXPECT_EQ(Bytes(blob.begin(), blob.begin() + 3), (Bytes{1, 1, 1}));
  float scale;
  std::memcpy(&scale, blob.data() + 3, 4);
  EXPECT_EQ(scale, sq.sq8_params()->scale);

  // The target starts as a float storage with the same number of nodes, which shows that the blob
  // alone turns it into a trained SQ8 storage.
  NodeStorage target = float_storage(8, 4, 300);
  ASSERT_TRUE(target.deserialize_auxiliary(blob).ok());
  EXPECT_TRUE(target.is_sq8());
  EXPECT_TRUE(target.sq8_trained());
  EXPECT_EQ(target.sq8_params()->offset, sq.sq8_params()->offset);
  EXPECT_EQ(target.sq8_params()->dimensions, 8u);
  EXPECT_EQ(target.sq8_sums(), sq.sq8_sums());
  EXPECT_EQ(target.norms(), sq.norms());

  // Untrained: mode 1, trained 0, no parameters; the training buffer stays behind.
  auto u = NodeStorage::create_sq8(8, 4, 8);
  NodeStorage untrained = std::move(u).value();
  ASSERT_TRUE(untrained.set_vector(untrained.allocate_node(), std::span<const float>(data.data(), 8)).ok());
  const Bytes ublob = untrained.serialize_auxiliary();
  EXPECT_EQ(Bytes(ublob.begin(), ublob.begin() + 3), (Bytes{1, 0, 0}));
  NodeStorage t2 = float_storage(8, 4, 1);
  ASSERT_TRUE(t2.deserialize_auxiliary(ublob).ok());
  EXPECT_TRUE(t2.is_sq8());
  EXPECT_FALSE(t2.sq8_trained());
  EXPECT_TRUE(t2.training_buffer().empty());
}

// Each node gets different values, so a mix-up between nodes shows. Node 5, for example, has slot
// 505, level 2, level-0 links 6 and 12, a level-1 link to 8 and level-2 links to 10 and 11, while
// node 39 has level 0 and no upper lists.
TEST(AuxiliaryBlobTest, RoundTripKeepsRecordsAndLists) {
  NodeStorage s = float_storage(6, 4, 40);
  for (NodeId n = 0; n < 40; ++n) {
    s.set_neighbors(n, std::vector<NodeId>{(n + 1) % 40, (n + 7) % 40});
    s.set_slot(n, 500 + n);
    s.set_level(n, static_cast<std::uint8_t>(n % 3));
    // A node has lists just up to its own level: none for level 0, one for level 1 and two for
    // level 2.
    if (n % 3 > 0) s.set_neighbors_at_level(n, 1, {(n + 3) % 40});
    if (n % 3 > 1) s.set_neighbors_at_level(n, 2, {(n + 5) % 40, (n + 6) % 40});
  }
  auto back = round_trip(s);
  ASSERT_TRUE(back.ok()) << back.error();
  const auto a = s.as_bytes();
  const auto b = back->as_bytes();
  ASSERT_EQ(a.size(), b.size());
  EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size()), 0);
  // The upper lists are not part of the record bytes, so the memcmp above says nothing about them
  // and they need a comparison of their own.
  EXPECT_EQ(testing::upper_lists(back.value()), testing::upper_lists(s));
  EXPECT_EQ(back->norms(), s.norms());
  // from_bytes is told only the level-0 limit, which is twice M, so 8 here has to come back as an
  // upper-level limit of 4. The level limit is not passed in either.
  EXPECT_EQ(back->max_neighbors_upper(), 4u);
  EXPECT_EQ(back->max_level(), 8u);
  EXPECT_FALSE(back->is_sq8());
  // The rebuilt record area has to start on a 64-byte boundary, wherever the input bytes happened
  // to lie.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.data()) % 64, 0u);
}

// Blob prefix up to and including the norm count.
Bytes blob_with_norms(std::uint64_t count, std::size_t present) {
  // The declared count and the number of norms really present are separate, so a blob can promise
  // more than it holds. A count of 10 with 3 present gives 3 + 8 + 12 = 23 bytes, and reading the
  // fourth norm fails at position 23.
  Bytes b{0, 0, 0};
  coding::encode_fixed64(b, count);
  b.resize(b.size() + 4 * present, 0);
  return b;
}

// Each bad blob is a valid one cut just before the field under test, with a bad value appended.
// Everything before the field still parses, so the error must come from that field.
TEST(AuxiliaryBlobTest, ReaderErrors) {
  const NodeStorage ten = float_storage(4, 16, 10);
  const Bytes good = ten.serialize_auxiliary();
  Bytes mode3 = good, mode2 = good, mode4 = good;
  mode3[0] = 3;
  mode2[0] = 2;
  mode4[0] = 4;
  // The ten norms end at 11 + 40 = 51, where the sum count begins. The value is one above the cap
  // of 1'000'000'000, which is itself still accepted.
  Bytes sums_cap = Bytes(good.begin(), good.begin() + 51);
  coding::encode_fixed64(sums_cap, 1'000'000'001);
  // Section B counts: codes at 59+10+2, metadata after it.
  Bytes codes_cap = Bytes(good.begin(), good.begin() + 71);
  coding::encode_fixed64(codes_cap, 1'000'000'001);
  Bytes meta_cap = Bytes(good.begin(), good.begin() + 79);
  coding::encode_fixed64(meta_cap, 1'000'000'001);
  // The three retired counts follow one another at 71, 79 and 87, and the entry count comes after
  // them at 95. All three are still checked although nothing is kept from them.
  Bytes orig_cap = Bytes(good.begin(), good.begin() + 87);
  coding::encode_fixed64(orig_cap, 1'000'000'001);
  Bytes huge_entries = Bytes(good.begin(), good.begin() + 95);
  // The entry count has no cap of its own. The reader has to stop at the first entry it cannot
  // read, at 95 + 8 = 103, and must not rely on the count to reserve memory.
  coding::encode_fixed64(huge_entries, ~std::uint64_t{0});
  Bytes far_entry = Bytes(good.begin(), good.begin() + 95);
  coding::encode_fixed64(far_entry, 1);
  // Ids run from 0 to 9, so 10 is the smallest one out of range. The entry has zero levels, which
  // leaves the node id as the only thing that can be refused.
  coding::encode_fixed32(far_entry, 10);  // node 10 of 10
  far_entry.push_back(0);
  Bytes far_link = Bytes(good.begin(), good.begin() + 95);
  coding::encode_fixed64(far_link, 1);
  // Node 3 is valid and its one-link list is well formed, so only the link to 99 is wrong.
  coding::encode_fixed32(far_link, 3);
  far_link.push_back(1);
  coding::encode_fixed16(far_link, 1);
  coding::encode_fixed32(far_link, 99);
  Bytes long_list = Bytes(good.begin(), good.begin() + 95);
  coding::encode_fixed64(long_list, 1);
  coding::encode_fixed32(long_list, 3);
  long_list.push_back(1);
  // Upper levels hold at most M links, not the 2 * M allowed at level 0. All 17 ids are valid, so
  // the refusal can come only from the count.
  coding::encode_fixed16(long_list, 17);  // M is 16
  for (int i = 0; i < 17; ++i) coding::encode_fixed32(long_list, 1);

  struct Case {
    const char* what;
    Bytes blob;
    std::string error;  // empty: accepted
  };
  // Positions in the messages count from the start of the blob. At exactly the norm cap the count
  // passes and the read then fails for lack of data, which separates the cap check from the length
  // check.
  const Case cases[] = {
      {"empty", {}, "Data too short: need 1 bytes at position 0, have 0"},
      {"mode 3", mode3, ""},
      {"mode 2", mode2, "PQ storage mode is no longer supported"},
      {"mode 4", mode4, "Invalid storage mode: 4"},
      {"norm cap", blob_with_norms(1'000'000'001, 0), "Norms length 1000000001 exceeds safety cap"},
      {"norm cap exact", blob_with_norms(1'000'000'000, 0), "Data too short: need 4 bytes at position 11, have 11"},
      {"cut in norms", blob_with_norms(10, 3), "Data too short: need 4 bytes at position 23, have 23"},
      {"sum cap", sums_cap, "SQ8 sums length 1000000001 exceeds safety cap"},
      {"codes cap", codes_cap, "RaBitQ codes length 1000000001 exceeds safety cap"},
      {"metadata cap", meta_cap, "RaBitQ metadata length 1000000001 exceeds safety cap"},
      {"originals cap", orig_cap, "RaBitQ originals length 1000000001 exceeds safety cap"},
      {"huge entry count", huge_entries, "Data too short: need 4 bytes at position 103, have 103"},
      {"entry beyond nodes", far_entry, "Upper-level entry for node 10 beyond node count 10"},
      {"link beyond nodes", far_link, "Node 3 links to node 99 beyond node count 10"},
      {"list above M", long_list, "Node 3 has 17 neighbors at level 1 (max 16)"},
  };
  for (const Case& c : cases) {
    // Every case reads into a new storage, so nothing a previous read changed can affect the next
    // one.
    NodeStorage target = float_storage(4, 16, 10);
    auto r = target.deserialize_auxiliary(c.blob);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.what;
      EXPECT_FALSE(target.is_sq8()) << c.what;
    } else {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error(), c.error) << c.what;
    }
  }
}

TEST(AuxiliaryBlobTest, RepeatedEntryKeepsTheLast) {
  NodeStorage target = float_storage(4, 16, 10);
  // The zeros stand for flags, a zero norm count, a zero sum count and the retired fields, 3 + 8 +
  // 8 + 36 = 55 bytes. The cut drops the old entry count so that a count of 2 can take its place.
  Bytes b = Bytes(63, 0);
  b.resize(55);  // up to the entry count
  coding::encode_fixed64(b, 2);
  // Both entries name node 5 with one level, linking first to 1 and then to 2. The second replaces
  // the first, so one entry with the list {2} remains, not two entries or a joined list.
  for (NodeId link : {1u, 2u}) {
    coding::encode_fixed32(b, 5);
    b.push_back(1);
    coding::encode_fixed16(b, 1);
    coding::encode_fixed32(b, link);
  }
  ASSERT_TRUE(target.deserialize_auxiliary(b).ok());
  EXPECT_EQ(target.upper_entries(), 1u);
  EXPECT_EQ(testing::upper_lists(target)[5], (std::vector<std::vector<NodeId>>{{2}}));
}

// ---- from_bytes ------------------------------------------------------------------------

TEST(FromBytesTest, LayoutAndLinkChecks) {
  // With M = 2 a record has 4 bytes before the links, 4 links up to 20, 4 floats up to 36 and 8
  // bytes for the slot word and level, up to 44.
  NodeStorage s = float_storage(4, 2, 3);  // node_size 44, vector_offset 20, metadata_offset 36
  s.set_neighbors(0, std::vector<NodeId>{1, 2});
  const auto raw = s.as_bytes();
  const Bytes rec(reinterpret_cast<const std::uint8_t*>(raw.data()),
                  reinterpret_cast<const std::uint8_t*>(raw.data()) + raw.size());
  Bytes far = rec;
  put32(far, 4, 3);  // node 0's first neighbour: 3 of 3
  Bytes many = rec;
  // Only the low byte of the count changes, from 2 to 5. The check has to come before the links
  // are walked, as a fifth link would be read from the vector's bytes.
  many[0] = 5;  // count 5 > max_neighbors 4
  // The same records padded to 64 bytes each, as older files hold them.
  Bytes padded(3 * 64, 0);
  // Only the distance between records grows, from 44 to 64. The offsets inside a record stay the
  // same, so the same layout with another node_size must read both forms.
  for (std::size_t i = 0; i < 3; ++i) std::memcpy(padded.data() + i * 64, rec.data() + i * 44, 44);

  struct Case {
    const char* what;
    const Bytes* data;
    RecordLayout layout;
    std::string error;
  };
  const RecordLayout ok{3, 44, 4, 20, 36, 4, 4};
  // Copies the valid layout and changes one field, leaving the shared original untouched for the
  // next case.
  auto with = [&](auto change) {
    RecordLayout l = ok;
    change(l);
    return l;
  };
  // A field may not run into the next one. Five dimensions end the vector at 20 + 20 = 40, past
  // the slot at 36, and five links end at 4 + 20 = 24, past the vector at 20. A length of 4 needs
  // 176 bytes where 132 are given.
  const Case cases[] = {
      {"valid", &rec, ok, ""},
      {"padded to 64", &padded, with([](RecordLayout& l) { l.node_size = 64; }), ""},
      {"too long", &rec, with([](RecordLayout& l) { l.len = 4; }),
       "Invalid segment: len=4 * node_size=44 exceeds data.len()=132"},
      {"neighbors offset", &rec, with([](RecordLayout& l) { l.neighbors_offset = 44; }),
       "Invalid segment: neighbors_offset 44 >= node_size 44"},
      {"vector offset", &rec, with([](RecordLayout& l) { l.vector_offset = 70; }),
       "Invalid segment: vector_offset 70 >= node_size 44"},
      {"node size 0", &rec, with([](RecordLayout& l) { l.node_size = 0; }),
       "Invalid segment: node_size 0 with 3 nodes"},
      {"unaligned node size", &rec, with([](RecordLayout& l) { l.node_size = 43; }), "does not fit node_size 43"},
      {"vector past slot", &rec, with([](RecordLayout& l) { l.dimensions = 5; }), "does not fit node_size 44"},
      {"slot past record", &rec, with([](RecordLayout& l) { l.metadata_offset = 40; }), "does not fit node_size 44"},
      {"list past vector", &rec, with([](RecordLayout& l) { l.max_neighbors = 5; }), "does not fit node_size 44"},
      {"misaligned vector", &rec, with([](RecordLayout& l) { l.vector_offset = 21; }), "does not fit node_size 44"},
      {"link beyond nodes", &far, ok, "Invalid segment: node 0 links to node 3 beyond node count 3"},
      {"count above max", &many, ok, "Invalid segment: node 0 has 5 level-0 neighbors (max 4)"},
  };
  for (const Case& c : cases) {
    const RecordLayout& l = c.layout;
    auto r = NodeStorage::from_bytes(*c.data, l.len, l.node_size, l.neighbors_offset, l.vector_offset,
                                     l.metadata_offset, l.dimensions, l.max_neighbors);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
      EXPECT_EQ(r->len(), 3u);
      EXPECT_EQ(r->neighbors(0).size(), 2u);
    } else {
      ASSERT_FALSE(r.ok()) << c.what;
      // Matching a part of the message is enough, because the layout cases quote only its ending.
      EXPECT_NE(r.error().find(c.error), std::string::npos) << c.what << ": " << r.error();
    }
  }
  // Zero nodes with node_size 0 is an empty storage.
  auto empty = NodeStorage::from_bytes({}, 0, 0, 0, 0, 0, 4, 4);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->is_empty());
}

// ---- segment file ------------------------------------------------------------------------

TEST(SegmentFileTest, HeaderBytes) {
  const FrozenSegment f = testing::frozen_segment_of(10);
  const Bytes file = encode_segment_file(f);
  // The entry point is written only when there is one, and every later offset in this test counts
  // on those four bytes.
  ASSERT_TRUE(f.entry_point().has_value());
  // The fixed start adds up as magic 8, version 4, segment id 8, flag 1, entry point 4, metric
  // length 4, metric 1, parameter length 4 and parameters 8, which gives 42. Writing it out byte
  // by byte makes any change of the format fail here.
  Bytes expected{'K', 'V', 'S', 'E', 'G', 0, 0, 0, 2, 0, 0, 0};
  coding::encode_fixed64(expected, 0);  // segment id
  expected.push_back(1);
  coding::encode_fixed32(expected, *f.entry_point());
  coding::encode_fixed32(expected, 1);
  expected.push_back(0);  // L2
  coding::encode_fixed32(expected, 8);
  const Bytes params{16, 100, 0x3B, 0xAA, 0xB8, 0x3E, 42, 8};
  expected.insert(expected.end(), params.begin(), params.end());
  ASSERT_EQ(expected.size(), 42u);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 42), expected);

  const NodeStorage& s = f.index().storage();
  // Seven 32-bit layout fields fill 42 to 70, then zeros pad the header so that the records start
  // at 128.
  EXPECT_EQ(coding::decode_fixed32(file.data() + 42), 10u);
  EXPECT_EQ(coding::decode_fixed32(file.data() + 46), s.node_size());
  EXPECT_EQ(coding::decode_fixed32(file.data() + 50), 4u);
  EXPECT_EQ(coding::decode_fixed32(file.data() + 66), 32u);  // max_neighbors
  EXPECT_EQ(Bytes(file.begin() + 70, file.begin() + 128), Bytes(58, 0));
  const auto rec = s.as_bytes();
  EXPECT_EQ(std::memcmp(file.data() + 128, rec.data(), rec.size()), 0);
  const std::size_t aux_at = 128 + rec.size();
  // The blob's length field sits right behind the records, and the blob has to reach exactly to
  // the end of the file with nothing after it.
  EXPECT_EQ(coding::decode_fixed64(file.data() + aux_at), file.size() - aux_at - 8);
}

TEST(SegmentFileTest, EntryFlagOtherThanOneMeansNone) {
  const FrozenSegment f = testing::frozen_segment_of(10);
  const Bytes with = encode_segment_file(f);
  // Flag 2 and no entry-point field; the header shrinks to 66 bytes and the
  // records still start at 128.
  Bytes without(with.begin(), with.begin() + 21);
  without[20] = 2;
  // Skipping bytes 21 to 25 drops the entry point, leaving 21 + 45 = 66 header bytes. A reader
  // with fixed offsets would misread all that follows, so it has to follow the flag.
  without.insert(without.end(), with.begin() + 25, with.begin() + 70);
  without.resize(128, 0);
  without.insert(without.end(), with.begin() + 128, with.end());
  auto loaded = parse_segment_file(without);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_FALSE(loaded->entry_point().has_value());
  EXPECT_EQ(loaded->len(), 10u);
  // A graph without an entry point gives no hits, even though its ten nodes are loaded.
  EXPECT_TRUE(loaded->search(std::vector<float>(8, 0.5f), 3, 10).empty());
}

TEST(SegmentFileTest, OnlyCosineGraphsKeepAndSaveNorms) {
  for (const Metric metric : {Metric::L2, Metric::InnerProduct, Metric::Cosine}) {
    const FrozenSegment f = testing::frozen_segment_of(50, 3, 8, metric);
    const std::size_t kept = metric == Metric::Cosine ? 50 : 0;
    EXPECT_EQ(f.index().storage().norms().size(), kept);
    const Bytes file = encode_segment_file(f);
    const std::size_t aux = 128 + f.index().storage().as_bytes().size();
    // The count lies behind the 8-byte blob length and the 3 flag bytes. It is 0 for L2 and inner
    // product, and that must load as no norms rather than as an error.
    EXPECT_EQ(coding::decode_fixed64(file.data() + aux + 8 + 3), kept);  // the blob's norm count
    auto back = parse_segment_file(file);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back->index().storage().norms(), f.index().storage().norms());
    expect_same_answers(f, back.value(), 8, 5, 50);
  }
}

TEST(SegmentFileTest, VersionOneLoadsWithoutAuxiliaryPart) {
  const FrozenSegment f = testing::frozen_segment_of(40, 1, 8, Metric::Cosine);
  const Bytes v2 = encode_segment_file(f);
  const std::size_t records = f.index().storage().as_bytes().size();
  // Version 1 has neither padding nor a blob: its records follow the header directly at 70. The
  // reader must therefore pick the start of the records by version.
  Bytes v1(v2.begin(), v2.begin() + 70);
  put32(v1, 8, 1);
  v1.insert(v1.end(), v2.begin() + 128, v2.begin() + 128 + static_cast<std::ptrdiff_t>(records));
  auto loaded = parse_segment_file(v1);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->len(), 40u);
  // Upper lists are stored only in the blob, so this older form comes back with level 0 alone.
  EXPECT_EQ(loaded->index().storage().upper_entries(), 0u);
  // Norms are derived from the vectors, as for every loaded cosine graph.
  ASSERT_EQ(loaded->index().storage().norms().size(), 40u);
  EXPECT_EQ(loaded->index().storage().norms(), f.index().storage().norms());
  // Links are read from the records, so a wrong start offset for version 1 would show up here.
  EXPECT_EQ(loaded->index().get_neighbors_level0(3), f.index().get_neighbors_level0(3));
}

TEST(SegmentFileTest, CosineSearchDoesNotTrustStoredNorms) {
  // Cosine search reads each node's stored squared norm; a file whose norms
  // were damaged must still give the exact distances of the vectors.
  const std::uint64_t d = 8;
  SegmentManager m = testing::manager_with(testing::segment_config(d, Metric::Cosine), 60);
  // Flushing turns the inserted vectors into the frozen segment read below. The reference taken
  // next points into the manager, which has to stay alive for the rest of the test.
  ASSERT_TRUE(m.flush().ok());
  const FrozenSegment& f = *m.frozen_segments().front();
  Bytes file = encode_segment_file(f);
  // Skips the 128-byte header, the records, the 8-byte blob length, 3 flag bytes and the 8-byte
  // norm count. The assertion below reads that count to prove the offset before anything is
  // overwritten.
  const std::size_t norms_at = 128 + f.index().storage().as_bytes().size() + 8 + 11;
  ASSERT_EQ(coding::decode_fixed64(file.data() + norms_at - 8), 60u);
  for (std::size_t i = 0; i < 60; ++i) {
    const float wrong = 1e30f;
    std::memcpy(file.data() + norms_at + 4 * i, &wrong, 4);
  }
  auto loaded = parse_segment_file(file);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  // The original segment still has its own norms, so equal distances mean that the loader worked
  // them out from the vectors again.
  expect_same_answers(f, loaded.value(), d, 10, 64);
}

TEST(SegmentFileTest, NamedDamageIsAnError) {
  // Cosine: the auxiliary blob holds a norm per node.
  const FrozenSegment f = testing::frozen_segment_of(30, 1, 8, Metric::Cosine);
  const Bytes good = encode_segment_file(f);
  const std::size_t records = f.index().storage().as_bytes().size();
  const std::size_t node_size = f.index().storage().node_size();
  const std::size_t aux = 128 + records;  // aux length field
  // Every case changes its own copy of the good file, so no damage carries over to another case.
  auto damaged = [&](auto change) {
    Bytes b = good;
    change(b);
    return b;
  };
  struct Case {
    const char* what;
    Bytes file;
    std::string error;  // substring of the message
  };
  // The header offsets are 21 for the entry point, 25 for the metric length, 29 for the metric, 30
  // for the parameter length and 42 onward for the layout. An entry point of 30 is the first
  // invalid id among 30 nodes. A length of 31 still fits the file but reads node 30 from blob
  // bytes. The huge length and record size multiply to just under 2^64, which must count as too
  // long and not wrap.
  const Case cases[] = {
      {"zero magic", damaged([](Bytes& b) { std::fill(b.begin(), b.begin() + 8, 0); }),
       "Storage error: Invalid segment magic: [0, 0, 0, 0, 0, 0, 0, 0]"},
      {"version 3", damaged([](Bytes& b) { put32(b, 8, 3); }),
       "Storage error: Unsupported segment version: 3 (expected 1 or 2)"},
      {"entry point beyond nodes", damaged([](Bytes& b) { put32(b, 21, 30); }),
       "Segment entry point 30 beyond node count 30"},
      {"metric position 3", damaged([](Bytes& b) { b[29] = 3; }), "Serialization error"},
      {"metric length beyond file", damaged([](Bytes& b) { put32(b, 25, 0xFFFFFFFF); }),
       "Storage error: unexpected end of file: need 4294967295 bytes"},
      {"params cut", damaged([](Bytes& b) { put32(b, 30, 2); }), "Serialization error"},
      {"len into the blob", damaged([](Bytes& b) { put32(b, 42, 31); }), "Storage error: Invalid segment: node 30"},
      {"len beyond file", damaged([](Bytes& b) { put32(b, 42, 40); }), "Storage error: unexpected end of file"},
      {"huge len", damaged([](Bytes& b) { put32(b, 42, 0xFFFFFFFF); put32(b, 46, 0xFFFFFFC0); }),
       "Storage error: unexpected end of file"},
      {"node size 0", damaged([](Bytes& b) { put32(b, 46, 0); }), "node_size 0 with 30 nodes"},
      {"neighbors offset", damaged([&](Bytes& b) { put32(b, 50, static_cast<std::uint32_t>(node_size)); }),
       "Invalid segment: neighbors_offset"},
      {"dimensions", damaged([](Bytes& b) { put32(b, 62, 100000); }), "does not fit node_size"},
      {"max neighbors", damaged([](Bytes& b) { put32(b, 66, 60000); }), "does not fit node_size"},
      {"neighbour id", damaged([&](Bytes& b) { put32(b, 128 + 4, 1000); }), "links to node 1000"},
      {"neighbour count", damaged([&](Bytes& b) { b[128] = 0xFF; }), "level-0 neighbors (max 32)"},
      {"aux length beyond file", damaged([&](Bytes& b) { put64(b, aux, 1ull << 40); }),
       "Storage error: unexpected end of file: need 1099511627776 bytes"},
      {"aux mode 2", damaged([&](Bytes& b) { b[aux + 8] = 2; }),
       "Failed to deserialize auxiliary data: PQ storage mode is no longer supported"},
      {"aux mode SQ8", damaged([&](Bytes& b) { b[aux + 8] = 1; }),
       "SQ8 storage mode over records that hold vectors"},
      {"norm count", damaged([&](Bytes& b) { put64(b, aux + 8 + 3, 1'000'000'001); }),
       "Norms length 1000000001 exceeds safety cap"},
      // Blob: flags 3, norm count 8, 30 norms, sum count 8, retired 36.
      {"upper entry count", damaged([&](Bytes& b) { put64(b, aux + 8 + 3 + 8 + 120 + 8 + 36, ~0ull); }),
       "Failed to deserialize auxiliary data: Data too short"},
  };
  for (const Case& c : cases) {
    const std::string msg = parse_error(c.file);
    EXPECT_NE(msg.find(c.error), std::string::npos) << c.what << ": " << msg;
  }
  // The undamaged file loads, so each failure above is due to the change made in that case.
  EXPECT_EQ(parse_error(good), "<loaded>");
  // Every truncation fails; none crashes.
  for (std::size_t cut = 0; cut < good.size(); ++cut) {
    // The span shows the parser only the first `cut` bytes, so every field boundary and every
    // position within a field, the padding included, is tried as the end of the file.
    const std::string msg = parse_error(std::span<const std::uint8_t>(good.data(), cut));
    EXPECT_NE(msg, "<loaded>") << cut;
  }
  EXPECT_EQ(parse_error(Bytes{}), "Storage error: unexpected end of file: need 8 bytes, 0 remain");
}

// An SQ8 segment (frozen from an SQ8 mutable segment) of `n` nodes under
// slots 70, 71, ..., and the record table its codes were made from.
struct Sq8Segment {
  // The rows have to outlive the freezing of the segment, because a saved SQ8 file has no codes
  // and the reader needs this table to make them again.
  VectorRows rows{8};
  std::optional<FrozenSegment> segment;
};
Sq8Segment sq8_segment(std::uint32_t n) {
  Sq8Segment out;
  auto m = SegmentManager::with_merge_policy(testing::config_for(8).with_quantization(true), testing::no_merging());
  EXPECT_TRUE(m.ok());
  const auto data = testing::random_vectors(n, 8, 5);
  // Seventy zero rows come first so that node i, inserted under slot 70 + i, finds its vector at
  // row 70 + i. Without them the slots would point at the wrong rows.
  for (std::uint32_t i = 0; i < 70; ++i) out.rows.append_zeros();
  for (std::uint32_t i = 0; i < n; ++i) {
    out.rows.append(testing::row(data, 8, i));
    EXPECT_TRUE(m->insert_with_slot(testing::row(data, 8, i), 70 + i).ok());
  }
  EXPECT_TRUE(m->flush().ok());
  const FrozenSegment& f = *m->frozen_segments().front();
  // The index is cloned because the manager that owns the frozen segment goes away when this
  // function returns.
  out.segment.emplace(f.index().clone(), f.id());
  return out;
}

TEST(SegmentFileTest, Sq8SegmentFileHoldsLinksAndItsCodesComeFromTheRows) {
  const Sq8Segment sq = sq8_segment(300);
  const FrozenSegment& f = *sq.segment;
  const NodeStorage& s = f.index().storage();
  const Bytes file = encode_segment_file(f);
  // Records of links, slot word and level: the layout of a graph that
  // borrows its vectors, with no codes (nor norms and code sums) in the file.
  const auto links = NodeLayout::compute(8, s.max_neighbors_upper(), false, true);
  ASSERT_TRUE(links.ok());
  // The false leaves norms and code sums out of the blob, so the size and the tail of the file can
  // be compared with it directly.
  const Bytes aux = s.serialize_auxiliary(false);
  EXPECT_EQ(file.size(), 128 + 300 * links->node_size + 8 + aux.size());
  EXPECT_EQ(Bytes(file.end() - static_cast<std::ptrdiff_t>(aux.size()), file.end()), aux);
  // Without a record table the reader has to refuse the file, since it has no codes to search
  // with.
  EXPECT_EQ(parse_segment_file(file).error().message(),
            "Storage error: An SQ8 segment codes the record table's rows, which this read was not given");
  auto back = parse_segment_file(file, &sq.rows);
  ASSERT_TRUE(back.ok()) << back.error().message();
  const NodeStorage& t = back->index().storage();
  ASSERT_TRUE(t.is_sq8());
  EXPECT_TRUE(t.sq8_trained());
  EXPECT_EQ(t.sq8_params()->scale, s.sq8_params()->scale);
  // Norms, sums and codes are not in the file, so equality here means that coding the rows again
  // with the stored parameters gives exactly what the original segment had.
  EXPECT_EQ(t.norms(), s.norms());
  EXPECT_EQ(t.sq8_sums(), s.sq8_sums());
  ASSERT_EQ(t.len(), s.len());
  for (NodeId v = 0; v < 300; ++v) {
    const auto a = s.neighbors(v), b = t.neighbors(v);
    ASSERT_EQ(std::vector<NodeId>(b.begin(), b.end()), std::vector<NodeId>(a.begin(), a.end()));
    ASSERT_EQ(t.slot(v), s.slot(v));
    ASSERT_EQ(t.level(v), s.level(v));
    // The codes are compared node by node, which also shows that each node was coded from the row
    // its slot names.
    const auto x = s.quantized_vector(v), y = t.quantized_vector(v);
    ASSERT_EQ(std::vector<std::uint8_t>(y.begin(), y.end()), std::vector<std::uint8_t>(x.begin(), x.end()));
  }
  EXPECT_EQ(testing::upper_lists(t), testing::upper_lists(s));
  expect_same_answers(f, back.value(), 8, 10, 64);
}

TEST(SegmentFileTest, Sq8DamageIsAnError) {
  const Sq8Segment sq = sq8_segment(40);
  const Bytes good = encode_segment_file(*sq.segment);
  // This is where the blob itself starts, after its length field, so flag bytes are at aux + 0 to
  // 2 and the scale at aux + 3. In NamedDamageIsAnError the same name marks the length field, 8
  // bytes earlier.
  const std::size_t aux = good.size() - sq.segment->index().storage().serialize_auxiliary(false).size();  // the blob
  auto damaged = [&](auto change) {
    Bytes b = good;
    change(b);
    return b;
  };
  VectorRows short_table(8);
  // The segment's 40 nodes use slots 70 to 109, and a table of 80 rows ends at slot 79. The first
  // ten nodes still have a row, and node 10 with slot 80 is the first one past the end.
  for (int i = 0; i < 80; ++i) short_table.append_zeros();
  // The infinite scale leaves the trained flag set, so the reader has to look at the value itself.
  // It gives the same error as an untrained blob, as neither can be used to make codes.
  const struct {
    const char* what;
    Bytes file;
    const VectorRows* rows;
    const char* error;
  } cases[] = {
      {"not trained", damaged([&](Bytes& b) { b[aux + 1] = 0; }), &sq.rows, "SQ8 links without trained parameters"},
      {"scale not finite", damaged([&](Bytes& b) { coding::put_fixed32(b.data() + aux + 3, 0x7F800000u); }), &sq.rows,
       "SQ8 links without trained parameters"},
      {"slot past the table", good, &short_table, "An SQ8 segment names slot 80 past the record table"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_segment_file(c.file, c.rows);
    ASSERT_FALSE(parsed.ok()) << c.what;
    EXPECT_NE(parsed.error().message().find(c.error), std::string::npos) << c.what << ": " << parsed.error().message();
  }
  // Read as a full-precision graph that borrows its vectors (the mode byte
  // is damage the checksum catches), never as codes.
  auto as_floats = parse_segment_file(damaged([&](Bytes& b) { b[aux] = 0; }), &sq.rows);
  ASSERT_TRUE(as_floats.ok()) << as_floats.error().message();
  EXPECT_FALSE(as_floats->index().storage().is_sq8());
}

}  // namespace
}  // namespace kelvara::vector::hnsw
