// Batch writes on a persistent store, compaction, merging and in-place
// metadata updates. Kills are real: a child process (this binary re-run on
// one scenario) writes, then dies by SIGKILL; the parent reopens.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "distance/distance.h"
#include "io/fault.h"
#include "store/filter.h"
#include "store/vector_store.h"
#include "store/store_test_util.h"
#include "store/store_inspector.h"

namespace kelvara::store {
namespace {

namespace fs = std::filesystem;
using namespace test_support;

std::string id_of(const char* prefix, int i) { return cat(prefix, std::to_string(i)); }

Vector v4(float x) { return Vector({x, x + 1, x * 2, -x}); }

std::vector<float> random_vector(std::uint32_t seed, std::size_t dims = 8) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g;
  std::vector<float> v(dims);
  for (float& x : v) x = g(rng);
  return v;
}

VectorStore memory_store(std::uint64_t dims = 0) {
  VectorStoreOptions options;
  options.dimensions = dims;
  auto s = options.build();
  EXPECT_TRUE(s.ok()) << s.error().message();
  return std::move(s).value();
}

// Records r0..r299, with every third (r0, r3, ..) deleted.
void load_and_delete_every_third(VectorStore& s) {
  std::vector<StoreItem> items;
  for (int i = 0; i < 300; ++i) items.push_back({id_of("r", i), Vector(random_vector(i)), Json{{"i", i}}});
  ASSERT_TRUE(s.set_batch(std::move(items)).ok());
  std::vector<std::string> gone;
  for (int i = 0; i < 300; i += 3) gone.push_back(id_of("r", i));
  ASSERT_TRUE(s.delete_batch(gone).ok());
}

int run_child(const std::string& scenario, const std::string& path) {
  return run_test_child("BatchChild.DISABLED_Run",
                        {cat("KELVARA_BATCH_CHILD=", scenario), cat("KELVARA_BATCH_CHILD_PATH=", path)});
}

// The ids a filter selects, by the metadata index (none when it does not
// answer, as for a value it does not hold) and record by record.
std::vector<std::string> ids_by_bitmap(const VectorStore& s, const MetadataFilter& f) {
  std::vector<std::string> out;
  auto bitmap = f.evaluate_bitmap(inspect(s).metadata_index);
  if (!bitmap) return out;
  for (std::uint32_t slot : *bitmap) {
    if (const Record* r = inspect(s).records.get_by_slot(slot)) out.push_back(r->id);
  }
  std::sort(out.begin(), out.end());
  return out;
}
std::vector<std::string> ids_by_record(const VectorStore& s, const MetadataFilter& f) {
  std::vector<std::string> out;
  inspect(s).records.for_each_live([&](std::uint32_t, const Record& r) {
    if (r.metadata && f.matches(*r.metadata)) out.push_back(r.id);
  });
  std::sort(out.begin(), out.end());
  return out;
}

// ---- the child side ------------------------------------------------------------------

void child_main() {
  const std::string scenario = env("KELVARA_BATCH_CHILD");
  const std::string path = env("KELVARA_BATCH_CHILD_PATH");
  if (scenario == "writes_then_kill") {
    auto store = VectorStore::open(path);
    if (!store || !store->set("b", v4(1), Json::object()).ok()) std::_Exit(3);
    // [new a, replacement b, new c]: slots b=1, a=2, c=3.
    if (!store->set_batch({{"a", v4(2), Json{{"k", "one"}}}, {"b", v4(3), {}}, {"c", v4(4), {}}}).ok()) std::_Exit(4);
    VectorStore other = memory_store(4);
    if (!other.set_batch({{"x", v4(5), Json{{"k", "five"}}}, {"b", v4(9), {}}, {"y", v4(6), {}}}).ok()) std::_Exit(5);
    if (!test_hooks(other).put_record("z", v4(7).data, std::nullopt).ok()) std::_Exit(5);  // no metadata
    auto merged = store->merge_from(other);
    if (!merged || *merged != 3) std::_Exit(6);
    if (!store->update_metadata("a", Json{{"k", "two"}}).ok()) std::_Exit(7);
    if (!store->delete_batch(std::vector<std::string>{"c", "c"}).ok()) std::_Exit(8);
    ::kill(::getpid(), SIGKILL);
  }
  std::_Exit(2);
}

TEST(BatchChild, DISABLED_Run) {
  if (!env("KELVARA_BATCH_CHILD").empty()) child_main();
}

// ---- batches ----------------------------------------------------------------------------

TEST(BatchDurability, ARefusedBatchChangesNothingInMemoryOrOnDisk) {
  TempDir dir;
  {
    VectorStore s = open_ok(dir.db());
    // NaN in the first batch: refused, the store stays empty and without a
    // dimension, and the flush that follows leaves a database that opens.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    auto r = s.set_batch({{"p", v4(1), {}}, {"q", Vector({1, nan, 0, 0}), {}}});
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(s.is_empty());
    EXPECT_EQ(s.dimensions(), 0u);
    EXPECT_FALSE(inspect(s).segments.has_value());
    ASSERT_TRUE(s.flush().ok());
  }
  {
    VectorStore s = open_ok(dir.db());
    EXPECT_TRUE(s.is_empty());
    ASSERT_TRUE(s.set("b", v4(1), Json{{"v", 1}}).ok());
    // [replacement b, new vector of length 3]: refused before b is replaced.
    auto r = s.set_batch({{"b", v4(2), Json{{"v", 2}}}, {"n", Vector({1, 2, 3}), {}}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Vector dimension mismatch: expected 4, got 3 (item 1)");
    EXPECT_EQ(s.get("b")->second, (Json{{"v", 1}}));
    // A later good sync must not carry a refused item to disk.
    ASSERT_TRUE(s.set("c", v4(3), Json::object()).ok());
  }
  VectorStore s = open_ok(dir.db());
  EXPECT_EQ(s.get("b")->second, (Json{{"v", 1}}));
  EXPECT_EQ(inspect(s).records.slot_of("b"), std::optional<std::uint32_t>(0));
  EXPECT_FALSE(s.contains("n"));
  EXPECT_EQ(s.len(), 2u);
}

// A batch whose log write fails changes nothing in memory, and none of its
// entries reach the disk through a later write's sync.
TEST(BatchDurability, ABatchWhoseLogWriteFailsChangesNothing) {
  TempDir dir;
  {
    VectorStore s = open_ok(dir.db());
    ASSERT_TRUE(s.set("b", v4(1), Json{{"v", 1}}).ok());
    ASSERT_TRUE(s.flush().ok());
    std::vector<StoreItem> big;  // ~40 KB of log: spills past the buffer
    big.push_back({"b", v4(2), Json{{"v", 2}}});
    for (int i = 0; i < 400; ++i) big.push_back({id_of("n", i), v4(float(i)), Json{{"i", i}}});
    io::FaultInjector faults;
    faults.only_paths_containing("db.wal");
    faults.fail_at(io::Op::Write, 1, EIO);
    faults.install();
    auto r = s.set_batch(std::move(big));
    faults.uninstall();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(s.len(), 1u);
    EXPECT_EQ(s.get("b")->second, (Json{{"v", 1}}));
    EXPECT_FALSE(s.contains("n0"));
    EXPECT_EQ(s.count_by_filter(MetadataFilter::gte("i", 0.0)), 0u);
  }
  VectorStore s = open_ok(dir.db());
  EXPECT_EQ(s.len(), 1u);
  EXPECT_EQ(s.get("b")->second, (Json{{"v", 1}}));
}

TEST(BatchDurability, EveryAcknowledgedWriteSurvivesAKillInItsSlot) {
  TempDir dir;
  ASSERT_TRUE(killed(run_child("writes_then_kill", dir.db())));
  VectorStore s = open_ok(dir.db());
  // The batch replays in log order: replacement first, then the new ones.
  EXPECT_EQ(inspect(s).records.slot_of("b"), std::optional<std::uint32_t>(1));
  EXPECT_EQ(inspect(s).records.slot_of("x"), std::optional<std::uint32_t>(4));
  EXPECT_EQ(inspect(s).records.slot_of("y"), std::optional<std::uint32_t>(5));
  EXPECT_EQ(inspect(s).records.slot_of("z"), std::optional<std::uint32_t>(6));
  // The merge kept this store's b, copied x, y and z (z without metadata).
  EXPECT_EQ(s.get("b")->first, v4(3).data);
  EXPECT_EQ(s.get("x")->second, (Json{{"k", "five"}}));
  ASSERT_NE(inspect(s).records.get("z"), nullptr);
  EXPECT_FALSE(inspect(s).records.get("z")->metadata.has_value());
  // The metadata-only update and the delete.
  EXPECT_EQ(s.get("a")->second, (Json{{"k", "two"}}));
  EXPECT_EQ(s.get("a")->first, v4(2).data);
  EXPECT_FALSE(s.contains("c"));
  EXPECT_EQ(s.ids(), (std::vector<std::string>{"b", "x", "y", "z", "a"}));
  EXPECT_EQ(ids_by_bitmap(s, MetadataFilter::eq("k", "two")), (std::vector<std::string>{"a"}));
  expect_graph_serves_every_record(s);
}

TEST(BatchDurability, DeleteBatchSyncsTheLogOnceBeforeAnyTombstone) {
  TempDir dir;
  VectorStore s = open_ok(dir.db());
  std::vector<StoreItem> items;
  std::vector<std::string> ids;
  for (int i = 0; i < 1000; ++i) {
    items.push_back({id_of("r", i), Vector(random_vector(i, 4)), Json::object()});
    ids.push_back(id_of("r", i));
  }
  ASSERT_TRUE(s.set_batch(std::move(items)).ok());
  ids.push_back("r5");  // a repeat counts once
  ids.push_back("missing");

  io::FaultInjector injector;
  injector.only_paths_containing(".wal");
  injector.install();
  auto n = s.delete_batch(ids);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1000u);
  EXPECT_EQ(injector.count(io::Op::Sync), 1u);

  // A failed log sync removes nothing.
  ASSERT_TRUE(s.set("again", v4(1), Json::object()).ok());
  injector.fail_at(io::Op::Sync, injector.count(io::Op::Sync) + 1, EIO);
  EXPECT_FALSE(s.delete_batch(std::vector<std::string>{"again"}).ok());
  injector.uninstall();
  EXPECT_TRUE(s.contains("again"));
}

// ---- compaction -------------------------------------------------------------------------

TEST(Compaction, RenumbersDenselyAndRebuildsGraphAndIndex) {
  VectorStore s = memory_store();
  std::vector<StoreItem> items;
  for (int i = 0; i < 5; ++i) items.push_back({id_of("r", i), v4(static_cast<float>(i)), Json{{"i", i}, {"odd", i % 2 == 1 ? "y" : "n"}}});
  ASSERT_TRUE(s.set_batch(std::move(items)).ok());
  EXPECT_EQ(*s.compact(), 0u);  // no tombstone: nothing to do
  ASSERT_EQ(*s.delete_batch(std::vector<std::string>{"r1", "r3"}), 2u);

  auto removed = s.compact();
  ASSERT_TRUE(removed.ok()) << removed.error().message();
  EXPECT_EQ(*removed, 2u);
  EXPECT_EQ(inspect(s).records.slots().size(), 3u);
  EXPECT_TRUE(inspect(s).records.deleted().isEmpty());
  for (int i : {0, 2, 4}) {
    EXPECT_EQ(inspect(s).records.slot_of(id_of("r", i)), std::optional<std::uint32_t>(i / 2)) << i;
    EXPECT_EQ(s.get(id_of("r", i))->first, v4(static_cast<float>(i)).data);
  }
  EXPECT_EQ(inspect(s).segments->len(), 3u);
  expect_graph_serves_every_record(s);
  for (const MetadataFilter& f : {MetadataFilter::eq("odd", "n"), MetadataFilter::gte("i", 2.0),
                                  MetadataFilter::lt("i", 1.0), MetadataFilter::eq("odd", "y")}) {
    EXPECT_EQ(ids_by_bitmap(s, f), ids_by_record(s, f));
  }
  EXPECT_EQ(ids_by_bitmap(s, MetadataFilter::gte("i", 2.0)), (std::vector<std::string>{"r2", "r4"}));

  // A replaced record: one tombstone, the newest version goes last.
  ASSERT_TRUE(s.set("r0", v4(9), Json{{"i", 9}}).ok());
  EXPECT_EQ(*s.compact(), 1u);
  EXPECT_EQ(s.ids(), (std::vector<std::string>{"r2", "r4", "r0"}));
  expect_graph_serves_every_record(s);
}

TEST(Compaction, AllDeletedDropsTheGraphAndWritesStillWork) {
  VectorStore s = memory_store();
  ASSERT_TRUE(s.set_batch({{"a", v4(1), Json{{"k", 1}}}, {"b", v4(2), Json{{"k", 2}}}}).ok());
  ASSERT_EQ(*s.delete_batch(std::vector<std::string>{"a", "b"}), 2u);
  EXPECT_EQ(*s.compact(), 2u);
  EXPECT_FALSE(inspect(s).segments.has_value());
  EXPECT_TRUE(inspect(s).records.slots().empty());
  EXPECT_TRUE(inspect(s).metadata_index == metadata::MetadataIndex());
  EXPECT_EQ(s.dimensions(), 4u);
  // Old graph nodes would alias slot 0 here.
  ASSERT_TRUE(s.set("c", v4(3), Json{{"k", 3}}).ok());
  ASSERT_TRUE(s.set_batch({{"d", v4(4), {}}}).ok());
  EXPECT_EQ(inspect(s).segments->len(), 2u);
  expect_graph_serves_every_record(s);
  EXPECT_FALSE(s.set("e", Vector({1, 2}), {}).ok());  // the dimension stays
}

TEST(Compaction, AFailedRebuildLeavesTheStoreExactlyAsItWas) {
  VectorStore s = memory_store();
  ASSERT_TRUE(s.set_batch({{"a", v4(1), Json{{"k", "one"}}}, {"b", v4(2), {}}, {"c", v4(3), {}}}).ok());
  ASSERT_TRUE(s.delete_batch(std::vector<std::string>{"b"}).ok());
  // A record the graph builder refuses (as a damaged table could hold).
  const float nan = std::numeric_limits<float>::quiet_NaN();
  ASSERT_TRUE(test_hooks(s).put_record("bad", std::vector<float>{nan, 0, 0, 0}, std::nullopt).ok());
  const auto slots_before = inspect(s).records.slots().size();
  const Bitmap deleted_before = inspect(s).records.deleted();
  const IdMap ids_before = inspect(s).records.id_to_slot();
  const metadata::MetadataIndex index_before = inspect(s).metadata_index;
  const std::size_t graph_before = inspect(s).segments->len();

  auto r = s.compact();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("Segment rebuild failed: ", 0), 0u) << r.error().message();
  EXPECT_EQ(inspect(s).records.slots().size(), slots_before);
  EXPECT_EQ(inspect(s).records.deleted(), deleted_before);
  EXPECT_EQ(inspect(s).records.id_to_slot(), ids_before);
  EXPECT_TRUE(inspect(s).metadata_index == index_before);
  EXPECT_EQ(inspect(s).segments->len(), graph_before);
  EXPECT_EQ(ids_by_bitmap(s, MetadataFilter::eq("k", "one")), (std::vector<std::string>{"a"}));
}

TEST(Compaction, APersistentStoreIsCheckpointedCompacted) {
  TempDir dir;
  {
    VectorStore s = open_ok(dir.db());
    ASSERT_NO_FATAL_FAILURE(load_and_delete_every_third(s));
    EXPECT_EQ(*s.compact(), 100u);
    // Dropped without a flush: the compaction's own checkpoint must hold.
  }
  VectorStore s = open_ok(dir.db());
  EXPECT_EQ(s.len(), 200u);
  EXPECT_EQ(inspect(s).records.slots().size(), 200u);
  EXPECT_TRUE(inspect(s).records.deleted().isEmpty());
  EXPECT_EQ(inspect(s).records.slot_of("r1"), std::optional<std::uint32_t>(0));
  EXPECT_EQ(inspect(s).records.slot_of("r299"), std::optional<std::uint32_t>(199));
  EXPECT_EQ(ids_by_bitmap(s, MetadataFilter::lt("i", 5.0)), (std::vector<std::string>{"r1", "r2", "r4"}));
  expect_graph_serves_every_record(s);
}

// The graph is repaired, not rebuilt: a frozen segment and the mutable one
// become one graph over the survivors, under their new slots, reading the
// renumbered rows (cosine norms included), and it survives a reopen.
TEST(Compaction, RepairsEverySegmentIntoOneGraphOverTheRenumberedRows) {
  for (const char* metric : {"l2", "cosine"}) {
    TempDir dir;
    auto options = VectorStoreOptions().with_metric(metric);
    ASSERT_TRUE(options.ok());
    {
      auto opened = options->open(dir.db());
      ASSERT_TRUE(opened.ok()) << opened.error().message();
      VectorStore s = std::move(opened).value();
      std::vector<StoreItem> items;
      for (int i = 0; i < 300; ++i) items.push_back({id_of("r", i), Vector(random_vector(i)), Json{{"i", i}}});
      ASSERT_TRUE(s.set_batch(std::move(items)).ok());
      ASSERT_TRUE(test_hooks(s).freeze_graph().ok());  // frozen: the first 300
      items.clear();
      for (int i = 300; i < 400; ++i) items.push_back({id_of("r", i), Vector(random_vector(i)), Json{{"i", i}}});
      ASSERT_TRUE(s.set_batch(std::move(items)).ok());
      ASSERT_EQ(inspect(s).segments->frozen_segments().size(), 1u);
      ASSERT_EQ(inspect(s).segments->mutable_segment().len(), 100u);
      std::vector<std::string> gone;
      for (int i = 0; i < 400; i += 4) gone.push_back(id_of("r", i));
      ASSERT_TRUE(s.delete_batch(gone).ok());

      EXPECT_EQ(*s.compact(), 100u);
      const hnsw::SegmentManager& graph = *inspect(s).segments;
      EXPECT_TRUE(graph.frozen_segments().empty());
      const hnsw::MutableSegment& one = graph.mutable_segment();
      ASSERT_EQ(one.len(), 300u);
      std::vector<std::uint32_t> slots = one.slots();
      std::sort(slots.begin(), slots.end());
      for (std::uint32_t t = 0; t < 300; ++t) EXPECT_EQ(slots[t], t);
      const hnsw::NodeStorage& storage = one.index().storage();
      ASSERT_TRUE(storage.borrows_vectors());
      for (hnsw::NodeId v = 0; v < one.len(); ++v) {
        const std::span<const float> row = inspect(s).records.vectors().row(one.slots()[v]);
        EXPECT_EQ(storage.vector(v).data(), row.data()) << metric << " node " << v;
        if (std::string_view(metric) == "cosine") {
          ASSERT_NE(storage.float_norm(v), nullptr);
          EXPECT_EQ(*storage.float_norm(v), std::sqrt(distance::dot_product(row, row))) << v;
        }
      }
      expect_graph_serves_every_record(s);
    }
    VectorStore s = open_ok(dir.db());
    EXPECT_EQ(s.len(), 300u);
    EXPECT_EQ(inspect(s).records.slot_of("r1"), std::optional<std::uint32_t>(0));
    expect_graph_serves_every_record(s);
  }
}

// An exclusive call that gives the store a graph of other settings while a
// compaction builds aside (SQ8 switched on, another M) is not undone by the
// swap: the compacted graph is made again with the settings that call chose.
// A call that keeps the settings (a rebuild) leaves the repaired graph.
TEST(Compaction, KeepsTheGraphSettingsAnExclusiveCallChoseDuringTheBuild) {
  struct Case {
    const char* name;
    std::function<hnsw::SegmentConfig(const hnsw::SegmentConfig&)> change;
  };
  const std::vector<Case> cases = {
      {"sq8", [](const hnsw::SegmentConfig& c) { return c.with_quantization(true); }},
      {"m 8",
       [](const hnsw::SegmentConfig& c) {
         hnsw::HNSWParams p = c.params;
         p.m = 8;
         return c.with_params(p);
       }},
      {"same", [](const hnsw::SegmentConfig& c) { return c; }},
  };
  for (const Case& c : cases) {
    VectorStore s = memory_store();
    ASSERT_NO_FATAL_FAILURE(load_and_delete_every_third(s));
    const hnsw::SegmentConfig before = inspect(s).segments->config();
    const hnsw::SegmentConfig wanted = c.change(before);
    test_hooks(s).during_compaction_build([&] {
      auto access = s.exclusive_access();
      ASSERT_TRUE(access.ok());
      std::vector<std::uint32_t> slots;
      inspect(s).records.for_each_live([&](std::uint32_t slot, const Record&) { slots.push_back(slot); });
      auto built = hnsw::SegmentManager::build_borrowing(wanted, inspect(s).records.vectors(), std::move(slots));
      ASSERT_TRUE(built.ok());
      test_hooks(s).install_graph(std::move(built).value());
    });
    auto removed = s.compact();
    ASSERT_TRUE(removed.ok()) << c.name << ": " << removed.error().message();
    EXPECT_EQ(*removed, 100u) << c.name;
    const hnsw::SegmentManager& graph = *inspect(s).segments;
    EXPECT_TRUE(graph.config().params == wanted.params) << c.name;
    EXPECT_EQ(graph.config().quantization, wanted.quantization) << c.name;
    EXPECT_EQ(graph.len(), 200u) << c.name;
    EXPECT_EQ(graph.mutable_segment().index().storage().is_sq8(), wanted.quantization) << c.name;
    EXPECT_EQ(graph.mutable_segment().index().params().m, wanted.params.m) << c.name;
    // The repaired graph borrows the renumbered rows; an SQ8 one keeps codes.
    EXPECT_EQ(graph.borrows_vectors(), !wanted.quantization) << c.name;
    expect_graph_serves_every_record(s);
  }
}

// ---- merging ----------------------------------------------------------------------------

TEST(Merge, RefusalsChangeNothing) {
  VectorStore empty = memory_store();
  VectorStore four = memory_store();
  ASSERT_TRUE(four.set("a", v4(1), Json::object()).ok());
  auto r = empty.merge_from(four);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Dimension mismatch: self=0, other=4");
  EXPECT_TRUE(empty.is_empty());

  auto self = four.merge_from(four);
  ASSERT_FALSE(self.ok());
  EXPECT_EQ(four.len(), 1u);
  EXPECT_EQ(inspect(four).records.slots().size(), 1u);
}

TEST(Merge, CopiesOnlyNewIdsAndIndexesThem) {
  VectorStore target = memory_store();
  ASSERT_TRUE(target.set_batch({{"a", v4(1), Json{{"src", "t"}}}, {"b", v4(2), Json{{"src", "t"}}}}).ok());
  VectorStore source = memory_store();
  std::vector<StoreItem> items;
  items.push_back({"b", v4(20), Json{{"src", "s"}}});
  for (int i = 0; i < 600; ++i) items.push_back({id_of("s", i), Vector(random_vector(i, 4)), Json{{"src", "s"}}});
  ASSERT_TRUE(source.set_batch(std::move(items)).ok());
  ASSERT_TRUE(source.delete_batch(std::vector<std::string>{"s7"}).ok());

  auto n = target.merge_from(source);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 599u);
  EXPECT_EQ(target.len(), 601u);
  EXPECT_EQ(target.get("b")->first, v4(2).data);  // the target's record stays
  EXPECT_FALSE(target.contains("s7"));
  EXPECT_EQ(inspect(target).segments->len(), 601u);
  expect_graph_serves_every_record(target);
  EXPECT_EQ(ids_by_bitmap(target, MetadataFilter::eq("src", "t")), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ids_by_bitmap(target, MetadataFilter::eq("src", "s")).size(), 599u);

  // Nothing new to copy: 0; a source without live records: 0.
  EXPECT_EQ(*target.merge_from(source), 0u);
  VectorStore gone = memory_store(4);
  ASSERT_TRUE(gone.set("q", v4(1), {}).ok());
  ASSERT_TRUE(gone.delete_batch(std::vector<std::string>{"q"}).ok());
  EXPECT_EQ(*target.merge_from(gone), 0u);
  EXPECT_EQ(target.len(), 601u);
}

// ---- metadata-only updates --------------------------------------------------------------

TEST(UpdateMetadata, ReplacesInPlaceAndReindexes) {
  VectorStore s = memory_store();
  ASSERT_TRUE(s.set_batch({{"a", v4(1), Json{{"k", "one"}, {"gone", "yes"}}}, {"b", v4(2), Json{{"k", "one"}}}}).ok());
  const auto slot = inspect(s).records.slot_of("a");
  ASSERT_TRUE(s.update_metadata("a", Json{{"k", "two"}}).ok());
  EXPECT_EQ(inspect(s).records.slot_of("a"), slot);
  EXPECT_EQ(s.get("a")->second, (Json{{"k", "two"}}));
  EXPECT_EQ(ids_by_bitmap(s, MetadataFilter::eq("k", "one")), (std::vector<std::string>{"b"}));
  EXPECT_EQ(ids_by_bitmap(s, MetadataFilter::eq("k", "two")), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(ids_by_bitmap(s, MetadataFilter::eq("gone", "yes")).empty());

  auto missing = s.update_metadata("zz", Json::object());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "Vector with ID 'zz' not found");
  // Metadata the log could not hold is refused before anything changes.
  const std::string bad_utf8 = "\xff\xfe";
  EXPECT_FALSE(s.update_metadata("a", Json{{"k", bad_utf8}}).ok());
  EXPECT_EQ(s.get("a")->second, (Json{{"k", "two"}}));

  // update(): with a vector the record moves and keeps its metadata.
  ASSERT_TRUE(s.update("a", v4(5), std::nullopt).ok());
  EXPECT_NE(inspect(s).records.slot_of("a"), slot);
  EXPECT_EQ(s.get("a")->second, (Json{{"k", "two"}}));
  EXPECT_EQ(s.get("a")->first, v4(5).data);
}

}  // namespace
}  // namespace kelvara::store
