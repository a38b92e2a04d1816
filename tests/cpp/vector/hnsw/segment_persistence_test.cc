// The node storage byte form, the segment file and the segment directory:
// exact bytes, exact messages, damaged input, crash-safe replacement.
#include "vector/hnsw/segment_persistence.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "types/coding.h"
#include "vector/hnsw/node_storage.h"
#include "vector/hnsw/node_storage_format.h"
#include "vector/hnsw/test_util.h"

namespace kelvara::vector::hnsw {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// ---- helpers --------------------------------------------------------------------------

class TempDir {
 public:
  TempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = fs::temp_directory_path() /
            ("kelvara_persist_" + std::to_string(::getpid()) + "_" + info->test_suite_name() + "_" + info->name());
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
void write_file(const fs::path& p, std::span<const std::uint8_t> b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}
void write_text(const fs::path& p, std::string_view s) {
  write_file(p, {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}
std::string read_text(const fs::path& p) {
  const Bytes b = read_file(p);
  return std::string(b.begin(), b.end());
}

NodeStorage float_storage(std::size_t d, std::size_t m, std::size_t nodes) {
  auto s = NodeStorage::create_float(d, m, 8);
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
  auto back = NodeStorage::from_bytes({reinterpret_cast<const std::uint8_t*>(rec.data()), rec.size()}, s.len(),
                                      s.node_size(), s.neighbors_offset(), s.vector_offset(), s.metadata_offset(),
                                      s.dimensions(), s.max_neighbors());
  if (!back.ok()) return back;
  auto applied = back->deserialize_auxiliary(s.serialize_auxiliary());
  if (!applied.ok()) return Err(applied.error());
  return back;
}

SegmentConfig config(std::uint64_t d, Metric metric = Metric::L2) {
  return SegmentConfig(d).with_params(HNSWParams{16, 100, DEFAULT_ML, 42, 8}).with_distance(metric);
}

SegmentManager manager_with(const SegmentConfig& c, std::size_t n, std::uint32_t seed = 1) {
  auto m = SegmentManager::create(c);
  EXPECT_TRUE(m.ok());
  SegmentManager manager = std::move(m).value();
  const auto data = testing::random_vectors(n, c.dimensions, seed);
  for (std::size_t i = 0; i < n; ++i)
    EXPECT_TRUE(manager.insert_with_slot(std::span<const float>(data.data() + i * c.dimensions, c.dimensions),
                                         static_cast<std::uint32_t>(1000 + i))
                    .ok());
  return manager;
}

std::string load_error(const fs::path& dir) {
  auto loaded = load_segment_directory(dir);
  return loaded.ok() ? "<loaded>" : loaded.error().message();
}
std::string parse_error(std::span<const std::uint8_t> bytes) {
  auto seg = parse_segment_file(bytes);
  return seg.ok() ? "<loaded>" : seg.error().message();
}

void put32(Bytes& b, std::size_t at, std::uint32_t v) { coding::put_fixed32(b.data() + at, v); }
void put64(Bytes& b, std::size_t at, std::uint64_t v) { coding::put_fixed64(b.data() + at, v); }

// ---- auxiliary blob -----------------------------------------------------------------------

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
  std::memcpy(&first, blob.data() + 11, 4);
  EXPECT_EQ(first, ten.norms()[0]);
  EXPECT_EQ(coding::decode_fixed64(blob.data() + 51), 0u);     // sums
  EXPECT_EQ(Bytes(blob.begin() + 59, blob.begin() + 95), Bytes(36, 0));
  EXPECT_EQ(coding::decode_fixed64(blob.data() + 95), 0u);     // entries

  // Levels 1 and 2 holding 3 and 0 ids.
  NodeStorage upper = float_storage(4, 16, 5);
  upper.set_neighbors_at_level(2, 1, {4, 1, 3});
  upper.set_neighbors_at_level(2, 2, {});
  const Bytes ub = upper.serialize_auxiliary();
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
  ASSERT_TRUE(sq.sq8_trained());
  const Bytes blob = sq.serialize_auxiliary();
  EXPECT_EQ(Bytes(blob.begin(), blob.begin() + 3), (Bytes{1, 1, 1}));
  float scale;
  std::memcpy(&scale, blob.data() + 3, 4);
  EXPECT_EQ(scale, sq.sq8_params()->scale);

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

TEST(AuxiliaryBlobTest, RoundTripKeepsRecordsAndLists) {
  NodeStorage s = float_storage(6, 4, 40);
  for (NodeId n = 0; n < 40; ++n) {
    s.set_neighbors(n, std::vector<NodeId>{(n + 1) % 40, (n + 7) % 40});
    s.set_slot(n, 500 + n);
    s.set_level(n, static_cast<std::uint8_t>(n % 3));
    if (n % 3 > 0) s.set_neighbors_at_level(n, 1, {(n + 3) % 40});
    if (n % 3 > 1) s.set_neighbors_at_level(n, 2, {(n + 5) % 40, (n + 6) % 40});
  }
  auto back = round_trip(s);
  ASSERT_TRUE(back.ok()) << back.error();
  const auto a = s.as_bytes();
  const auto b = back->as_bytes();
  ASSERT_EQ(a.size(), b.size());
  EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size()), 0);
  EXPECT_EQ(back->upper_neighbors(), s.upper_neighbors());
  EXPECT_EQ(back->norms(), s.norms());
  EXPECT_EQ(back->max_neighbors_upper(), 4u);
  EXPECT_EQ(back->max_level(), 8u);
  EXPECT_FALSE(back->is_sq8());
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.data()) % 64, 0u);
}

// Blob prefix up to and including the norm count.
Bytes blob_with_norms(std::uint64_t count, std::size_t present) {
  Bytes b{0, 0, 0};
  coding::encode_fixed64(b, count);
  b.resize(b.size() + 4 * present, 0);
  return b;
}

TEST(AuxiliaryBlobTest, ReaderErrors) {
  const NodeStorage ten = float_storage(4, 16, 10);
  const Bytes good = ten.serialize_auxiliary();
  Bytes mode3 = good, mode2 = good, mode4 = good;
  mode3[0] = 3;
  mode2[0] = 2;
  mode4[0] = 4;
  Bytes sums_cap = Bytes(good.begin(), good.begin() + 51);
  coding::encode_fixed64(sums_cap, 1'000'000'001);
  // Section B counts: codes at 59+10+2, metadata after it.
  Bytes codes_cap = Bytes(good.begin(), good.begin() + 71);
  coding::encode_fixed64(codes_cap, 1'000'000'001);
  Bytes meta_cap = Bytes(good.begin(), good.begin() + 79);
  coding::encode_fixed64(meta_cap, 1'000'000'001);
  Bytes orig_cap = Bytes(good.begin(), good.begin() + 87);
  coding::encode_fixed64(orig_cap, 1'000'000'001);
  Bytes huge_entries = Bytes(good.begin(), good.begin() + 95);
  coding::encode_fixed64(huge_entries, ~std::uint64_t{0});
  Bytes far_entry = Bytes(good.begin(), good.begin() + 95);
  coding::encode_fixed64(far_entry, 1);
  coding::encode_fixed32(far_entry, 10);  // node 10 of 10
  far_entry.push_back(0);
  Bytes far_link = Bytes(good.begin(), good.begin() + 95);
  coding::encode_fixed64(far_link, 1);
  coding::encode_fixed32(far_link, 3);
  far_link.push_back(1);
  coding::encode_fixed16(far_link, 1);
  coding::encode_fixed32(far_link, 99);
  Bytes long_list = Bytes(good.begin(), good.begin() + 95);
  coding::encode_fixed64(long_list, 1);
  coding::encode_fixed32(long_list, 3);
  long_list.push_back(1);
  coding::encode_fixed16(long_list, 17);  // M is 16
  for (int i = 0; i < 17; ++i) coding::encode_fixed32(long_list, 1);

  struct Case {
    const char* what;
    Bytes blob;
    std::string error;  // empty: accepted
  };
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
  Bytes b = Bytes(63, 0);
  b.resize(55);  // up to the entry count
  coding::encode_fixed64(b, 2);
  for (NodeId link : {1u, 2u}) {
    coding::encode_fixed32(b, 5);
    b.push_back(1);
    coding::encode_fixed16(b, 1);
    coding::encode_fixed32(b, link);
  }
  ASSERT_TRUE(target.deserialize_auxiliary(b).ok());
  EXPECT_EQ(target.upper_neighbors().at(5), (std::vector<std::vector<NodeId>>{{2}}));
}

// ---- from_bytes ------------------------------------------------------------------------

TEST(FromBytesTest, LayoutAndLinkChecks) {
  NodeStorage s = float_storage(4, 2, 3);  // node_size 44, vector_offset 20, metadata_offset 36
  s.set_neighbors(0, std::vector<NodeId>{1, 2});
  const auto raw = s.as_bytes();
  const Bytes rec(reinterpret_cast<const std::uint8_t*>(raw.data()),
                  reinterpret_cast<const std::uint8_t*>(raw.data()) + raw.size());
  Bytes far = rec;
  put32(far, 4, 3);  // node 0's first neighbour: 3 of 3
  Bytes many = rec;
  many[0] = 5;  // count 5 > max_neighbors 4
  // The same records padded to 64 bytes each, as older files hold them.
  Bytes padded(3 * 64, 0);
  for (std::size_t i = 0; i < 3; ++i) std::memcpy(padded.data() + i * 64, rec.data() + i * 44, 44);

  struct Case {
    const char* what;
    const Bytes* data;
    RecordLayout layout;
    std::string error;
  };
  const RecordLayout ok{3, 44, 4, 20, 36, 4, 4};
  auto with = [&](auto change) {
    RecordLayout l = ok;
    change(l);
    return l;
  };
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
      EXPECT_NE(r.error().find(c.error), std::string::npos) << c.what << ": " << r.error();
    }
  }
  // Zero nodes with node_size 0 is an empty storage.
  auto empty = NodeStorage::from_bytes({}, 0, 0, 0, 0, 0, 4, 4);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->is_empty());
}

// ---- segment file ------------------------------------------------------------------------

FrozenSegment frozen_of(std::size_t n, std::uint32_t seed = 1, std::uint64_t d = 8, Metric metric = Metric::L2) {
  SegmentManager m = manager_with(config(d, metric), n, seed);
  EXPECT_TRUE(m.flush().ok());
  EXPECT_EQ(m.frozen_segments().size(), 1u);
  const FrozenSegment& f = *m.frozen_segments().front();
  auto copy = parse_segment_file(encode_segment_file(f));
  EXPECT_TRUE(copy.ok());
  return std::move(copy).value();
}

TEST(SegmentFileTest, HeaderBytes) {
  const FrozenSegment f = frozen_of(10);
  const Bytes file = encode_segment_file(f);
  ASSERT_TRUE(f.entry_point().has_value());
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
  EXPECT_EQ(coding::decode_fixed32(file.data() + 42), 10u);
  EXPECT_EQ(coding::decode_fixed32(file.data() + 46), s.node_size());
  EXPECT_EQ(coding::decode_fixed32(file.data() + 50), 4u);
  EXPECT_EQ(coding::decode_fixed32(file.data() + 66), 32u);  // max_neighbors
  EXPECT_EQ(Bytes(file.begin() + 70, file.begin() + 128), Bytes(58, 0));
  const auto rec = s.as_bytes();
  EXPECT_EQ(std::memcmp(file.data() + 128, rec.data(), rec.size()), 0);
  const std::size_t aux_at = 128 + rec.size();
  EXPECT_EQ(coding::decode_fixed64(file.data() + aux_at), file.size() - aux_at - 8);
}

TEST(SegmentFileTest, EntryFlagOtherThanOneMeansNone) {
  const FrozenSegment f = frozen_of(10);
  const Bytes with = encode_segment_file(f);
  // Flag 2 and no entry-point field; the header shrinks to 66 bytes and the
  // records still start at 128.
  Bytes without(with.begin(), with.begin() + 21);
  without[20] = 2;
  without.insert(without.end(), with.begin() + 25, with.begin() + 70);
  without.resize(128, 0);
  without.insert(without.end(), with.begin() + 128, with.end());
  auto loaded = parse_segment_file(without);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_FALSE(loaded->entry_point().has_value());
  EXPECT_EQ(loaded->len(), 10u);
  EXPECT_TRUE(loaded->search(std::vector<float>(8, 0.5f), 3, 10).empty());
}

TEST(SegmentFileTest, SaveAndLoadThroughTheFile) {
  TempDir dir;
  const FrozenSegment f = frozen_of(50);
  ASSERT_TRUE(f.save(dir.path() / "segment_0.bin").ok());
  EXPECT_FALSE(fs::exists(dir.path() / "segment_0.bin.tmp"));
  EXPECT_EQ(read_file(dir.path() / "segment_0.bin"), encode_segment_file(f));
  auto back = FrozenSegment::load(dir.path() / "segment_0.bin");
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->id(), f.id());
  EXPECT_EQ(back->entry_point(), f.entry_point());
  EXPECT_EQ(back->params(), f.params());
  EXPECT_EQ(FrozenSegment::load(dir.path() / "none.bin").error().message(), "IO error: No such file or directory");
}

TEST(SegmentFileTest, OnlyCosineGraphsKeepAndSaveNorms) {
  const auto queries = testing::random_vectors(5, 8, 99);
  for (const Metric metric : {Metric::L2, Metric::InnerProduct, Metric::Cosine}) {
    const FrozenSegment f = frozen_of(50, 3, 8, metric);
    const std::size_t kept = metric == Metric::Cosine ? 50 : 0;
    EXPECT_EQ(f.index().storage().norms().size(), kept);
    const Bytes file = encode_segment_file(f);
    const std::size_t aux = 128 + f.index().storage().as_bytes().size();
    EXPECT_EQ(coding::decode_fixed64(file.data() + aux + 8 + 3), kept);  // the blob's norm count
    auto back = parse_segment_file(file);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back->index().storage().norms(), f.index().storage().norms());
    for (std::size_t q = 0; q < 5; ++q) {
      const std::span<const float> query(queries.data() + q * 8, 8);
      const auto a = f.search(query, 5, 50);
      const auto b = back->search(query, 5, 50);
      ASSERT_EQ(a.size(), b.size());
      for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].slot, b[i].slot);
        EXPECT_EQ(a[i].distance, b[i].distance);
      }
    }
  }
}

TEST(SegmentFileTest, VersionOneLoadsWithoutAuxiliaryPart) {
  const FrozenSegment f = frozen_of(40, 1, 8, Metric::Cosine);
  const Bytes v2 = encode_segment_file(f);
  const std::size_t records = f.index().storage().as_bytes().size();
  Bytes v1(v2.begin(), v2.begin() + 70);
  put32(v1, 8, 1);
  v1.insert(v1.end(), v2.begin() + 128, v2.begin() + 128 + static_cast<std::ptrdiff_t>(records));
  auto loaded = parse_segment_file(v1);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->len(), 40u);
  EXPECT_TRUE(loaded->index().storage().upper_neighbors().empty());
  // Norms are derived from the vectors, as for every loaded cosine graph.
  ASSERT_EQ(loaded->index().storage().norms().size(), 40u);
  EXPECT_EQ(loaded->index().storage().norms(), f.index().storage().norms());
  EXPECT_EQ(loaded->index().get_neighbors_level0(3), f.index().get_neighbors_level0(3));
}

TEST(SegmentFileTest, CosineSearchDoesNotTrustStoredNorms) {
  // Cosine search reads each node's stored squared norm; a file whose norms
  // were damaged must still give the exact distances of the vectors.
  const std::uint64_t d = 8;
  SegmentManager m = manager_with(config(d, Metric::Cosine), 60);
  ASSERT_TRUE(m.flush().ok());
  const FrozenSegment& f = *m.frozen_segments().front();
  Bytes file = encode_segment_file(f);
  const std::size_t norms_at = 128 + f.index().storage().as_bytes().size() + 8 + 11;
  ASSERT_EQ(coding::decode_fixed64(file.data() + norms_at - 8), 60u);
  for (std::size_t i = 0; i < 60; ++i) {
    const float wrong = 1e30f;
    std::memcpy(file.data() + norms_at + 4 * i, &wrong, 4);
  }
  auto loaded = parse_segment_file(file);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  const auto queries = testing::random_vectors(5, d, 99);
  for (std::size_t q = 0; q < 5; ++q) {
    const std::span<const float> query(queries.data() + q * d, d);
    const auto want = f.search(query, 10, 64);
    const auto got = loaded->search(query, 10, 64);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].slot, want[i].slot);
      EXPECT_EQ(got[i].distance, want[i].distance);  // bit for bit
    }
  }
}

TEST(SegmentFileTest, NamedDamageIsAnError) {
  // Cosine: the auxiliary blob holds a norm per node.
  const FrozenSegment f = frozen_of(30, 1, 8, Metric::Cosine);
  const Bytes good = encode_segment_file(f);
  const std::size_t records = f.index().storage().as_bytes().size();
  const std::size_t node_size = f.index().storage().node_size();
  const std::size_t aux = 128 + records;  // aux length field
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
  const Case cases[] = {
      {"zero magic", damaged([](Bytes& b) { std::fill(b.begin(), b.begin() + 8, 0); }),
       "Storage error: Invalid segment magic: [0, 0, 0, 0, 0, 0, 0, 0]"},
      {"version 3", damaged([](Bytes& b) { put32(b, 8, 3); }),
       "Storage error: Unsupported segment version: 3 (expected 1 or 2)"},
      {"entry point beyond nodes", damaged([](Bytes& b) { put32(b, 21, 30); }),
       "Segment entry point 30 beyond node count 30"},
      {"metric position 3", damaged([](Bytes& b) { b[29] = 3; }), "Serialization error"},
      {"metric length beyond file", damaged([](Bytes& b) { put32(b, 25, 0xFFFFFFFF); }), "IO error"},
      {"params cut", damaged([](Bytes& b) { put32(b, 30, 2); }), "Serialization error"},
      {"len into the blob", damaged([](Bytes& b) { put32(b, 42, 31); }), "Storage error: Invalid segment: node 30"},
      {"len beyond file", damaged([](Bytes& b) { put32(b, 42, 40); }), "IO error"},
      {"huge len", damaged([](Bytes& b) { put32(b, 42, 0xFFFFFFFF); put32(b, 46, 0xFFFFFFC0); }), "IO error"},
      {"node size 0", damaged([](Bytes& b) { put32(b, 46, 0); }), "node_size 0 with 30 nodes"},
      {"neighbors offset", damaged([&](Bytes& b) { put32(b, 50, static_cast<std::uint32_t>(node_size)); }),
       "Invalid segment: neighbors_offset"},
      {"dimensions", damaged([](Bytes& b) { put32(b, 62, 100000); }), "does not fit node_size"},
      {"max neighbors", damaged([](Bytes& b) { put32(b, 66, 60000); }), "does not fit node_size"},
      {"neighbour id", damaged([&](Bytes& b) { put32(b, 128 + 4, 1000); }), "links to node 1000"},
      {"neighbour count", damaged([&](Bytes& b) { b[128] = 0xFF; }), "level-0 neighbors (max 32)"},
      {"aux length beyond file", damaged([&](Bytes& b) { put64(b, aux, 1ull << 40); }), "IO error"},
      {"aux mode 2", damaged([&](Bytes& b) { b[aux + 8] = 2; }),
       "Failed to deserialize auxiliary data: PQ storage mode is no longer supported"},
      {"aux mode SQ8", damaged([&](Bytes& b) { b[aux + 8] = 1; }), "found SQ8 storage mode"},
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
  EXPECT_EQ(parse_error(good), "<loaded>");
  // Every truncation fails; none crashes.
  for (std::size_t cut = 0; cut < good.size(); ++cut) {
    const std::string msg = parse_error(std::span<const std::uint8_t>(good.data(), cut));
    EXPECT_NE(msg, "<loaded>") << cut;
  }
  EXPECT_EQ(parse_error(Bytes{}), "IO error: unexpected end of file: need 8 bytes, 0 remain");
}

// ---- manifest ------------------------------------------------------------------------------

TEST(ManifestTest, SavedTextAfterTenInserts) {
  TempDir dir;
  SegmentManager m = manager_with(config(4), 10);
  ASSERT_TRUE(save_segment_directory(m, dir.path()).ok());
  // The mutable segment is saved as it is, under the generation's name.
  const Bytes file = read_file(dir.path() / "mutable_1.bin");
  ASSERT_FALSE(file.empty());
  const std::string checksum = checksum_text(XXH3_64bits(file.data(), file.size()));
  EXPECT_EQ(read_text(dir.path() / "manifest.json"),
            "{\n"
            "  \"dimensions\": 4,\n"
            "  \"distance_fn\": \"L2\",\n"
            "  \"generation\": 1,\n"
            "  \"merge_policy\": {\n"
            "    \"enabled\": true,\n"
            "    \"max_segments\": 8,\n"
            "    \"min_segments\": 2,\n"
            "    \"min_vectors\": 1000,\n"
            "    \"size_ratio_threshold\": 4.0\n"
            "  },\n"
            "  \"mutable_segment\": {\n"
            "    \"capacity\": 4294967296,\n"
            "    \"checksum\": \"" + checksum + "\",\n"
            "    \"generation\": 1,\n"
            "    \"rng_state\": " + std::to_string(m.mutable_segment().index().rng_state()) + "\n"
            "  },\n"
            "  \"next_segment_id\": 0,\n"
            "  \"params\": {\n"
            "    \"ef_construction\": 100,\n"
            "    \"m\": 16,\n"
            "    \"max_level\": 8\n"
            "  },\n"
            "  \"quantization_mode\": \"none\",\n"
            "  \"segment_capacity\": 4294967296,\n"
            "  \"segment_checksums\": {},\n"
            "  \"segment_ids\": [],\n"
            "  \"use_quantization\": false,\n"
            "  \"version\": 1\n"
            "}");
  EXPECT_EQ(m.mutable_segment().len(), 10u);
  EXPECT_TRUE(m.frozen_segments().empty());
  EXPECT_EQ(m.generation(), 1u);
  EXPECT_EQ(coding::decode_fixed32(file.data() + 42), 10u);  // node count
  EXPECT_EQ(std::vector<std::string>{}, [&] {
    std::vector<std::string> others;
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path().filename() != "manifest.json" && e.path().filename() != "mutable_1.bin")
        others.push_back(e.path().filename().string());
    return others;
  }());
}

TEST(ManifestTest, EmptyObjectLoadsDefaults) {
  TempDir dir;
  write_text(dir.path() / "manifest.json", R"({"segment_ids": []})");
  auto loaded = load_segment_directory(dir.path());
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  const SegmentConfig& c = loaded->config();
  EXPECT_EQ(c.dimensions, 128u);
  EXPECT_EQ(c.params, (HNSWParams{16, 100, DEFAULT_ML, 42, 8}));
  EXPECT_EQ(c.distance_fn, Metric::L2);
  EXPECT_EQ(c.segment_capacity, 100000u);
  EXPECT_FALSE(c.quantization);
  EXPECT_EQ(loaded->generation(), 0u);
  EXPECT_EQ(loaded->next_segment_id(), 0u);
  EXPECT_TRUE(loaded->frozen_segments().empty());
  EXPECT_TRUE(loaded->is_empty());
  const MergePolicy p = loaded->merge_policy();
  EXPECT_EQ(p.min_segments, 2u);
  EXPECT_EQ(p.max_segments, 8u);
  EXPECT_EQ(p.min_vectors, 1000u);
  EXPECT_EQ(p.size_ratio_threshold, 4.0f);
  EXPECT_TRUE(p.enabled);
}

TEST(ManifestTest, LenientReads) {
  struct Case {
    const char* json;
    std::uint64_t m;
    std::uint8_t max_level;
    Metric metric;
    bool quantization;
    float threshold;
  };
  const Case cases[] = {
      {R"({"params": {"m": 32.0}})", 16, 8, Metric::L2, false, 4.0f},
      {R"({"params": {"m": 32, "ef_construction": 40, "max_level": 264}})", 32, 8, Metric::L2, false, 4.0f},
      {R"({"params": {"m": -3, "max_level": "9"}})", 16, 8, Metric::L2, false, 4.0f},
      {R"({"params": 7, "distance_fn": "NegativeDotProduct"})", 16, 8, Metric::InnerProduct, false, 4.0f},
      {R"({"distance_fn": "InnerProduct"})", 16, 8, Metric::InnerProduct, false, 4.0f},
      {R"({"distance_fn": "cosine"})", 16, 8, Metric::L2, false, 4.0f},
      {R"({"distance_fn": "Cosine", "merge_policy": {"size_ratio_threshold": 2.5}})", 16, 8, Metric::Cosine, false,
       2.5f},
      {R"({"quantization_mode": "sq8", "use_quantization": false})", 16, 8, Metric::L2, true, 4.0f},
      {R"({"quantization_mode": "none", "use_quantization": true})", 16, 8, Metric::L2, true, 4.0f},
      {R"({"merge_policy": {"size_ratio_threshold": null}})", 16, 8, Metric::L2, false, 4.0f},
      {R"({"merge_policy": {"size_ratio_threshold": 7}})", 16, 8, Metric::L2, false, 7.0f},
      {R"({"merge_policy": {"size_ratio_threshold": 1e300}})", 16, 8, Metric::L2, false,
       std::numeric_limits<float>::infinity()},
      {R"({"version": 99})", 16, 8, Metric::L2, false, 4.0f},
  };
  for (const Case& c : cases) {
    // Every key but the segment list reads leniently.
    const std::string json = std::string(R"({"segment_ids": [], )") + (c.json + 1);
    auto parsed = parse_manifest(json);
    ASSERT_TRUE(parsed.ok()) << c.json << ": " << parsed.error().message();
    EXPECT_EQ(parsed->config.params.m, c.m) << c.json;
    EXPECT_EQ(parsed->config.params.max_level, c.max_level) << c.json;
    EXPECT_EQ(parsed->config.distance_fn, c.metric) << c.json;
    EXPECT_EQ(parsed->config.quantization, c.quantization) << c.json;
    EXPECT_EQ(parsed->merge_policy.size_ratio_threshold, c.threshold) << c.json;
  }
  auto ids = parse_manifest(R"({"segment_ids": [3, 5], "generation": 7, "next_segment_id": 9})");
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(ids->segment_ids, (std::vector<std::uint64_t>{3, 5}));
  EXPECT_EQ(ids->generation, 7u);
  EXPECT_EQ(ids->next_segment_id, 9u);
}

TEST(ManifestTest, OutOfRangeValuesAreStorageErrors) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"dimensions": 0})", "Storage error: Manifest dimensions 0 outside 1..1048576"},
      {R"({"dimensions": 1048577})", "Storage error: Manifest dimensions 1048577 outside 1..1048576"},
      {R"({"params": {"m": 0}})", "Storage error: Manifest parameters invalid: M must be greater than 0"},
      {R"({"params": {"m": 40000, "ef_construction": 50000}})",
       "Storage error: Manifest parameters invalid: M must be at most 32767"},
      {R"({"params": {"m": 200}})", "Storage error: Manifest parameters invalid: ef_construction must be >= M"},
      {R"({"params": {"max_level": 256}})",
       "Storage error: Manifest parameters invalid: max_level must be greater than 0"},
      {R"({"segment_capacity": 4294967297})", "Storage error: Manifest segment_capacity 4294967297 exceeds 4294967296"},
      {R"({"dimensions": )", "Storage error: Failed to parse manifest: "},
      // A damaged segment list must not read as an empty index: the next
      // save would delete every segment file.
      {R"({})", "Storage error: Manifest segment_ids missing or not an array"},
      {R"([1, 2])", "Storage error: Manifest segment_ids missing or not an array"},
      {R"({"segment_ids": {"0": 0}})", "Storage error: Manifest segment_ids missing or not an array"},
      {R"({"segment_ids": [3, -1]})", "Storage error: Manifest segment_ids holds a number value, not a segment id"},
      {R"({"segment_ids": [3, 2.0]})", "Storage error: Manifest segment_ids holds a number value, not a segment id"},
      {R"({"segment_ids": ["4"]})", "Storage error: Manifest segment_ids holds a string value, not a segment id"},
      {R"({"segment_ids": [], "mutable_segment": {"generation": 1, "capacity": 5, "rng_state": 7}})",
       "Storage error: Manifest mutable_segment is incomplete"},
      {R"({"segment_ids": [], "mutable_segment": {"generation": 1, "capacity": 4294967297, "rng_state": 7,
           "checksum": "00000000000000ff"}})",
       "Storage error: Manifest mutable_segment capacity 4294967297 exceeds 4294967296"},
  };
  for (const auto& [json, error] : cases) {
    auto parsed = parse_manifest(json);
    ASSERT_FALSE(parsed.ok()) << json;
    EXPECT_EQ(parsed.error().message().rfind(error, 0), 0u) << json << ": " << parsed.error().message();
  }
}

TEST(ManifestTest, InfiniteThresholdIsWrittenAsNull) {
  TempDir dir;
  SegmentManager m = manager_with(config(4), 3);
  MergePolicy p = m.merge_policy();
  p.size_ratio_threshold = std::numeric_limits<float>::infinity();
  p.min_vectors = 77;
  m.set_merge_policy(p);
  ASSERT_TRUE(save_segment_directory(m, dir.path()).ok());
  EXPECT_NE(read_text(dir.path() / "manifest.json").find("\"size_ratio_threshold\": null"), std::string::npos);
  auto loaded = load_segment_directory(dir.path());
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->merge_policy().size_ratio_threshold, 4.0f);
  EXPECT_EQ(loaded->merge_policy().min_vectors, 77u);
}

// ---- directory ------------------------------------------------------------------------------

// Both managers give the same slots at the same distances for 20 random
// queries.
void expect_same_answers(const SegmentManager& a, const SegmentManager& b, std::size_t d, std::uint32_t seed) {
  const auto queries = testing::random_vectors(20, d, seed);
  for (std::size_t q = 0; q < 20; ++q) {
    const std::span<const float> query(queries.data() + q * d, d);
    auto x = a.search(query, 10, 50);
    auto y = b.search(query, 10, 50);
    ASSERT_TRUE(x.ok() && y.ok());
    ASSERT_EQ(x->size(), y->size());
    for (std::size_t i = 0; i < x->size(); ++i) {
      EXPECT_EQ((*x)[i].slot, (*y)[i].slot);
      EXPECT_EQ((*x)[i].distance, (*y)[i].distance);
    }
  }
}

TEST(SegmentDirectoryTest, SaveLoadSearchGiveIdenticalResults) {
  for (const Metric metric : {Metric::L2, Metric::Cosine, Metric::InnerProduct}) {
    TempDir dir;
    SegmentConfig c = config(16, metric).with_capacity(300);
    auto created = SegmentManager::create(c);
    ASSERT_TRUE(created.ok());
    SegmentManager m = std::move(created).value();
    MergePolicy no_merge;
    no_merge.enabled = false;
    m.set_merge_policy(no_merge);
    const auto data = testing::random_vectors(700, 16, 11);
    for (std::size_t i = 0; i < 700; ++i)
      ASSERT_TRUE(m.insert_with_slot(std::span<const float>(data.data() + i * 16, 16), static_cast<std::uint32_t>(i))
                      .ok());
    ASSERT_TRUE(m.save(dir.path()).ok());
    ASSERT_EQ(m.frozen_segments().size(), 2u);
    ASSERT_EQ(m.mutable_segment().len(), 100u);
    auto loaded = SegmentManager::load(dir.path());
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    EXPECT_EQ(loaded->len(), 700u);
    EXPECT_EQ(loaded->mutable_segment().slots(), m.mutable_segment().slots());
    EXPECT_EQ(loaded->generation(), 1u);
    EXPECT_EQ(loaded->next_segment_id(), 2u);
    EXPECT_FALSE(loaded->merge_policy().enabled);
    EXPECT_EQ(loaded->config().segment_capacity, 300u);
    EXPECT_EQ(loaded->config().distance_fn, metric);
    expect_same_answers(m, loaded.value(), 16, 99);
    // A second save of the loaded manager writes the same graph (the
    // upper-level entries may come out in another order).
    const Bytes before = read_file(dir.path() / "segment_1.bin");
    ASSERT_TRUE(save_segment_directory(loaded.value(), dir.path()).ok());
    const Bytes after = read_file(dir.path() / "segment_1.bin");
    ASSERT_EQ(after.size(), before.size());
    const std::size_t records = 128 + m.frozen_segments()[1]->index().storage().as_bytes().size();
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(records), after.begin()));
    auto again = load_segment_directory(dir.path());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->frozen_segments()[1]->index().storage().upper_neighbors(),
              m.frozen_segments()[1]->index().storage().upper_neighbors());
    EXPECT_EQ(again->generation(), 2u);
  }
}

TEST(SegmentDirectoryTest, StaleFileCleanup) {
  TempDir dir;
  for (const char* name : {"segment_7.bin", "segment_007.bin", "segment_+0.bin", "segment_x.bin", "segment_.bin",
                           "segment_+.bin", "segment_ 7.bin", "segment_-7.bin", "notes.txt",
                           "segment_18446744073709551616.bin", "segment_3.bin.tmp", "manifest.json.tmp"})
    write_text(dir.path() / name, "x");
  SegmentManager m = manager_with(config(4), 5);
  ASSERT_TRUE(m.flush().ok());
  ASSERT_TRUE(save_segment_directory(m, dir.path()).ok());  // keeps id 0 only
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"manifest.json", "notes.txt", "segment_ 7.bin", "segment_+.bin",
                                            "segment_+0.bin", "segment_-7.bin", "segment_.bin", "segment_0.bin",
                                            "segment_18446744073709551616.bin", "segment_x.bin"}));

  struct Case {
    const char* name;
    std::optional<std::uint64_t> id;
  };
  const Case cases[] = {
      {"segment_007.bin", 7},       {"segment_+7.bin", 7},  {"segment_18446744073709551615.bin", ~0ull},
      {"segment_ 7.bin", {}},       {"segment_-7.bin", {}}, {"segment_18446744073709551616.bin", {}},
      {"segment_7.bin.tmp", {}},    {"segment_+.bin", {}},  {"segment_.bin", {}},
      {"segment_7 .bin", {}},       {"Segment_7.bin", {}},  {"segment_.bin.bin", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_segment_file_id(c.name), c.id) << c.name;
}

TEST(SegmentDirectoryTest, EmptyManagerSavesNoSegments) {
  TempDir dir;
  write_text(dir.path() / "segment_0.bin", "old");
  SegmentManager m = manager_with(config(4), 0);
  ASSERT_TRUE(save_segment_directory(m, dir.path()).ok());
  EXPECT_NE(read_text(dir.path() / "manifest.json").find("\"segment_ids\": []"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir.path() / "segment_0.bin"));
}

TEST(SegmentDirectoryTest, LoadErrors) {
  TempDir dir;
  EXPECT_EQ(load_error(dir.path() / "missing"), "Storage error: Failed to read manifest: No such file or directory");
  SegmentManager m = manager_with(config(8), 20);
  ASSERT_TRUE(m.flush().ok());
  ASSERT_TRUE(save_segment_directory(m, dir.path()).ok());
  const std::string manifest = read_text(dir.path() / "manifest.json");
  const Bytes segment = read_file(dir.path() / "segment_0.bin");
  auto with_manifest = [&](std::string from, std::string to) {
    std::string text = manifest;
    text.replace(text.find(from), from.size(), to);
    write_text(dir.path() / "manifest.json", text);
    const std::string e = load_error(dir.path());
    write_text(dir.path() / "manifest.json", manifest);
    return e;
  };
  EXPECT_EQ(with_manifest("\"dimensions\": 8", "\"dimensions\": 9"),
            "Storage error: Segment 0 has dimension 8, the manifest 9");
  EXPECT_EQ(with_manifest("\"distance_fn\": \"L2\"", "\"distance_fn\": \"Cosine\""),
            "Storage error: Segment 0 uses metric L2, the manifest Cosine");
  EXPECT_EQ(with_manifest("    0\n", "    0,\n    0\n"), "Storage error: Segment 0 repeats segment id 0");
  EXPECT_EQ(with_manifest("\"next_segment_id\": 1", "\"next_segment_id\": 0"),
            "Storage error: Segment 0 has id 0, not below next_segment_id 0");
  EXPECT_EQ(with_manifest("    0\n", "    4\n"), "Storage error: Manifest has no valid checksum for segment 4");
  EXPECT_EQ(with_manifest("\"segment_checksums\": {", "\"segment_checksums\": [],\"x\": {"),
            "Storage error: Manifest segment_checksums is not an object");
  EXPECT_EQ(with_manifest("{", "[").rfind("Storage error: Failed to parse manifest: ", 0), 0u);
  // Damaged segment file: truncations and flips at named offsets.
  for (const std::size_t cut : {std::size_t{0}, std::size_t{7}, std::size_t{41}, std::size_t{100},
                                std::size_t{200}, segment.size() - 1}) {
    write_file(dir.path() / "segment_0.bin", std::span<const std::uint8_t>(segment.data(), cut));
    EXPECT_NE(load_error(dir.path()), "<loaded>") << cut;
  }
  for (const std::size_t at : {std::size_t{0}, std::size_t{8}, std::size_t{21}, std::size_t{42}, std::size_t{46},
                               std::size_t{50}, std::size_t{128}, std::size_t{132}}) {
    Bytes b = segment;
    b[at] ^= 0xFF;
    write_file(dir.path() / "segment_0.bin", b);
    EXPECT_NE(load_error(dir.path()), "<loaded>") << at;
  }
  write_file(dir.path() / "segment_0.bin", segment);
  EXPECT_EQ(load_error(dir.path()), "<loaded>");

  // A flipped vector byte parses as a plausible graph: only the checksum
  // tells. A manifest written without checksums loads unverified, unless the
  // caller requires them.
  const std::size_t vector_byte = 128 + coding::decode_fixed32(segment.data() + 54);
  Bytes flipped = segment;
  flipped[vector_byte] ^= 0x01;
  write_file(dir.path() / "segment_0.bin", flipped);
  EXPECT_EQ(load_error(dir.path()).rfind("Storage error: Segment file segment_0.bin checksum mismatch: expected ", 0),
            0u);
  std::string unchecked = manifest;
  const std::size_t from = unchecked.find("  \"segment_checksums\"");
  unchecked.erase(from, unchecked.find("\"segment_ids\"") - from);
  write_text(dir.path() / "manifest.json", unchecked);
  EXPECT_EQ(load_error(dir.path()), "<loaded>");
  auto required = load_segment_directory(dir.path(), /*require_checksums=*/true);
  ASSERT_FALSE(required.ok());
  EXPECT_EQ(required.error().message(), "Storage error: Manifest carries no segment checksums");
  write_text(dir.path() / "manifest.json", manifest);
  write_file(dir.path() / "segment_0.bin", segment);
  EXPECT_EQ(load_error(dir.path()), "<loaded>");
}

TEST(SegmentDirectoryTest, DamagedManifestKeepsTheSegmentFiles) {
  TempDir dir;
  SegmentManager m = manager_with(config(4), 30);
  MergePolicy no_merge = m.merge_policy();
  no_merge.enabled = false;
  m.set_merge_policy(no_merge);
  ASSERT_TRUE(m.freeze_mutable().ok());
  ASSERT_TRUE(m.insert_with_slot(std::vector<float>{1, 2, 3, 4}, 9).ok());
  ASSERT_TRUE(m.flush().ok());
  ASSERT_TRUE(save_segment_directory(m, dir.path()).ok());
  ASSERT_TRUE(fs::exists(dir.path() / "segment_0.bin"));
  ASSERT_TRUE(fs::exists(dir.path() / "segment_1.bin"));
  const std::string manifest = read_text(dir.path() / "manifest.json");
  const std::string key = "\"segment_ids\"";
  std::string damaged = manifest;
  damaged.replace(damaged.find(key), key.size(), "\"segment_idz\"");
  write_text(dir.path() / "manifest.json", damaged);
  EXPECT_EQ(load_error(dir.path()), "Storage error: Manifest segment_ids missing or not an array");

  // A manager rebuilt in its place (as the store does after a failed load)
  // replaces the damaged manifest; until then no segment file is removed.
  EXPECT_TRUE(fs::exists(dir.path() / "segment_0.bin"));
  EXPECT_TRUE(fs::exists(dir.path() / "segment_1.bin"));
  write_text(dir.path() / "manifest.json", manifest);
  auto loaded = load_segment_directory(dir.path());
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->len(), 31u);
}

TEST(SegmentDirectoryTest, OversizedManifestIsRejectedWithoutReadingIt) {
  TempDir dir;
  SegmentManager m = manager_with(config(4), 5);
  ASSERT_TRUE(save_segment_directory(m, dir.path()).ok());
  // A sparse 3 GiB manifest: the loader stops after MAX_MANIFEST_BYTES.
  const fs::path manifest = dir.path() / "manifest.json";
  fs::resize_file(manifest, std::uint64_t{3} << 30);
  EXPECT_EQ(load_error(dir.path()),
            "Storage error: Failed to read manifest: file larger than " + std::to_string(MAX_MANIFEST_BYTES) + " bytes");
  // A save treats it as a manifest it did not write and replaces it.
  ASSERT_TRUE(save_segment_directory(m, dir.path()).ok());
  EXPECT_LT(fs::file_size(manifest), 4096u);
  EXPECT_EQ(load_error(dir.path()), "<loaded>");
}

TEST(SegmentDirectoryTest, EveryConfigurationThatCreatesAlsoLoads) {
  // Bounds at creation are the loader's bounds.
  const std::pair<SegmentConfig, const char*> rejected[] = {
      {config(0), "Invalid parameters: dimensions 0 outside 1..1048576"},
      {config(2000000), "Invalid parameters: dimensions 2000000 outside 1..1048576"},
      {config(4).with_capacity(std::uint64_t{1} << 33),
       "Invalid parameters: segment_capacity 8589934592 exceeds 4294967296"},
  };
  for (const auto& [c, error] : rejected) {
    auto created = SegmentManager::create(c);
    ASSERT_FALSE(created.ok()) << error;
    EXPECT_EQ(created.error().message(), error);
    auto built = SegmentManager::build_parallel_with_slots(c, {}, {});
    ASSERT_FALSE(built.ok()) << error;
    EXPECT_EQ(built.error().message(), error);
  }
  // The largest accepted values round-trip through a directory.
  for (const SegmentConfig& c : {config(MAX_SEGMENT_DIMENSIONS), config(4).with_capacity(MAX_SEGMENT_CAPACITY)}) {
    TempDir dir;
    auto created = SegmentManager::create(c);
    ASSERT_TRUE(created.ok()) << created.error().message();
    ASSERT_TRUE(save_segment_directory(created.value(), dir.path()).ok());
    auto loaded = load_segment_directory(dir.path());
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    EXPECT_EQ(loaded->config().dimensions, c.dimensions);
    EXPECT_EQ(loaded->config().segment_capacity, c.segment_capacity);
  }
}

TEST(SegmentDirectoryTest, FailedSaveNeverLeavesAWrongDirectory) {
  TempDir dir;
  SegmentManager a = manager_with(config(4), 10, 1);
  ASSERT_TRUE(a.flush().ok());
  ASSERT_TRUE(save_segment_directory(a, dir.path()).ok());
  const Bytes a_segment = read_file(dir.path() / "segment_0.bin");

  // Another manager (a rebuilt graph) whose save dies before its manifest:
  // the old manifest must not name the new segment_0.bin.
  SegmentManager b = manager_with(config(4), 12, 2);
  ASSERT_TRUE(b.flush().ok());
  fs::create_directories(dir.path() / "segment_0.bin.tmp");  // the temporary cannot be created
  auto failed = save_segment_directory(b, dir.path());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), HNSWError::Kind::Io);
  EXPECT_EQ(load_error(dir.path()), "Storage error: Failed to read manifest: No such file or directory");
  EXPECT_EQ(read_file(dir.path() / "segment_0.bin"), a_segment);

  // The same manager failing part-way (its new segment file renamed into
  // place, the manifest not) keeps its previous, readable directory.
  fs::remove(dir.path() / "segment_0.bin.tmp");
  ASSERT_TRUE(save_segment_directory(a, dir.path()).ok());  // generation 2
  ASSERT_TRUE(a.insert_with_slot(std::vector<float>{1, 2, 3, 4}, 77).ok());
  fs::create_directories(dir.path() / "manifest.json.tmp");
  ASSERT_FALSE(save_segment_directory(a, dir.path()).ok());
  EXPECT_EQ(a.generation(), 3u);
  auto loaded = load_segment_directory(dir.path());
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->generation(), 2u);
  EXPECT_EQ(loaded->len(), 10u);
  fs::remove(dir.path() / "manifest.json.tmp");
  ASSERT_TRUE(save_segment_directory(a, dir.path()).ok());
  EXPECT_EQ(load_segment_directory(dir.path())->len(), 11u);
}

ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A save writes what changed since the manager's last save or load: a frozen
// segment's file stays as it is (same inode), the mutable segment gets a new
// file only when it took nodes, and nothing is frozen or merged by saving.
TEST(SegmentDirectoryTest, ASaveRewritesOnlyWhatChanged) {
  TempDir dir;
  SegmentManager m = manager_with(config(4), 30);
  ASSERT_TRUE(m.flush().ok());
  ASSERT_TRUE(m.insert_with_slot(std::vector<float>{1, 2, 3, 4}, 30).ok());
  ASSERT_TRUE(save_segment_directory(m, dir.path()).ok());
  const ino_t frozen = inode_of(dir.path() / "segment_0.bin");
  const ino_t mutable_file = inode_of(dir.path() / "mutable_1.bin");
  ASSERT_NE(frozen, 0u);
  ASSERT_NE(mutable_file, 0u);

  ASSERT_TRUE(save_segment_directory(m, dir.path()).ok());  // nothing changed
  EXPECT_EQ(inode_of(dir.path() / "segment_0.bin"), frozen);
  EXPECT_EQ(inode_of(dir.path() / "mutable_1.bin"), mutable_file);

  ASSERT_TRUE(m.insert_with_slot(std::vector<float>{4, 3, 2, 1}, 31).ok());
  ASSERT_TRUE(save_segment_directory(m, dir.path()).ok());
  EXPECT_EQ(inode_of(dir.path() / "segment_0.bin"), frozen);
  EXPECT_FALSE(fs::exists(dir.path() / "mutable_1.bin"));
  EXPECT_TRUE(fs::exists(dir.path() / "mutable_3.bin"));
  EXPECT_EQ(m.frozen_segments().size(), 1u);
  EXPECT_EQ(m.mutable_segment().len(), 2u);

  // A loaded manager knows its files too.
  auto loaded = load_segment_directory(dir.path(), /*require_checksums=*/true);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  ASSERT_TRUE(save_segment_directory(loaded.value(), dir.path()).ok());
  EXPECT_EQ(inode_of(dir.path() / "segment_0.bin"), frozen);
  EXPECT_TRUE(fs::exists(dir.path() / "mutable_3.bin"));

  // Freezing and merging make new files; the merged-away ones go.
  ASSERT_TRUE(loaded->freeze_mutable().ok());
  ASSERT_TRUE(loaded->merge_all_frozen().ok());
  ASSERT_TRUE(save_segment_directory(loaded.value(), dir.path()).ok());
  EXPECT_FALSE(fs::exists(dir.path() / "segment_0.bin"));
  EXPECT_FALSE(fs::exists(dir.path() / "mutable_3.bin"));
  EXPECT_EQ(load_segment_directory(dir.path())->len(), 32u);
}

// The mutable segment comes back as it was saved: the same nodes under the
// same slots, the same answers, and later inserts draw the levels the
// original would have drawn.
TEST(SegmentDirectoryTest, TheMutableSegmentRoundTrips) {
  for (const Metric metric : {Metric::L2, Metric::Cosine}) {
    TempDir dir;
    SegmentManager m = manager_with(config(8, metric), 200, 5);
    ASSERT_TRUE(save_segment_directory(m, dir.path()).ok());
    auto loaded = load_segment_directory(dir.path(), /*require_checksums=*/true);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    const MutableSegment& a = m.mutable_segment();
    const MutableSegment& b = loaded->mutable_segment();
    ASSERT_EQ(b.len(), 200u);
    EXPECT_EQ(b.slots(), a.slots());
    EXPECT_EQ(b.capacity(), a.capacity());
    for (NodeId node = 0; node < 200; ++node) ASSERT_EQ(b.index().storage().slot(node), node);
    const auto more = testing::random_vectors(50, 8, 77);
    for (std::size_t i = 0; i < 50; ++i) {
      const std::span<const float> v(more.data() + i * 8, 8);
      ASSERT_TRUE(m.insert_with_slot(v, 1000 + static_cast<std::uint32_t>(i)).ok());
      ASSERT_TRUE(loaded->insert_with_slot(v, 1000 + static_cast<std::uint32_t>(i)).ok());
    }
    for (NodeId node = 200; node < 250; ++node)
      EXPECT_EQ(b.index().node_level(node), a.index().node_level(node)) << node;
    expect_same_answers(m, loaded.value(), 8, 3);
  }
}

TEST(SegmentDirectoryTest, SaveErrors) {
  TempDir dir;
  write_text(dir.path() / "file", "x");
  SegmentManager m = manager_with(config(4), 3);
  auto r = save_segment_directory(m, dir.path() / "file" / "sub");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("Storage error: Failed to create directory: ", 0), 0u) << r.error().message();
  EXPECT_EQ(m.generation(), 0u);

  fs::create_directories(dir.path() / "d" / "manifest.json.tmp");
  auto blocked = save_segment_directory(m, dir.path() / "d");
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().message(), "Storage error: Failed to create manifest file: Is a directory");
  EXPECT_EQ(m.generation(), 1u);  // advanced even though the save failed
}

}  // namespace
}  // namespace kelvara::vector::hnsw
