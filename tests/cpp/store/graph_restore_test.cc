#include "store/graph_restore.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "storage/segment_directory.h"
#include "store/store_test_util.h"
#include "store/vector_store.h"

namespace kelvara::store {
namespace {

namespace fs = std::filesystem;
using test_support::expect_vectors_held_once;

constexpr std::uint32_t DIMS = 8;
constexpr std::uint32_t COUNT = 300;

// "r{i}" (built without operator+, which GCC 12 misreads under -Wrestrict).
std::string id_of(std::uint32_t i) {
  std::string id = std::to_string(i);
  id.insert(0, 1, 'r');
  return id;
}

std::vector<float> random_vector(std::mt19937& rng) {
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::vector<float> v(DIMS);
  for (float& x : v) x = unit(rng);
  return v;
}

struct Fixture {
  fs::path dir;
  RecordStore records{DIMS};
  hnsw::SegmentConfig config = VectorStore().segment_config(DIMS);
  std::mt19937 rng{7};

  explicit Fixture(const char* tag = "") {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::to_string(::getpid());
    name.append("_").append(info->name()).append(tag).append(".segments");
    dir = fs::temp_directory_path() / "kelvara_restore" / name;
    fs::create_directories(dir.parent_path());
    fs::remove_all(dir);
    for (std::uint32_t i = 0; i < COUNT; ++i) {
      EXPECT_TRUE(records.upsert(id_of(i), random_vector(rng), std::nullopt).ok());
    }
  }
  ~Fixture() { fs::remove_all(dir); }

  // Saves a graph over the current live records; gives its generation.
  std::uint64_t save_graph() {
    std::vector<std::vector<float>> vectors;
    std::vector<std::uint32_t> slots;
    records.for_each_live([&](std::uint32_t slot, const Record& r) {
      vectors.emplace_back(r.vector.begin(), r.vector.end());
      slots.push_back(slot);
    });
    auto built = hnsw::SegmentManager::build_parallel_with_slots(config, vectors, slots);
    EXPECT_TRUE(built.ok());
    EXPECT_TRUE(storage::save_segment_directory(*built, dir).ok());
    return built->generation();
  }
};

// Every live record is found at rank 1 by its own vector.
void expect_serves_every_record(const hnsw::SegmentManager& graph, const RecordStore& records) {
  records.for_each_live([&](std::uint32_t slot, const Record& r) {
    auto hits = graph.search(r.vector, 1, 64);
    ASSERT_TRUE(hits.ok());
    ASSERT_FALSE(hits->empty()) << r.id;
    EXPECT_EQ(hits->front().slot, slot) << r.id;
  });
}

// Sets the u32 at `at` of `file`.
void put_u32(const fs::path& file, std::streamoff at, std::uint32_t v) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  const char bytes[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                         static_cast<char>(v >> 24)};
  f.seekp(at);
  f.write(bytes, 4);
}

// Flips a bit of node 0's vector: the file still parses as a plausible graph.
void flip_a_vector_byte(const fs::path& file) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  unsigned char layout[4];
  f.seekg(54);  // the node layout's vector_offset (header of 70 bytes, records at 128)
  f.read(reinterpret_cast<char*>(layout), 4);
  const std::streamoff at = 128 + (layout[0] | layout[1] << 8 | layout[2] << 16 | layout[3] << 24);
  char c;
  f.seekg(at);
  f.read(&c, 1);
  c ^= 0x01;
  f.seekp(at);
  f.write(&c, 1);
}

TEST(GraphRestoreTest, ReusesOnlyTheGraphOfTheCheckpoint) {
  struct Case {
    const char* name;
    // Changes between the save and the open; gives the stored generation.
    std::function<std::uint64_t(Fixture&, std::uint64_t saved)> change;
    bool reused;
    const char* reason;  // start of the rebuild reason
  };
  const std::vector<Case> cases = {
      {"unchanged", [](Fixture&, std::uint64_t g) { return g; }, true, ""},
      {"a tombstone", [](Fixture& f, std::uint64_t g) { (void)f.records.delete_("r5"); return g; }, true, ""},
      {"replayed inserts and a replacement",
       [](Fixture& f, std::uint64_t g) {
         EXPECT_TRUE(f.records.upsert("new", random_vector(f.rng), std::nullopt).ok());
         EXPECT_TRUE(f.records.upsert("r7", random_vector(f.rng), std::nullopt).ok());
         return g;
       },
       true, ""},
      {"no generation recorded", [](Fixture&, std::uint64_t) { return std::uint64_t{0}; }, false,
       "the data file records no saved graph"},
      {"another generation", [](Fixture&, std::uint64_t g) { return g + 1; }, false, "the directory's generation"},
      {"a flipped byte",
       [](Fixture& f, std::uint64_t g) {
         flip_a_vector_byte(f.dir / storage::mutable_file_name(g));
         return g;
       },
       false, "Storage error: Segment file mutable_1.bin checksum mismatch"},
      {"no checksums",
       [](Fixture& f, std::uint64_t g) {
         std::ifstream in(f.dir / "manifest.json");
         std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
         const std::size_t from = text.find("  \"segment_checksums\"");
         text.erase(from, text.find("\"segment_ids\"") - from);
         // As a save from before the manifest's own checksum wrote it.
         const std::size_t line = text.find("  \"manifest_checksum\"");
         text.erase(line, text.find('\n', line) + 1 - line);
         std::ofstream(f.dir / "manifest.json", std::ios::trunc) << text;
         return g;
       },
       false, "Storage error: Manifest carries no segment checksums"},
      {"other graph settings",
       [](Fixture& f, std::uint64_t g) {
         f.config = f.config.with_distance(Metric::Cosine);
         return g;
       },
       false, "Storage error: Manifest graph settings (dimension 8, metric L2, m 16) differ from the data file's "
              "(dimension 8, metric Cosine, m 16)"},
  };
  // A header's dimension (offset 62, after a 42-byte head with an entry
  // point) is checked against the manifest before it sizes anything: a huge
  // one is damage, rebuilt, not an allocation of gigabytes.
  const std::string dims_reason = "Storage error: The mutable segment has dimension ";
  std::vector<Case> all = cases;
  for (const std::uint32_t dims : {0u, 1u, 0x10000000u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    all.push_back({"header dimension", [dims](Fixture& f, std::uint64_t g) {
                     put_u32(f.dir / storage::mutable_file_name(g), 62, dims);
                     return g;
                   },
                   false, dims_reason.c_str()});
  }
  for (const Case& c : all) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const std::uint64_t saved = f.save_graph();
    const std::uint64_t snapshot_slots = f.records.slots().size();
    const std::uint64_t stored = c.change(f, saved);
    auto restored = restore_graph(f.records, f.config, f.dir, stored, snapshot_slots);
    ASSERT_TRUE(restored.ok());
    EXPECT_EQ(restored->reused, c.reused);
    EXPECT_EQ(restored->rebuild_reason.rfind(c.reason, 0), 0u) << restored->rebuild_reason;
    // A directory that could not be read is damage, which the open reports.
    EXPECT_EQ(restored->damaged, std::string_view(c.reason).starts_with("Storage error")) << restored->rebuild_reason;
    ASSERT_TRUE(restored->segments.has_value());
    expect_serves_every_record(*restored->segments, f.records);
    // Loaded from files that hold their vectors, or rebuilt: the rows are
    // the record table's.
    expect_vectors_held_once(*restored->segments, f.records);
  }
}

TEST(GraphRestoreTest, AGraphThatDoesNotCoverTheRecordsIsCompletedOrRebuilt) {
  // Saved over fewer records than the checkpoint holds (a checkpoint saves
  // the graph as far as it is built): the live slot without a node is
  // inserted into the reused graph.
  {
    Fixture f;
    (void)f.records.delete_("r9");
    const std::uint64_t saved = f.save_graph();
    Fixture g("b");  // same records, r9 live
    fs::rename(f.dir, g.dir);
    auto restored = restore_graph(g.records, g.config, g.dir, saved, g.records.slots().size());
    ASSERT_TRUE(restored.ok());
    EXPECT_TRUE(restored->reused) << restored->rebuild_reason;
    expect_serves_every_record(*restored->segments, g.records);
  }
  // A graph naming slots the checkpoint does not have (saved by a later,
  // crashed flush).
  {
    Fixture f;
    const std::uint64_t saved = f.save_graph();
    RecordStore fewer(DIMS);
    for (std::uint32_t i = 0; i < 10; ++i) {
      ASSERT_TRUE(fewer.upsert(id_of(i), f.records.get_by_slot(i)->vector, std::nullopt).ok());
    }
    auto restored = restore_graph(fewer, f.config, f.dir, saved, fewer.slots().size());
    ASSERT_TRUE(restored.ok());
    EXPECT_FALSE(restored->reused);
    // Found while the loaded graph is pointed at the record table's rows.
    EXPECT_NE(restored->rebuild_reason.find("names slot 10 past the record table"), std::string::npos)
        << restored->rebuild_reason;
    expect_serves_every_record(*restored->segments, fewer);
  }
}

// A graph that borrows its vectors saves records without them, and loads
// only with the table it borrows from.
TEST(GraphRestoreTest, AGraphThatBorrowsItsVectorsSavesNone) {
  Fixture f;
  std::vector<std::uint32_t> slots;
  f.records.for_each_live([&](std::uint32_t slot, const Record&) { slots.push_back(slot); });
  auto built = hnsw::SegmentManager::build_borrowing(f.config, f.records.vectors(), slots);
  ASSERT_TRUE(built.ok());
  expect_vectors_held_once(*built, f.records);
  ASSERT_TRUE(built->flush().ok());  // one frozen segment
  for (std::uint32_t i = 0; i < 10; ++i) {
    auto slot = f.records.upsert(id_of(COUNT + i), random_vector(f.rng), std::nullopt);
    ASSERT_TRUE(slot.ok());
    ASSERT_TRUE(built->insert_with_slot(f.records.vectors().row(*slot), *slot).ok());
  }
  expect_vectors_held_once(*built, f.records);
  ASSERT_TRUE(storage::save_segment_directory(*built, f.dir).ok());
  // No record's vector bytes are in the segment file.
  const std::uint64_t frozen_id = built->frozen_segments().front()->id();
  std::ifstream in(f.dir / storage::segment_file_name(frozen_id), std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (std::uint32_t slot : {0u, 1u, COUNT / 2, COUNT - 1}) {
    const auto row = f.records.vectors().row(slot);
    const std::string bytes(reinterpret_cast<const char*>(row.data()), row.size_bytes());
    EXPECT_EQ(file.find(bytes), std::string::npos) << slot;
  }

  auto without = storage::load_segment_directory(f.dir, true);
  ASSERT_FALSE(without.ok());
  EXPECT_EQ(without.error().message(), "Storage error: Segment " + std::to_string(frozen_id) +
                                           " reads its vectors from the record table, which this load was not given");
  auto restored = restore_graph(f.records, f.config, f.dir, built->generation(), f.records.slots().size());
  ASSERT_TRUE(restored.ok());
  EXPECT_TRUE(restored->reused) << restored->rebuild_reason;
  expect_vectors_held_once(*restored->segments, f.records);
  expect_serves_every_record(*restored->segments, f.records);
}

// An older data file wrote a tombstoned slot as zeros while the saved graph
// kept that node's vector: the graph keeps its own copies rather than route
// through a zero vector, and still takes new records.
TEST(GraphRestoreTest, AGraphWhoseVectorsAreNotTheRowsKeepsItsOwn) {
  Fixture f;
  const std::uint64_t saved = f.save_graph();
  VectorRows rows(DIMS);
  std::vector<std::optional<Record>> slots;
  Bitmap deleted;
  for (std::uint32_t s = 0; s < COUNT; ++s) {
    if (s == 5) {
      rows.append_zeros();
      slots.emplace_back(std::nullopt);
      deleted.add(s);
    } else {
      rows.append(f.records.vectors().row(s));
      slots.emplace_back(Record(id_of(s), std::nullopt));
    }
  }
  RecordStore records = RecordStore::from_snapshot(std::move(slots), std::move(rows), deleted);
  auto restored = restore_graph(records, f.config, f.dir, saved, records.slots().size());
  ASSERT_TRUE(restored.ok());
  ASSERT_TRUE(restored->reused) << restored->rebuild_reason;
  hnsw::SegmentManager& graph = *restored->segments;
  const hnsw::NodeStorage& kept = graph.mutable_segment().index().storage();
  EXPECT_FALSE(kept.borrows_vectors());
  EXPECT_NE(kept.vector(5)[0], 0.0f);  // the tombstoned node's own vector
  expect_serves_every_record(graph, records);
  // New records go in as copies while this segment takes them.
  std::vector<std::uint32_t> added;
  for (std::uint32_t i = 0; i < 1100; ++i) {
    auto slot = records.upsert(id_of(COUNT + i), random_vector(f.rng), std::nullopt);
    ASSERT_TRUE(slot.ok());
    added.push_back(*slot);
  }
  ASSERT_TRUE(graph.insert_rows(records.vectors(), added).ok());
  expect_serves_every_record(graph, records);
  ASSERT_TRUE(graph.flush().ok());  // the next mutable segment borrows
  EXPECT_TRUE(graph.mutable_segment().index().storage().borrows_vectors());
  auto slot = records.upsert("late", random_vector(f.rng), std::nullopt);
  ASSERT_TRUE(slot.ok());
  ASSERT_TRUE(graph.insert_rows(records.vectors(), std::vector<std::uint32_t>{*slot}).ok());
  EXPECT_EQ(graph.mutable_segment().index().storage().vector(0).data(), records.vectors().row(*slot).data());
  expect_serves_every_record(graph, records);
}

TEST(GraphRestoreTest, NothingToIndexGivesNoGraph) {
  Fixture f;
  const std::uint64_t saved = f.save_graph();
  RecordStore empty(DIMS);
  auto restored = restore_graph(empty, f.config, f.dir, saved, 0);
  ASSERT_TRUE(restored.ok());
  EXPECT_FALSE(restored->segments.has_value());

  auto missing = restore_graph(f.records, f.config, f.dir / "absent", 4, f.records.slots().size());
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->reused);
  EXPECT_TRUE(missing->rebuild_reason.empty());
}

}  // namespace
}  // namespace kelvara::store
