#include "kelv/kelv_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "io/fault.h"
#include "types/checksum.h"
#include "types/vector_rows.h"
#include "test_dir.h"

// GCC 12 reports std::string concatenation here as overlapping memcpy
// (GCC bug 105329), a false positive.
#pragma GCC diagnostic ignored "-Wrestrict"

namespace kelvara::kelv {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::read_bytes;
using testing::write_bytes;
using testing::create_at;
using testing::open_at;

Bytes text(std::string_view s) { return {s.begin(), s.end()}; }

// Slot k's metadata in a snapshot, or null when it lists none.
nlohmann::json metadata_at(const KelvSnapshot& s, std::uint32_t k) {
  const nlohmann::json* found = s.metadata_of(k);
  return found != nullptr ? *found : nlohmann::json();
}

KelvCreateOptions dims(std::uint32_t d) {
  KelvCreateOptions o;
  o.dimensions = d;
  return o;
}
KelvCreateOptions with(std::uint32_t d, void (*edit)(KelvCreateOptions&)) {
  KelvCreateOptions o = dims(d);
  edit(o);
  return o;
}

// A small record table for checkpoints: slot -> (id, vector, metadata);
// an empty id is a slot without a record.
struct Table {
  struct Row {
    std::string id;
    std::vector<float> vector;
    std::optional<nlohmann::json> metadata;
  };
  std::vector<Row> rows;
  Bitmap deleted;

  CheckpointData data() const {
    CheckpointData d;
    d.slot_count = rows.size();
    d.deleted = &deleted;
    d.record_at = [this](std::uint32_t slot) -> std::optional<SlotRecord> {
      const Row& r = rows[slot];
      if (r.id.empty()) return std::nullopt;
      return SlotRecord{r.id, r.vector, r.metadata ? &*r.metadata : nullptr};
    };
    return d;
  }
};

std::uint32_t u32_at(const Bytes& b, std::size_t at) { return coding::decode_fixed32(b.data() + at); }
std::uint64_t u64_at(const Bytes& b, std::size_t at) { return coding::decode_fixed64(b.data() + at); }

// Footer fields of a whole file.
KelvFooter footer_of(const Bytes& file) { return KelvFooter::from_bytes(std::span(file).last(FOOTER_SIZE)); }

// Decoded manifest of a whole file (through its footer).
KelvManifest manifest_of(const Bytes& file) {
  const std::uint64_t p = footer_of(file).manifest_offset;
  const std::uint32_t len = u32_at(file, p);
  return KelvManifest::decode(std::span(file).subspan(p + 8, len)).value();
}

// `file` cut (or padded) to `at`, then the manifest header, `m` and a
// footer: a data file whose manifest says what a test wants.
Bytes with_manifest(Bytes file, const KelvManifest& m, std::uint64_t at) {
  const Bytes manifest = m.encode();
  file.resize(at, 0);
  const auto mh = ManifestHeader::make(manifest).to_bytes();
  file.insert(file.end(), mh.begin(), mh.end());
  file.insert(file.end(), manifest.begin(), manifest.end());
  const auto footer = KelvFooter::make(at, file.size()).to_bytes();
  file.insert(file.end(), footer.begin(), footer.end());
  return file;
}

class KelvFileTest : public testing::TempDirTest {
 protected:
  // True when nobody holds the data file's lock.
  bool unlocked(const std::string& data_path) {
    auto f = io::File::open(data_path, io::OpenMode::ReadOnly);
    return f.ok() && f->lock_exclusive().ok();
  }
};

TEST_F(KelvFileTest, CreateWritesTheGoldenBytesAndReopens) {
  const std::string db = path("db");
  {
    auto f = create_at(db, dims(128));
    ASSERT_TRUE(f.ok()) << f.error().message();
    EXPECT_EQ(f->get_config("dimensions"), 128u);
  }
  const Bytes file = read_bytes(path("db.kelv"));
  ASSERT_EQ(file.size(), 4186u);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 12), (Bytes{0x4B, 0x45, 0x4C, 0x56, 1, 0, 0, 0, 0x80, 0, 0, 0}));
  EXPECT_EQ(u32_at(file, 4096), 18u);
  EXPECT_EQ(u32_at(file, 4100), crc32_of(KelvManifest{}.encode()));
  EXPECT_EQ(Bytes(file.begin() + 4104, file.begin() + 4122), KelvManifest{}.encode());
  EXPECT_EQ(Bytes(file.begin() + 4122, file.begin() + 4130), (Bytes{0x02, 0xB0, 0xED, 0x0D, 1, 0, 0, 0}));
  EXPECT_EQ(u64_at(file, 4130), 4096u);
  EXPECT_EQ(u64_at(file, 4138), 4122u);
  EXPECT_FALSE(std::filesystem::exists(path("db.kelv.tmp")));

  auto f = open_at(db);
  ASSERT_TRUE(f.ok()) << f.error().message();
  EXPECT_TRUE(f->config().empty());
  EXPECT_EQ(f->header().dimensions, 128u);
  EXPECT_EQ(f->header().count, 0u);
  EXPECT_EQ(f->header().hnsw_m, 16u);
}

TEST_F(KelvFileTest, CreateKeepsTheRealSettingsFromTheFirstInstant) {
  const PersistedMuveraConfig muvera{8, 4, 42, 96, 16, std::nullopt};
  {
    KelvCreateOptions o = dims(1024);
    o.metric = Metric::Cosine;
    o.hnsw_m = 32;
    o.hnsw_ef_construction = 400;
    o.hnsw_ef_search = 200;
    o.sq8 = true;
    o.muvera = muvera;
    auto f = create_at(path("db"), o);
    ASSERT_TRUE(f.ok()) << f.error().message();
    // Dropped without a checkpoint: what a crash would leave.
  }
  auto f = open_at(path("db.kelv"));
  ASSERT_TRUE(f.ok()) << f.error().message();
  const KelvHeader& h = f->header();
  EXPECT_EQ(h.dimensions, 1024u);
  EXPECT_EQ(h.metric, Metric::Cosine);
  EXPECT_EQ(h.hnsw_m, 32u);
  EXPECT_EQ(h.hnsw_ef_construction, 400u);
  EXPECT_EQ(h.hnsw_ef_search, 200u);
  EXPECT_EQ(h.quantization, QuantizationCode::Sq8);
  EXPECT_EQ(f->get_config("quantization"), 1u);
  EXPECT_EQ(f->load_persisted_snapshot().value().multivec_config, muvera);
}

TEST_F(KelvFileTest, CreateRefusesWhatCannotBeStored) {
  struct Case {
    KelvCreateOptions options;
    const char* message;
  };
  const Case cases[] = {
      {with(4, [](KelvCreateOptions& o) { o.hnsw_m = 65536; }), "m 65536 exceeds maximum 65535"},
      {with(4, [](KelvCreateOptions& o) { o.hnsw_ef_construction = 70000; }),
       "ef_construction 70000 exceeds maximum 65535"},
      {with(4, [](KelvCreateOptions& o) { o.hnsw_ef_search = 65536; }), "ef_search 65536 exceeds maximum 65535"},
      {dims(1u << 30), "Vector size overflow: dim=1073741824"},
  };
  for (const Case& c : cases) {
    auto f = create_at(path("db"), c.options);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().message(), c.message);
    EXPECT_FALSE(std::filesystem::exists(path("db.kelv")));
  }
  ASSERT_TRUE(create_at(path("db"), with(4, [](KelvCreateOptions& o) { o.hnsw_m = 65535; })).ok());
  // An existing database is never overwritten by create.
  auto again = create_at(path("db"), dims(8));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().os_errno(), EEXIST);
  EXPECT_EQ(open_at(path("db")).value().header().dimensions, 4u);
}

TEST_F(KelvFileTest, SixteenBitSettingsAndDimensionsAreRefusedNotCut) {
  auto f = create_at(path("db"), dims(4));
  ASSERT_TRUE(f.ok());
  auto r = f->set_hnsw_params(16, 100, 65536);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "ef_search 65536 exceeds maximum 65535");
  EXPECT_EQ(f->header().hnsw_ef_search, 100u);
  ASSERT_TRUE(f->set_hnsw_params(65535, 65535, 65535).ok());
  EXPECT_EQ(f->header().hnsw_m, 65535u);

  auto d = f->put_config("dimensions", 4294967296ull);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message(), "dimensions overflow u32");
  EXPECT_EQ(f->header().dimensions, 4u);
  EXPECT_EQ(f->get_config("dimensions"), 4294967296ull);
}

// The vector region: records back to back from the end of the header, the
// manifest right after them.
TEST_F(KelvFileTest, CheckpointLayout) {
  // No records: the manifest header sits at 4096.
  {
    auto f = create_at(path("empty"), dims(4));
    ASSERT_TRUE(f.ok());
    Table t;
    ASSERT_TRUE(f->write_checkpoint(t.data(), {}).ok());
    EXPECT_EQ(footer_of(read_bytes(path("empty.kelv"))).manifest_offset, 4096u);
  }
  // Records longer than a page follow one another without padding.
  {
    auto f = create_at(path("wide"), dims(3000));
    ASSERT_TRUE(f.ok());
    Table t;
    for (int i = 0; i < 3; ++i) t.rows.push_back({"r" + std::to_string(i), std::vector<float>(3000, float(i + 1)), {}});
    ASSERT_TRUE(f->write_checkpoint(t.data(), {}).ok());
    const Bytes file = read_bytes(path("wide.kelv"));
    const KelvManifest m = manifest_of(file);
    ASSERT_EQ(m.nodes.size(), 3u);
    EXPECT_EQ(m.nodes[0], (NodeLocation{4096, 12000, SegmentType::Vectors}));
    EXPECT_EQ(m.nodes[1].offset, 4096u + 12000);
    EXPECT_EQ(m.nodes[2].offset, 4096u + 24000);
    EXPECT_EQ(footer_of(file).manifest_offset, 4096u + 36000);
    EXPECT_EQ(m.config.at("vectors_checksum"), xxh3_64(std::span(file).subspan(4096, 36000)));
    float first;
    std::memcpy(&first, file.data() + 4096 + 12000, 4);
    EXPECT_EQ(first, 2.0f);
  }
  // A deleted middle slot is all zeros and listed as deleted.
  {
    auto f = create_at(path("holes"), dims(2));
    ASSERT_TRUE(f.ok());
    Table t;
    t.rows = {{"a", {1, 2}, nlohmann::json{{"k", 1}}},
              {"b", {3, 4}, nlohmann::json{{"k", 2}}},
              {"c", {5, 6}, nlohmann::json{{"z", 1}, {"a", true}}}};
    t.deleted.add(1);
    ASSERT_TRUE(f->write_checkpoint(t.data(), {}).ok());
    const Bytes file = read_bytes(path("holes.kelv"));
    for (std::size_t i = 0; i < 8; ++i) ASSERT_EQ(file[4096 + 8 + i], 0) << i;
    const KelvManifest m = manifest_of(file);
    EXPECT_EQ(m.nodes.size(), 3u);
    EXPECT_EQ(m.max_node_id, 2u);
    Bitmap one;
    one.add(1);
    EXPECT_EQ(m.deleted, one);
    EXPECT_EQ(m.config.at("count"), 2u);
    EXPECT_EQ(m.id_to_index, (std::vector<std::pair<std::string, std::uint32_t>>{{"a", 0}, {"c", 2}}));
    EXPECT_EQ(m.index_to_id.size(), 2u);
    ASSERT_EQ(m.metadata.size(), 2u);
    EXPECT_EQ(m.metadata[1].second, text("{\"a\":true,\"z\":1}"));  // compact, keys ascending
    EXPECT_EQ(u64_at(file, 12), 2u);                                // header count
  }
}

// The vector region is written in several runs without holes and reads back
// exactly (its checksum taken across the runs).
TEST_F(KelvFileTest, CheckpointWritesTheVectorRegionAcrossRuns) {
  auto f = create_at(path("dense"), dims(1000));
  ASSERT_TRUE(f.ok());
  Table t;
  const int n = 2500;  // ~10 MB: three write runs
  for (int i = 0; i < n; ++i) {
    std::vector<float> v(1000, 1.0f);
    v[0] = float(i);
    t.rows.push_back({"r" + std::to_string(i), std::move(v), {}});
  }
  t.rows[7].id.clear();
  t.deleted.add(9);
  ASSERT_TRUE(f->write_checkpoint(t.data(), {}).ok());
  auto file = io::File::open(path("dense.kelv"), io::OpenMode::ReadOnly);
  ASSERT_TRUE(file.ok());
  EXPECT_GE(static_cast<std::uint64_t>(::lseek(file->fd(), 0, SEEK_HOLE)), 4096u + 4000u * n);
  f = io::IoResult<KelvFile>(Err(io::IoError()));  // release the lock
  auto g = open_at(path("dense"));
  ASSERT_TRUE(g.ok());
  const KelvSnapshot s = g->load_persisted_snapshot().value();
  ASSERT_EQ(s.slot_count(), std::size_t(n));
  for (int i : {0, 6, 7, 9, 1048, 1049, 2499}) EXPECT_EQ((*s.vector(i))[0], (i == 7 || i == 9) ? 0.0f : float(i)) << i;
}

// Rows of a chunked record table lie next to each other in memory and are
// written in large pieces; a slot without a row (zeros), a dead slot keeping
// its row and a row held elsewhere break a piece. Every record lands at its
// place, whole or appended, and the checksum covers the region as written.
TEST_F(KelvFileTest, RowsOfAChunkedTableAreWrittenAsTheirRecords) {
  constexpr std::uint32_t D = 64;  // 256-byte rows, 4096 to a chunk
  constexpr std::uint32_t N = 10000;
  VectorRows rows(D);
  for (std::uint32_t i = 0; i < N; ++i) {
    std::vector<float> v(D, 0.5f);
    v[0] = float(i);
    v[D - 1] = -float(i);
    rows.append(v);
  }
  const std::vector<float> elsewhere(D, 7.0f);
  std::vector<std::string> ids(N);
  for (std::uint32_t i = 0; i < N; ++i) ids[i] = "r" + std::to_string(i);
  Bitmap deleted;
  for (const std::uint32_t k : {5u, 4095u, 4096u, 9000u}) deleted.add(k);
  const auto is_missing = [](std::uint32_t k) { return k == 6 || k == 8191; };  // no record, no row
  const auto data_for = [&](std::uint64_t slot_count) {
    CheckpointData data;
    data.slot_count = slot_count;
    data.deleted = &deleted;
    data.live_count = 0;
    for (std::uint32_t k = 0; k < slot_count; ++k) data.live_count += !deleted.contains(k) && !is_missing(k);
    data.record_at = [&](std::uint32_t k) -> std::optional<SlotRecord> {
      if (is_missing(k)) return std::nullopt;
      return SlotRecord{ids[k], k == 100 ? std::span<const float>(elsewhere) : rows.row(k), nullptr};
    };
    data.dead_vector_at = [&](std::uint32_t k) { return is_missing(k) ? std::span<const float>() : rows.row(k); };
    return data;
  };
  const auto expect_records = [&](const Bytes& file, std::uint64_t from, std::uint64_t first, std::uint64_t last) {
    for (std::uint64_t k = first; k < last; ++k) {
      const auto slot = static_cast<std::uint32_t>(k);
      std::vector<float> want(D, 0.0f);
      if (slot == 100) {
        want = elsewhere;
      } else if (!is_missing(slot)) {
        want.assign(rows.row(slot).begin(), rows.row(slot).end());
      }
      std::vector<float> got(D);
      std::memcpy(got.data(), file.data() + from + (k - first) * D * 4, D * 4);
      ASSERT_EQ(got, want) << "slot " << k;
    }
    const KelvManifest m = manifest_of(file);
    EXPECT_EQ(m.config.at("vectors_checksum"), xxh3_64(std::span(file).subspan(from, (last - first) * D * 4)));
  };

  auto f = create_at(path("chunked"), dims(D));
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(f->write_checkpoint(data_for(6000), {}).ok());
  const Bytes whole = read_bytes(path("chunked.kelv"));
  expect_records(whole, HEADER_SIZE, 0, 6000);
  EXPECT_EQ(u64_at(whole, 12), 6000u - 3 - 1);  // header count: live records

  CheckpointData more = data_for(N);
  more.keeps_file_slots = true;
  ASSERT_TRUE(f->appends(more, {}));
  ASSERT_TRUE(f->write_checkpoint(more, {}).ok());
  const Bytes appended = read_bytes(path("chunked.kelv"));
  expect_records(appended, whole.size(), 6000, N);

  // Staged and discarded: the temporary is gone and the file in place is
  // as it was; staged and published: the same bytes write_checkpoint writes.
  ASSERT_TRUE(f->stage_whole_checkpoint(data_for(N), {}).ok());
  EXPECT_TRUE(std::filesystem::exists(path("chunked.kelv.tmp")));
  f->discard_staged_checkpoint();
  EXPECT_FALSE(std::filesystem::exists(path("chunked.kelv.tmp")));
  EXPECT_EQ(read_bytes(path("chunked.kelv")), appended);
  EXPECT_FALSE(f->publish_staged_checkpoint().ok());
  ASSERT_TRUE(f->stage_whole_checkpoint(data_for(N), {}).ok());
  ASSERT_TRUE(f->publish_staged_checkpoint().ok());
  const Bytes staged = read_bytes(path("chunked.kelv"));
  expect_records(staged, HEADER_SIZE, 0, N);
  EXPECT_EQ(f->manifest_count(), 1u);
  f = create_at(path("unused"), dims(D));  // lets go of chunked.kelv
  auto reopened = open_at(path("chunked"));
  ASSERT_TRUE(reopened.ok()) << reopened.error().message();
  ASSERT_TRUE(reopened->write_checkpoint(data_for(N), {}).ok());
  EXPECT_EQ(read_bytes(path("chunked.kelv")), staged);
}

// The handle lets go of the manifest's records once they are loaded and once
// a checkpoint wrote them; a checkpoint then writes only what it is given,
// so a file rewritten from a loaded snapshot holds the same records.
TEST_F(KelvFileTest, TheHandleKeepsNoRecordsOfTheManifest) {
  Table t;
  t.rows = {{"a", {1, 2}, nlohmann::json{{"k", 1}}}, {"b", {3, 4}, std::nullopt}, {"", {}, std::nullopt},
            {"c", {5, 6}, nlohmann::json{{"k", "x"}}}};
  t.deleted.add(1);
  const auto holds_records = [](const KelvManifest& m) {
    return !m.nodes.empty() || !m.id_to_index.empty() || !m.index_to_id.empty() || !m.metadata.empty() ||
           !m.deleted.isEmpty();
  };
  {
    auto f = create_at(path("db"), dims(2));
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(f->write_checkpoint(t.data(), {}).ok());
    EXPECT_FALSE(holds_records(f->manifest()));
    EXPECT_EQ(f->manifest().config.at("count"), 2u);
  }
  const Bytes first = read_bytes(path("db.kelv"));
  auto f = open_at(path("db"));
  ASSERT_TRUE(f.ok());
  EXPECT_TRUE(holds_records(f->manifest()));
  auto loaded = f->load_persisted_snapshot();
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_FALSE(holds_records(f->manifest()));
  EXPECT_EQ(f->get_config("count"), 2u);
  const KelvSnapshot s = std::move(loaded).value();
  EXPECT_EQ(s.id_to_slot, (std::vector<std::pair<std::string, std::uint32_t>>{{"a", 0}, {"c", 3}}));
  EXPECT_EQ(s.deleted, std::vector<std::uint32_t>{1});
  ASSERT_EQ(s.metadata.size(), 2u);
  EXPECT_EQ(metadata_at(s, 3), (nlohmann::json{{"k", "x"}}));

  // The same records again, from the snapshot alone: the same bytes.
  Table again;
  for (std::size_t k = 0; k < s.slot_count(); ++k) again.rows.push_back({"", {}, std::nullopt});
  for (const auto& [id, slot] : s.id_to_slot) {
    again.rows[slot].id = id;
    again.rows[slot].vector.assign(s.vector(slot)->begin(), s.vector(slot)->end());
    if (const nlohmann::json* m = s.metadata_of(slot)) again.rows[slot].metadata = *m;
  }
  again.deleted.add(1);
  CheckpointData data = again.data();
  data.dead_vector_at = [&](std::uint32_t slot) { return s.vector(slot).value_or(std::span<const float>()); };
  ASSERT_TRUE(f->write_checkpoint(data, {}).ok());
  EXPECT_EQ(read_bytes(path("db.kelv")), first);
}

// A file of the earlier layout (each record on its own 8192-byte boundary,
// no checksum) opens with its records.
TEST_F(KelvFileTest, AFileOfTheEarlierLayoutOpens) {
  const std::vector<std::vector<float>> vectors = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
  KelvHeader h;
  h.dimensions = 3;
  h.count = 3;
  const auto header = h.to_bytes();
  Bytes file(header.begin(), header.end());
  KelvManifest m;
  for (std::size_t k = 0; k < vectors.size(); ++k) {
    const std::size_t at = 8192 * (k + 1);
    file.resize(at + 12, 0);
    std::memcpy(file.data() + at, vectors[k].data(), 12);
    m.nodes.push_back({at, 12, SegmentType::Vectors});
    m.id_to_index.emplace_back("v" + std::to_string(k), static_cast<std::uint32_t>(k));
    m.index_to_id.emplace_back(static_cast<std::uint32_t>(k), "v" + std::to_string(k));
  }
  m.max_node_id = 2;
  m.config = {{"count", 3}, {"dimensions", 3}};
  write_bytes(path("old.kelv"), with_manifest(std::move(file), m, 4 * 8192));

  auto f = open_at(path("old"));
  ASSERT_TRUE(f.ok()) << f.error().message();
  auto s = f->load_persisted_snapshot();
  ASSERT_TRUE(s.ok()) << s.error().message();
  ASSERT_EQ(s->slot_count(), 3u);
  for (std::size_t k = 0; k < 3; ++k) EXPECT_TRUE(std::ranges::equal(*s->vector(k), vectors[k])) << k;
  EXPECT_EQ(s->id_to_slot, (std::vector<std::pair<std::string, std::uint32_t>>{{"v0", 0}, {"v1", 1}, {"v2", 2}}));
}

// Any changed byte of the vector region fails the load with the checksum's
// message; the same change in a file without the checksum loads as before.
TEST_F(KelvFileTest, AFlippedVectorByteFailsTheChecksum) {
  Table t;
  for (int i = 0; i < 4; ++i) t.rows.push_back({"r" + std::to_string(i), {float(i), 1, 2, 3}, {}});
  t.deleted.add(2);
  {
    auto f = create_at(path("db"), dims(4));
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(f->write_checkpoint(t.data(), {}).ok());
  }
  const Bytes good = read_bytes(path("db.kelv"));
  // First byte, a live record's middle, the dead slot's zeros, the last byte.
  for (const std::size_t at : {4096u, 4096u + 16 + 6, 4096u + 32 + 3, 4096u + 63}) {
    Bytes bad = good;
    bad[at] ^= 0x40;
    write_bytes(path("db.kelv"), bad);
    auto f = open_at(path("db"));
    ASSERT_TRUE(f.ok()) << f.error().message();
    auto s = f->load_persisted_snapshot();
    ASSERT_FALSE(s.ok()) << at;
    EXPECT_EQ(s.error().message(), MSG_VECTORS_CHECKSUM);
    EXPECT_EQ(s.error().kind(), io::ErrorKind::InvalidData);
  }
  const auto load = [&](const Bytes& file) {
    write_bytes(path("db.kelv"), file);
    auto f = open_at(path("db"));
    EXPECT_TRUE(f.ok());
    return f->load_persisted_snapshot();
  };
  const std::uint64_t at = footer_of(good).manifest_offset;
  // Without the key the same flip loads as before.
  Bytes bad = good;
  bad[4096 + 16 + 6] ^= 0x40;
  KelvManifest m = manifest_of(bad);
  m.config.erase("vectors_checksum");
  auto s = load(with_manifest(bad, m, at));
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(std::ranges::equal(*s->vector(1), std::vector<float>{1, 1, 2, 3}));
  // Sections listed over and over (more bytes than the file holds) are
  // damage, found without reading them all.
  m = manifest_of(good);
  m.nodes.assign(1000000, {4096, 16, SegmentType::Vectors});
  s = load(with_manifest(good, m, at));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), MSG_VECTORS_CHECKSUM);
}

// The token vectors of a multi-vector file are checked as the record
// vectors are; a file written without their checksum loads as before.
TEST_F(KelvFileTest, AFlippedTokenByteFailsTheTokenChecksum) {
  Table t;
  for (int i = 0; i < 3; ++i) t.rows.push_back({"m" + std::to_string(i), {float(i), 1, 2, 3}, {}});
  Bytes tokens;
  for (int i = 0; i < 24; ++i) {
    const float x = 0.25f * static_cast<float>(i);
    const auto* p = reinterpret_cast<const std::uint8_t*>(&x);
    tokens.insert(tokens.end(), p, p + 4);
  }
  CheckpointOptions options;
  options.multivec_bytes = tokens;
  options.multivec_offsets = Bytes{1, 2, 3};
  options.multivec_config = PersistedMuveraConfig{2, 1, 42, 4, 2, std::nullopt};
  {
    auto f = create_at(path("db"), dims(4));
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(f->write_checkpoint(t.data(), options).ok());
  }
  const Bytes good = read_bytes(path("db.kelv"));
  const auto load = [&](const Bytes& file) {
    write_bytes(path("db.kelv"), file);
    auto f = open_at(path("db"));
    EXPECT_TRUE(f.ok());
    return f->load_persisted_snapshot();
  };
  ASSERT_EQ(load(good).value().multivec_bytes, tokens);
  KelvManifest m = manifest_of(good);
  std::uint64_t first = 0;
  for (const NodeLocation& n : m.nodes)
    if (n.segment_type == SegmentType::MultiVectors) first = n.offset;
  ASSERT_GT(first, 0u);
  for (const std::uint64_t at : {first, first + 37, first + tokens.size() - 1}) {
    Bytes bad = good;
    bad[at] ^= 0x08;
    auto s = load(bad);
    ASSERT_FALSE(s.ok()) << at;
    EXPECT_EQ(s.error().message(), MSG_TOKENS_CHECKSUM);
    EXPECT_EQ(s.error().kind(), io::ErrorKind::InvalidData);
  }
  Bytes bad = good;
  bad[first + 37] ^= 0x08;
  m.config.erase("multivec_checksum");
  auto s = load(with_manifest(bad, m, footer_of(good).manifest_offset));
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_NE(s->multivec_bytes, tokens);
}

// Settings that contradict the records, in a manifest whose checksum is
// right: the open refuses them, naming what contradicts what.
TEST_F(KelvFileTest, SettingsThatContradictTheRecordsAreRefused) {
  Table t;
  for (int i = 0; i < 3; ++i) t.rows.push_back({"r" + std::to_string(i), {float(i), 1, 2, 3}, {}});
  {
    auto f = create_at(path("db"), dims(4));
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(f->write_checkpoint(t.data(), {}).ok());
  }
  const Bytes good = read_bytes(path("db.kelv"));
  const std::uint64_t at = footer_of(good).manifest_offset;
  struct Case {
    const char* key;
    std::uint64_t value;
    std::string message;
  };
  const Case cases[] = {
      {"dimensions", 0, "its settings give dimensions 0, but it holds records"},
      {"dimensions", 3, "its settings give dimensions 3, but it holds a record of 16 bytes (4 floats)"},
      {"dimensions", 5, "its settings give dimensions 5, but it holds a record of 16 bytes (4 floats)"},
      {"dimensions", std::uint64_t{1} << 32, "its settings give dimensions 4294967296, beyond any record"},
      {"metric", 3, "its settings name metric code 3, which is no known metric"},
      {"hnsw_m", 65536, "its settings give hnsw_m 65536, beyond the largest a database keeps (65535)"},
      {"hnsw_ef_search", std::uint64_t{1} << 32,
       "its settings give hnsw_ef_search 4294967296, beyond the largest a database keeps (65535)"},
  };
  for (const Case& c : cases) {
    KelvManifest m = manifest_of(good);
    m.config[c.key] = c.value;
    write_bytes(path("db.kelv"), with_manifest(good, m, at));
    auto f = open_at(path("db"));
    ASSERT_FALSE(f.ok()) << c.key << " " << c.value;
    EXPECT_EQ(f.error().message(), c.message);
    EXPECT_EQ(f.error().kind(), io::ErrorKind::InvalidData);
  }
  // The settings as written, and a known metric, open.
  for (const std::uint64_t metric : {0u, 1u, 2u}) {
    KelvManifest m = manifest_of(good);
    m.config["metric"] = metric;
    write_bytes(path("db.kelv"), with_manifest(good, m, at));
    auto f = open_at(path("db"));
    ASSERT_TRUE(f.ok()) << f.error().message();
    EXPECT_EQ(f->header().metric.to_byte(), metric);
  }
}

// Damaged data files: each fails with its message and leaves no lock.
TEST_F(KelvFileTest, DamagedFilesFailWithTheirMessage) {
  Bytes good;
  {
    auto f = create_at(path("db"), dims(2));
    ASSERT_TRUE(f.ok());
    Table t;
    t.rows = {{"a", {1, 2}, nlohmann::json{{"k", "v"}}}, {"b", {3, 4}, {}}};
    ASSERT_TRUE(f->write_checkpoint(t.data(), {}).ok());
  }
  good = read_bytes(path("db.kelv"));
  const std::uint64_t manifest_at = footer_of(good).manifest_offset;
  const auto with_footer = [&](std::uint64_t manifest_offset) {
    Bytes b = good;
    const auto footer = KelvFooter::make(manifest_offset, 0).to_bytes();
    std::copy(footer.begin(), footer.end(), b.end() - FOOTER_SIZE);
    return b;
  };
  const auto edit = [&](std::size_t at, std::uint8_t v) {
    Bytes b = good;
    b[at] = v;
    return b;
  };
  struct Case {
    std::string what;
    Bytes file;
    std::string_view message;
  };
  std::vector<Case> cases = {
      {"4159 bytes", Bytes(good.begin(), good.begin() + 4159), MSG_BAD_FOOTER},
      {"empty", Bytes{}, MSG_BAD_FOOTER},
      {"cut by one byte", Bytes(good.begin(), good.end() - 1), MSG_BAD_FOOTER},
      {"footer byte", edit(good.size() - 30, good[good.size() - 30] ^ 0x10), MSG_BAD_FOOTER},
      {"KELX", edit(3, 'X'), MSG_BAD_MAGIC},
      {"offset overflow", with_footer(UINT64_MAX - 7), MSG_MANIFEST_OFFSET_OVERFLOW},
      {"header out of bounds", with_footer(good.size() - 4), MSG_MANIFEST_HEADER_OOB},
      {"data out of bounds", edit(manifest_at + 3, 0x7F), MSG_MANIFEST_DATA_OOB},
      {"manifest byte", edit(manifest_at + 8 + 2, good[manifest_at + 8 + 2] ^ 0x01), MSG_MANIFEST_CRC},
  };
  for (const Case& c : cases) {
    write_bytes(path("db.kelv"), c.file);
    auto f = open_at(path("db"));
    ASSERT_FALSE(f.ok()) << c.what;
    EXPECT_EQ(f.error().message(), c.message) << c.what;
    EXPECT_EQ(f.error().kind(), io::ErrorKind::InvalidData) << c.what;
    EXPECT_TRUE(unlocked(path("db.kelv"))) << c.what;
  }
  // A manifest that frames and checks but does not decode.
  {
    Bytes b = good;
    const Bytes junk = {0x05};  // five nodes announced, nothing follows
    b.resize(manifest_at);
    const auto mh = ManifestHeader::make(junk).to_bytes();
    b.insert(b.end(), mh.begin(), mh.end());
    b.insert(b.end(), junk.begin(), junk.end());
    const auto footer = KelvFooter::make(manifest_at, b.size()).to_bytes();
    b.insert(b.end(), footer.begin(), footer.end());
    write_bytes(path("db.kelv"), b);
    auto f = open_at(path("db"));
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().message(), "its manifest does not decode: Hit the end of buffer, expected more data");
  }
  // Random cuts and flips: an error or a file that opens, never a crash.
  std::mt19937_64 rng(12);
  for (int i = 0; i < 300; ++i) {
    Bytes b = good;
    if (i % 2 == 0) {
      b.resize(rng() % b.size());
    } else {
      for (int k = 0; k < 3; ++k) b[rng() % b.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
    }
    write_bytes(path("db.kelv"), b);
    auto f = open_at(path("db"));
    if (f.ok()) (void)f->load_persisted_snapshot();
    f = io::IoResult<KelvFile>(Err(io::IoError()));
    ASSERT_TRUE(unlocked(path("db.kelv"))) << i;
  }
  write_bytes(path("db.kelv"), good);
  EXPECT_TRUE(open_at(path("db")).ok());
}

TEST_F(KelvFileTest, ASecondOpenIsLockedOutInThisAndOtherProcesses) {
  ASSERT_TRUE(create_at(path("db"), dims(2)).ok());
  auto first = open_at(path("db"));
  ASSERT_TRUE(first.ok());
  for (const char* name : {"db", "db.kelv"}) {
    auto second = open_at(path(name));
    ASSERT_FALSE(second.ok());
    // The holder is this process: the message says so.
    EXPECT_EQ(second.error().message(),
              "Database is already open in this process (close() the other database object first): '" +
                  path("db.kelv") + "'");
    EXPECT_EQ(second.error().kind(), io::ErrorKind::WouldBlock);
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto f = open_at(path("db"));
    ::_exit(!f.ok() && f.error().message() == "Database is locked by another process" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  first = io::IoResult<KelvFile>(Err(io::IoError()));
  EXPECT_TRUE(open_at(path("db")).ok());
}

TEST_F(KelvFileTest, NoOpenerGetsInWhileCheckpointsReplaceTheFile) {
  auto f = create_at(path("db"), dims(8));
  ASSERT_TRUE(f.ok());
  Table t;
  for (int i = 0; i < 20; ++i) t.rows.push_back({"r" + std::to_string(i), std::vector<float>(8, float(i)), {}});

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[1]);
    // Opens in a loop until the parent closes the pipe.
    int got_in = 0;
    int attempts = 0;
    ::fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
    for (;;) {
      char c;
      if (::read(pipe_fds[0], &c, 1) == 0) break;
      auto o = open_at(path("db"));
      ++attempts;
      if (o.ok()) ++got_in;
      else if (o.error().message() != "Database is locked by another process") ::_exit(3);
    }
    ::_exit(got_in == 0 && attempts > 0 ? 0 : 1);
  }
  ::close(pipe_fds[0]);
  for (int i = 0; i < 200; ++i) {
    auto r = f->write_checkpoint(t.data(), {});
    ASSERT_TRUE(r.ok()) << i << ": " << r.error().message();
  }
  ::close(pipe_fds[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the opener got in (or never tried); 3: another error";
}

// Event names with the directory stripped, for order checks.
std::vector<std::string> durable_order(const std::vector<io::OpEvent>& events) {
  std::vector<std::string> out;
  for (const io::OpEvent& e : events) {
    std::string s = std::string(io::op_name(e.op)) + " " + std::filesystem::path(e.path).filename().string();
    if (!out.empty() && out.back() == s) continue;  // runs of writes to one file
    out.push_back(s);
  }
  return out;
}

TEST_F(KelvFileTest, CheckpointDurableOrder) {
  auto f = create_at(path("db"), dims(2));
  ASSERT_TRUE(f.ok());
  Table t;
  t.rows = {{"a", {1, 2}, {}}};
  io::FaultInjector faults;
  faults.install();
  ASSERT_TRUE(f->write_checkpoint(t.data(), {}).ok());
  faults.uninstall();
  const std::string dir = dir_.filename().string();
  EXPECT_EQ(durable_order(faults.events()),
            (std::vector<std::string>{"create db.kelv.tmp", "truncate db.kelv.tmp", "write db.kelv.tmp", "sync db.kelv.tmp",
                                      "rename db.kelv.tmp", "syncdir " + dir}));
}

TEST_F(KelvFileTest, CreateDurableOrder) {
  io::FaultInjector faults;
  faults.install();
  ASSERT_TRUE(create_at(path("db"), dims(2)).ok());
  faults.uninstall();
  const std::string dir = dir_.filename().string();
  EXPECT_EQ(durable_order(faults.events()),
            (std::vector<std::string>{"create db.kelv.tmp", "truncate db.kelv.tmp", "write db.kelv.tmp",
                                      "sync db.kelv.tmp", "rename db.kelv.tmp", "syncdir " + dir}));
}

TEST_F(KelvFileTest, FailedCheckpointStepsKeepTheOldFileAndTheLock) {
  const struct {
    io::Op op;
    std::uint64_t nth;
    bool new_file_in_place;
  } cases[] = {
      {io::Op::Write, 2, false},  // a vector record
      {io::Op::Sync, 1, false},   // the temporary file
      {io::Op::Rename, 1, false},
      {io::Op::SyncDir, 1, true},  // the rename may not be durable: reported as a failure
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto f = create_at(path("db"), dims(2));
    ASSERT_TRUE(f.ok());
    const Bytes file_before = read_bytes(path("db.kelv"));
    Table t;
    t.rows = {{"a", {1, 2}, {}}};
    {
      io::FaultInjector faults;
      faults.fail_at(c.op, c.nth, EIO);
      faults.install();
      auto r = f->write_checkpoint(t.data(), {});
      ASSERT_FALSE(r.ok()) << io::op_name(c.op);
      EXPECT_EQ(r.error().os_errno(), EIO);
    }
    EXPECT_EQ(read_bytes(path("db.kelv")) == file_before, !c.new_file_in_place) << io::op_name(c.op);
    // Still locked, and the next checkpoint succeeds.
    EXPECT_FALSE(open_at(path("db")).ok());
    ASSERT_TRUE(f->write_checkpoint(t.data(), {}).ok()) << io::op_name(c.op);
  }
}

TEST_F(KelvFileTest, AVectorOfTheWrongLengthFailsTheCheckpointBeforeTheRename) {
  auto f = create_at(path("db"), dims(3));
  ASSERT_TRUE(f.ok());
  const Bytes before = read_bytes(path("db.kelv"));
  Table t;
  t.rows = {{"a", {1, 2}, {}}};
  auto r = f->write_checkpoint(t.data(), {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Vector of slot 0 has 2 floats, expected 3");
  EXPECT_EQ(read_bytes(path("db.kelv")), before);
}


// ---- appended checkpoints ----------------------------------------------------------------

// A whole checkpoint (the layout every earlier build writes), then appended
// ones: the file before each append stays a prefix of the file after it,
// and the chain reads back as one table.
TEST_F(KelvFileTest, AppendedCheckpointsKeepThePrefixAndReadBackAsOneTable) {
  Table t;
  t.rows = {{"a", {1, 2}, nlohmann::json{{"k", 1}}}, {"b", {3, 4}, nlohmann::json{{"k", 2}}}, {"c", {5, 6}, {}}};
  auto f = create_at(path("db"), dims(2));
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(f->write_checkpoint(t.data(), {}).ok());
  const Bytes whole = read_bytes(path("db.kelv"));
  const std::uint64_t first_manifest = footer_of(whole).manifest_offset;

  // b's metadata replaced in place, c deleted, d and e new (e deleted at
  // once: its vector is kept, as the graph still routes through it).
  t.rows[1].metadata = nlohmann::json{{"k", 20}};
  t.deleted.add(2);
  t.rows.push_back({"d", {7, 8}, nlohmann::json{{"k", 4}}});
  t.rows.push_back({"e", {9, 10}, {}});
  t.deleted.add(4);
  Bitmap rewritten;
  rewritten.add(1);
  CheckpointData data = t.data();
  data.keeps_file_slots = true;
  data.rewritten_metadata = &rewritten;
  data.live_count = 3;
  data.dead_vector_at = [&](std::uint32_t slot) { return std::span<const float>(t.rows[slot].vector); };
  ASSERT_TRUE(f->can_append(data));
  ASSERT_TRUE(f->write_checkpoint(data, {}).ok());
  EXPECT_EQ(f->manifest_count(), 2u);
  const Bytes appended = read_bytes(path("db.kelv"));
  ASSERT_GT(appended.size(), whole.size());
  EXPECT_TRUE(std::equal(whole.begin(), whole.end(), appended.begin())) << "the whole checkpoint is left as it was";

  // The appended bytes: d's and e's records right after the old footer,
  // then the manifest and the footer.
  const KelvManifest m = manifest_of(appended);
  EXPECT_EQ(m.prev_manifest, first_manifest);
  EXPECT_EQ(m.config.at("first_slot"), 3u);
  EXPECT_EQ(m.config.at("count"), 3u);
  ASSERT_EQ(m.nodes.size(), 2u);
  EXPECT_EQ(m.nodes[0], (NodeLocation{whole.size(), 8, SegmentType::Vectors}));
  EXPECT_EQ(m.nodes[1], (NodeLocation{whole.size() + 8, 8, SegmentType::Vectors}));
  EXPECT_EQ(footer_of(appended).manifest_offset, whole.size() + 16);
  EXPECT_EQ(m.config.at("vectors_checksum"), xxh3_64(std::span(appended).subspan(whole.size(), 16)));
  EXPECT_EQ(m.id_to_index, (std::vector<std::pair<std::string, std::uint32_t>>{{"d", 3}}));
  ASSERT_EQ(m.metadata.size(), 2u);
  EXPECT_EQ(m.metadata[0], (std::pair<std::uint32_t, Bytes>{1, text("{\"k\":20}")}));
  EXPECT_EQ(m.metadata[1].first, 3u);
  EXPECT_FALSE(m.metadata_index.has_value());
  Bitmap tombstones;
  tombstones.add(2);
  tombstones.add(4);
  EXPECT_EQ(m.deleted, tombstones);
  EXPECT_EQ(u64_at(appended, 12), 3u) << "the header is never rewritten by an append";

  // One more append with nothing new: a manifest alone. d's metadata is
  // replaced by none, which must outlast its earlier text.
  t.rows[0].metadata = nlohmann::json{{"k", 10}};
  t.rows[3].metadata.reset();
  rewritten = Bitmap();
  rewritten.add(0);
  rewritten.add(3);
  ASSERT_TRUE(f->write_checkpoint(data, {}).ok());
  EXPECT_EQ(f->manifest_count(), 3u);
  f = create_at(path("unused"), dims(2));  // lets go of db.kelv

  auto reopened = open_at(path("db"));
  ASSERT_TRUE(reopened.ok()) << reopened.error().message();
  EXPECT_EQ(reopened->manifest_count(), 3u);
  EXPECT_EQ(reopened->slots_in_file(), 5u);
  EXPECT_EQ(reopened->header().count, 3u);
  auto s = reopened->load_persisted_snapshot();
  ASSERT_TRUE(s.ok()) << s.error().message();
  ASSERT_EQ(s->slot_count(), 5u);
  for (std::size_t k = 0; k < 5; ++k) EXPECT_TRUE(std::ranges::equal(*s->vector(k), t.rows[k].vector)) << k;
  EXPECT_EQ(s->id_to_slot,
            (std::vector<std::pair<std::string, std::uint32_t>>{{"a", 0}, {"b", 1}, {"c", 2}, {"d", 3}}));
  EXPECT_EQ(s->deleted, (std::vector<std::uint32_t>{2, 4}));
  EXPECT_EQ(metadata_at(*s, 0), (nlohmann::json{{"k", 10}}));
  EXPECT_EQ(metadata_at(*s, 1), (nlohmann::json{{"k", 20}}));
  EXPECT_EQ(metadata_at(*s, 3), nlohmann::json::object());
  ASSERT_EQ(s->metadata.size(), 3u);  // one entry per slot, ascending
  EXPECT_TRUE(std::ranges::is_sorted(s->metadata, {}, [](const auto& e) { return e.first; }));
  EXPECT_FALSE(s->metadata_index_bytes.has_value());

  // A caller whose slots are not the file's (compacted) rewrites it whole.
  data.keeps_file_slots = false;
  EXPECT_FALSE(reopened->can_append(data));
  ASSERT_TRUE(reopened->write_checkpoint(data, {}).ok());
  EXPECT_EQ(reopened->manifest_count(), 1u);
  EXPECT_FALSE(manifest_of(read_bytes(path("db.kelv"))).prev_manifest.has_value());
}

// An append cut short anywhere (a crash before its footer is durable) reads
// to the last whole checkpoint, and the next append cuts the partial bytes
// off; damage inside a whole checkpoint of the chain is refused.
TEST_F(KelvFileTest, AnAppendCutShortReadsToTheLastWholeCheckpoint) {
  Table t;
  t.rows = {{"a", {1, 2}, {}}, {"b", {3, 4}, {}}};
  {
    auto f = create_at(path("db"), dims(2));
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(f->write_checkpoint(t.data(), {}).ok());
  }
  const Bytes whole = read_bytes(path("db.kelv"));
  t.rows.push_back({"c", {5, 6}, nlohmann::json{{"k", 3}}});
  {
    auto f = open_at(path("db"));
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(f->load_persisted_snapshot().ok());
    CheckpointData data = t.data();
    data.keeps_file_slots = true;
    data.live_count = 3;
    ASSERT_TRUE(f->write_checkpoint(data, {}).ok());
  }
  const Bytes appended = read_bytes(path("db.kelv"));
  const auto slots_after_open = [&](const Bytes& file) -> std::optional<std::size_t> {
    write_bytes(path("cut.kelv"), file);
    auto f = open_at(path("cut"));
    if (!f.ok()) return std::nullopt;
    auto s = f->load_persisted_snapshot();
    if (!s.ok()) return std::nullopt;
    return s->slot_count();
  };
  for (std::size_t len = whole.size(); len < appended.size(); ++len) {
    SCOPED_TRACE(len);
    Bytes cut(appended.begin(), appended.begin() + static_cast<std::ptrdiff_t>(len));
    EXPECT_EQ(slots_after_open(cut), 2u);
    // The footer written before the bytes it names reached the disk.
    cut.resize(appended.size() - FOOTER_SIZE, 0);
    cut.insert(cut.end(), appended.end() - FOOTER_SIZE, appended.end());
    EXPECT_EQ(slots_after_open(cut), cut == appended ? 3u : 2u);
  }
  EXPECT_EQ(slots_after_open(appended), 3u);

  // The next append starts where the last whole checkpoint ends.
  {
    Bytes cut(appended.begin(), appended.end() - 10);
    write_bytes(path("db.kelv"), cut);
    auto f = open_at(path("db"));
    ASSERT_TRUE(f.ok());
    EXPECT_TRUE(f->read_to_earlier_checkpoint());
    ASSERT_TRUE(f->load_persisted_snapshot().ok());
    CheckpointData data = t.data();
    data.keeps_file_slots = true;
    data.live_count = 3;
    ASSERT_TRUE(f->write_checkpoint(data, {}).ok());
    EXPECT_FALSE(f->read_to_earlier_checkpoint());
  }
  EXPECT_EQ(read_bytes(path("db.kelv")), appended);

  // Damage inside the chain: an earlier manifest's bytes, or a link that
  // points anywhere but before itself.
  {
    Bytes b = appended;
    b[footer_of(whole).manifest_offset + MANIFEST_HEADER_SIZE + 1] ^= 0x40;
    write_bytes(path("bad.kelv"), b);
    auto f = open_at(path("bad"));
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().message(), MSG_MANIFEST_CRC);
  }
  for (const std::uint64_t prev : {std::uint64_t{0}, footer_of(appended).manifest_offset, std::uint64_t{1} << 40}) {
    SCOPED_TRACE(prev);
    KelvManifest m = manifest_of(appended);
    m.prev_manifest = prev;
    write_bytes(path("bad.kelv"), with_manifest(appended, m, appended.size()));
    auto f = open_at(path("bad"));
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().message(), MSG_MANIFEST_CHAIN);
  }
  {
    KelvManifest m = manifest_of(appended);
    m.config["first_slot"] = 1;  // overlaps the slots before it
    write_bytes(path("bad.kelv"), with_manifest(appended, m, appended.size()));
    auto f = open_at(path("bad"));
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().message(), MSG_MANIFEST_CHAIN);
  }
}


// Rows of d floats for `count` slots whose bits are a hash of slot and
// position (NaNs and negative zeros among them): a copy that is not bit
// for bit shows.
Table hashed_rows(std::size_t count, std::uint32_t d) {
  Table t;
  t.rows.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    t.rows[i].id = std::to_string(i);
    t.rows[i].vector.resize(d);
    for (std::uint32_t j = 0; j < d; ++j) {
      std::uint64_t x = (i * d + j + 1) * 0x9E3779B97F4A7C15ull;
      x ^= x >> 29;
      t.rows[i].vector[j] = std::bit_cast<float>(static_cast<std::uint32_t>(x));
    }
  }
  return t;
}

// Both loads of one file: into memory, and with whole chunks borrowed from a
// map; each a snapshot or the message it failed with.
struct BothLoads {
  io::IoResult<KelvSnapshot> memory;
  io::IoResult<KelvSnapshot> mapped;
};
BothLoads load_both(const std::string& db) {
  const auto load = [&](RowSource source) -> io::IoResult<KelvSnapshot> {
    auto f = open_at(db);
    if (!f.ok()) return Err(std::move(f).error());
    return f->load_persisted_snapshot(source);
  };
  return {load(RowSource::Memory), load(RowSource::Mapped)};
}

// Slot by slot, the same rows bit for bit and the same slots without one.
void expect_same_rows(const KelvSnapshot& a, const KelvSnapshot& b) {
  ASSERT_EQ(a.slot_count(), b.slot_count());
  EXPECT_EQ(a.missing_vectors, b.missing_vectors);
  for (std::size_t k = 0; k < a.slot_count(); ++k) {
    const auto x = a.vectors.row(k);
    const auto y = b.vectors.row(k);
    ASSERT_EQ(std::memcmp(x.data(), y.data(), x.size_bytes()), 0) << "slot " << k;
  }
}

// The rows of an SQ8 database stay in its file: the whole chunks a
// checkpoint wrote back to back are borrowed from a map, the rest (the last
// partial chunk, an appended checkpoint's rows) read into memory, and every
// row reads bit for bit as the load into memory reads it. The map keeps no
// lock and outlives the handle and the file's replacement by a whole
// checkpoint.
TEST_F(KelvFileTest, MappedRowsReadAsLoadedRowsAndOutliveTheHandle) {
  constexpr std::uint32_t D = 64;
  const std::size_t per_chunk = VectorRows(D).rows_per_chunk();
  Table t = hashed_rows(2 * per_chunk + 37, D);
  {
    auto f = create_at(path("db"), dims(D));
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(f->write_checkpoint(t.data(), {}).ok());
    const Table more = hashed_rows(t.rows.size() + per_chunk + 3, D);
    t.rows.insert(t.rows.end(), more.rows.begin() + static_cast<std::ptrdiff_t>(t.rows.size()), more.rows.end());
    CheckpointData data = t.data();
    data.keeps_file_slots = true;
    data.live_count = t.rows.size();
    ASSERT_TRUE(f->write_checkpoint(data, {}).ok());
    ASSERT_EQ(f->manifest_count(), 2u);
  }
  BothLoads loads = load_both(path("db"));
  ASSERT_TRUE(loads.memory.ok()) << loads.memory.error().message();
  ASSERT_TRUE(loads.mapped.ok()) << loads.mapped.error().message();
  EXPECT_EQ(loads.memory->vectors.borrowed_rows(), 0u);
  EXPECT_EQ(loads.mapped->vectors.borrowed_rows(), 2 * per_chunk);
  expect_same_rows(*loads.memory, *loads.mapped);
  for (std::size_t k = 0; k < t.rows.size(); k += per_chunk / 3) {
    EXPECT_EQ(std::memcmp(loads.mapped->vectors.row(k).data(), t.rows[k].vector.data(), D * 4), 0) << k;
  }
  EXPECT_TRUE(unlocked(path("db.kelv"))) << "the map holds no lock once its handle is gone";

  // A whole checkpoint renames a new file over the one the rows lie in.
  {
    auto f = open_at(path("db"));
    ASSERT_TRUE(f.ok());
    Table fewer = hashed_rows(10, D);
    ASSERT_TRUE(f->write_checkpoint(fewer.data(), {}).ok());
    EXPECT_EQ(f->manifest_count(), 1u);
  }
  loads.mapped->vectors.release_resident();
  expect_same_rows(*loads.memory, *loads.mapped);
}

// A damaged vector region fails a load that maps its rows with the message
// of a load into memory, and a region cut short without a checksum leaves
// the same slots without a vector.
TEST_F(KelvFileTest, ADamagedRegionReadsTheSameWhetherMappedOrNot) {
  constexpr std::uint32_t D = 64;
  const std::size_t per_chunk = VectorRows(D).rows_per_chunk();
  const Table t = hashed_rows(2 * per_chunk + 5, D);
  {
    auto f = create_at(path("db"), dims(D));
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(f->write_checkpoint(t.data(), {}).ok());
  }
  const Bytes good = read_bytes(path("db.kelv"));
  const std::uint64_t row_bytes = D * 4;
  const std::uint64_t cut_at = HEADER_SIZE + per_chunk * row_bytes + 10;
  KelvManifest unchecked = manifest_of(good);
  unchecked.config.erase("vectors_checksum");
  const struct {
    const char* name;
    Bytes file;
    std::optional<std::string_view> error;
  } cases[] = {
      {"intact", good, std::nullopt},
      {"byte flipped in a borrowed chunk",
       [&] {
         Bytes b = good;
         b[HEADER_SIZE + per_chunk * row_bytes - 3] ^= 0x01;
         return b;
       }(),
       MSG_VECTORS_CHECKSUM},
      {"byte flipped in the last row",
       [&] {
         Bytes b = good;
         b[HEADER_SIZE + t.rows.size() * row_bytes - 1] ^= 0x80;
         return b;
       }(),
       MSG_VECTORS_CHECKSUM},
      {"region cut in its second chunk", with_manifest(good, manifest_of(good), cut_at), MSG_VECTORS_CHECKSUM},
      {"region cut, no checksum", with_manifest(good, unchecked, cut_at), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(path("case.kelv"), c.file);
    const BothLoads loads = load_both(path("case"));
    if (c.error) {
      ASSERT_FALSE(loads.memory.ok());
      ASSERT_FALSE(loads.mapped.ok());
      EXPECT_EQ(loads.memory.error().message(), *c.error);
      EXPECT_EQ(loads.mapped.error().message(), *c.error);
      continue;
    }
    ASSERT_TRUE(loads.memory.ok()) << loads.memory.error().message();
    ASSERT_TRUE(loads.mapped.ok()) << loads.mapped.error().message();
    EXPECT_GE(loads.mapped->vectors.borrowed_rows(), per_chunk);
    expect_same_rows(*loads.memory, *loads.mapped);
  }
}

}  // namespace
}  // namespace kelvara::kelv
