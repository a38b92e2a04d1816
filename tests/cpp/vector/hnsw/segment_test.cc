// Segments and the segment manager: slot tables, freezing, capacity rules,
// search over all segments (ordering, parallel fan-out, failing segments) and
// the worker pool underneath.
#include "vector/hnsw/segment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <set>
#include <stdexcept>
#include <vector>

#include "types/invariant.h"
#include "types/vector_rows.h"
#include "vector/hnsw/segment_manager.h"
#include "vector/hnsw/test_util.h"
#include "vector/hnsw/worker_pool.h"

namespace kelvara::vector::hnsw {
namespace {

using testing::config_for;
using testing::frozen_of;
using testing::frozen_segments;
using testing::no_merging;
using testing::random_vectors;
using testing::row;
using testing::small_params;

// The slot 77 differs from node id 0, so a result that mixed up the two numbers would fail here. A
// hit from the mutable segment carries both: its node id in id and the caller's number in slot.
TEST(SegmentManagerTest, FirstInsertIsNodeZeroWithItsSlot) {
  auto m = SegmentManager::create(config_for(4));
  ASSERT_TRUE(m.ok());
  const std::vector<float> v{1, 2, 3, 4};
  auto node = m.value().insert_with_slot(v, 77);
  ASSERT_TRUE(node.ok());
  EXPECT_EQ(node.value(), 0u);
  EXPECT_EQ(m.value().mutable_segment().slots(), std::vector<std::uint32_t>{77});
  auto found = m.value().search(v, 1, 10);
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found.value().size(), 1u);
  EXPECT_EQ(found.value()[0].id, 0u);
  EXPECT_EQ(found.value()[0].slot, 77u);
}

// The first insert meets an empty mutable segment, so nothing is frozen and the next id stays 0.
// The second insert then freezes the vector of slot 10 as segment 0, and the third freezes slot 11
// as segment 1. Slot 12 stays mutable, which makes the total length 3.
TEST(SegmentManagerTest, CapacityZeroFreezesEachPreviousVectorAndTheFirstFreezeUsesNoId) {
  auto m = SegmentManager::with_merge_policy(config_for(2).with_capacity(0), no_merging());
  ASSERT_TRUE(m.ok());
  SegmentManager& mgr = m.value();
  const std::vector<float> data = random_vectors(3, 2, 1);
  ASSERT_TRUE(mgr.insert_with_slot(row(data, 2, 0), 10).ok());
  EXPECT_TRUE(mgr.frozen_segments().empty());
  EXPECT_EQ(mgr.next_segment_id(), 0u);
  EXPECT_EQ(mgr.mutable_segment().len(), 1u);

  ASSERT_TRUE(mgr.insert_with_slot(row(data, 2, 1), 11).ok());
  ASSERT_TRUE(mgr.insert_with_slot(row(data, 2, 2), 12).ok());
  ASSERT_EQ(mgr.frozen_segments().size(), 2u);
  EXPECT_EQ(mgr.frozen_segments()[0]->id(), 0u);
  EXPECT_EQ(mgr.frozen_segments()[1]->id(), 1u);
  EXPECT_EQ(mgr.next_segment_id(), 2u);
  EXPECT_EQ(mgr.len(), 3u);
  // Each frozen graph reports the record slot of its one vector.
  EXPECT_EQ(mgr.frozen_segments()[0]->search(row(data, 2, 0), 1, 1)[0].slot, 10u);
  EXPECT_EQ(mgr.frozen_segments()[1]->search(row(data, 2, 1), 1, 1)[0].slot, 11u);
}

TEST(SegmentManagerTest, QuantizedSegmentsFreezeToTheirCodesAndLinks) {
  // 300 rows train SQ8 while they go in; 40 do not, and are trained when
  // frozen. Either way the frozen graph holds codes, never floats.
  for (const std::uint32_t n : {300u, 40u}) {
    SCOPED_TRACE(n);
    // Merging is switched off so that the frozen list shows just what the flush produced.
    auto m = SegmentManager::with_merge_policy(config_for(8).with_quantization(true).with_capacity(5), no_merging());
    ASSERT_TRUE(m.ok());
    // The configured capacity of 5 does not take effect with quantization: the segment reports
    // 100000 instead. That is why 300 inserts stay in one mutable segment and the flush below
    // yields a single frozen one.
    EXPECT_EQ(m.value().mutable_segment().capacity(), 100000u);
    const std::vector<float> data = random_vectors(n, 8, 2);
    for (std::uint32_t i = 0; i < n; ++i) ASSERT_TRUE(m.value().insert_with_slot(row(data, 8, i), 1000 + i).ok());
    // This reference points into the mutable segment, which is empty again after the flush. Codes
    // and links are therefore copied out first, and the comparisons below use the copies.
    const NodeStorage& live = m.value().mutable_segment().index().storage();
    ASSERT_TRUE(live.is_sq8());
    // Training needs 256 rows: 300 rows pass that mark during the inserts, while 40 do not.
    EXPECT_EQ(live.sq8_trained(), n >= 256);
    std::vector<std::vector<std::uint8_t>> codes;
    // The trained check sits in the loop condition, so for 40 rows the loop runs zero times and
    // codes stays empty. The comparison after the flush uses that emptiness to skip itself.
    for (NodeId v = 0; v < n && live.sq8_trained(); ++v) {
      const auto c = live.quantized_vector(v);
      codes.emplace_back(c.begin(), c.end());
    }
    std::vector<std::vector<NodeId>> links;
    for (NodeId v = 0; v < n; ++v) {
      const auto l = live.neighbors(v);
      links.emplace_back(l.begin(), l.end());
    }

    ASSERT_TRUE(m.value().flush().ok());
    ASSERT_EQ(m.value().frozen_segments().size(), 1u);
    const FrozenSegment& segment = *m.value().frozen_segments()[0];
    const NodeStorage& frozen = segment.index().storage();
    ASSERT_TRUE(frozen.is_sq8());
    ASSERT_TRUE(frozen.sq8_trained());
    // The frozen storage is sized to its rows, 300 or 40, and no longer to the 100000 of the
    // mutable segment. Norms and code sums likewise have one entry per row.
    EXPECT_EQ(frozen.capacity(), std::size_t{n});
    EXPECT_EQ(frozen.norms().size(), std::size_t{n});
    EXPECT_EQ(frozen.sq8_sums().size(), std::size_t{n});
    for (NodeId v = 0; v < n; ++v) {
      EXPECT_EQ(frozen.slot(v), 1000 + v);
      const auto l = frozen.neighbors(v);
      // Links are compared as ordered lists, so even a reordering of the same neighbours would
      // fail. For the 40 rows this also shows that training at freeze time leaves the graph alone.
      EXPECT_EQ(std::vector<NodeId>(l.begin(), l.end()), links[v]);
      const auto c = frozen.quantized_vector(v);
      if (!codes.empty()) {
        EXPECT_EQ(std::vector<std::uint8_t>(c.begin(), c.end()), codes[v]);
      }
      // Decoded codes lie close to the row (values past the trained
      // percentiles are clipped).
      const std::vector<float> decoded = *frozen.get_dequantized(v);
      for (std::size_t i = 0; i < 8; ++i) EXPECT_NEAR(decoded[i], row(data, 8, v)[i], 0.05f);
    }
    // Searched by its codes: each row finds its own slot first.
    for (std::uint32_t i = 0; i < n; i += 37) EXPECT_EQ(segment.search(row(data, 8, i), 1, 32)[0].slot, 1000 + i);
    // The segment that replaces the flushed one must be quantized too, or later inserts would go
    // into a float graph.
    EXPECT_TRUE(m.value().mutable_segment().index().storage().is_sq8());
    EXPECT_TRUE(m.value().mutable_segment().is_empty());
  }
}

TEST(SegmentTest, FreezeKeepsTheGraphAsItIsAndWritesRecordSlots) {
  auto created = HNSWIndex::create(4, small_params(), Metric::L2, false);
  ASSERT_TRUE(created.ok());
  HNSWIndex index = std::move(created).value();
  const std::vector<float> data = random_vectors(200, 4, 3);
  for (std::size_t i = 0; i < 200; ++i) ASSERT_TRUE(index.insert(row(data, 4, i)).ok());

  // Node 0: upper lists beyond its level byte; node 1: a level byte above
  // the lists it holds. Both stay as they are, as a saved file holds them.
  NodeStorage& s = index.storage_mut();
  // The level is read before the extra list is added, since both the list's position and the later
  // check of upper_levels(0) are counted from it.
  const std::uint8_t level0 = s.level(0);
  s.set_neighbors_at_level(0, static_cast<std::uint8_t>(level0 + 2), {5, 6});
  // The level byte is set two above the number of lists held. A node with no upper list, for
  // instance, now claims level 2 and still has none.
  s.set_level(1, static_cast<std::uint8_t>(s.upper_levels(1) + 2));
  const std::size_t lists_of_1 = s.upper_levels(1);

  std::vector<std::uint32_t> slots;
  // The table covers nodes 0 to 149 with slots 5000 to 5149. Past its end a node falls back to its
  // own id as slot: node 149 gives 5149, node 150 gives 150.
  for (std::uint32_t i = 0; i < 150; ++i) slots.push_back(5000 + i);  // nodes 150.. have no entry
  // Everything to be compared is copied from here on, because the index is moved into the segment
  // below and must not be read afterwards.
  const std::optional<NodeId> ep = index.entry_point();
  std::vector<std::vector<NodeId>> level0_lists;
  for (NodeId v = 0; v < 200; ++v) level0_lists.push_back(index.get_neighbors_level0(v));
  std::vector<std::uint8_t> levels;
  for (NodeId v = 0; v < 200; ++v) levels.push_back(index.node_level(v));
  std::vector<std::vector<std::vector<NodeId>>> upper(200);
  // Nodes 0 and 1 are left out because their level bytes and lists were made to disagree above.
  // They get their own checks at the end of the test.
  for (NodeId v = 2; v < 200; ++v)
    for (std::uint8_t l = 1; l <= levels[v]; ++l) upper[v].push_back(index.get_neighbors(v, l));

  MutableSegment seg = MutableSegment::from_index(std::move(index), slots, 1000);
  seg.set_id(9);
  // Freezing is called on an rvalue and takes the segment over, so seg must not be used after this
  // line. The id set just before has to come through.
  const FrozenSegment frozen = std::move(seg).freeze();
  EXPECT_EQ(frozen.id(), 9u);
  EXPECT_EQ(frozen.entry_point(), ep);
  EXPECT_EQ(frozen.params(), small_params());
  const HNSWIndex& f = frozen.index();
  ASSERT_EQ(f.len(), 200u);
  // The frozen index reports the seed itself as its random state, even though 200 nodes were
  // inserted into the source graph.
  EXPECT_EQ(f.rng_state(), small_params().seed);
  for (NodeId v = 0; v < 200; ++v) {
    EXPECT_EQ(f.get_neighbors_level0(v), level0_lists[v]) << v;
    EXPECT_EQ(f.node_level(v), levels[v]) << v;
    EXPECT_EQ(f.storage().slot(v), v < 150 ? 5000 + v : v) << v;
    EXPECT_EQ(std::vector<float>(f.get_vector(v)->begin(), f.get_vector(v)->end()),
              std::vector<float>(data.begin() + v * 4, data.begin() + v * 4 + 4));
    if (v >= 2) {
      // Upper lists start at level 1 but are stored from index 0, hence l - 1.
      for (std::uint8_t l = 1; l <= levels[v]; ++l) EXPECT_EQ(f.get_neighbors(v, l), upper[v][l - 1]);
    }
  }
  // For node 0 the count of lists, and not its level byte, must survive: the added list at level0
  // + 2 raises the count to that number. Node 1 keeps its smaller count despite the higher byte.
  EXPECT_EQ(f.storage().upper_levels(0), level0 + 2u);
  EXPECT_EQ(f.get_neighbors(0, static_cast<std::uint8_t>(level0 + 2)), (std::vector<NodeId>{5, 6}));
  EXPECT_EQ(f.storage().upper_levels(1), lists_of_1);
  // The segment was made with room for 1000 nodes; freezing trims the storage to the 200 it holds.
  EXPECT_EQ(f.storage().capacity(), 200u);
}

// A borrowing manager's graphs read consecutive table rows by computing
// their addresses: after a parallel build from a first slot past zero, after
// single and batch inserts, and after freezing. An SQ8 manager built over
// the same rows keeps only its codes.
TEST(SegmentManagerTest, BorrowingGraphsComputeTheirRowsThroughInsertsAndFreezing) {
  constexpr std::size_t d = 4;
  const std::vector<float> data = random_vectors(400, d, 11);
  VectorRows table(d);
  for (std::size_t i = 0; i < 400; ++i) table.append(row(data, d, i));
  std::vector<std::uint32_t> first;
  // Slots run from 3 to 302, so node v reads table row v + 3. Starting past zero catches code that
  // takes the node id for the row number.
  for (std::uint32_t s = 3; s < 303; ++s) first.push_back(s);
  auto built = SegmentManager::build_borrowing(config_for(d), table, first);
  ASSERT_TRUE(built.ok());
  SegmentManager manager = std::move(built).value();
  // Addresses are compared instead of values, because a private copy of a row would hold equal
  // floats and pass unnoticed. The slot lookup is passed in since it differs between the two
  // stages: the segment's slot table before freezing, the storage's own slots after it.
  const auto reads_table = [&](const NodeStorage& storage, const auto& slot_of) {
    for (std::size_t v = 0; v < storage.len(); ++v)
      ASSERT_EQ(storage.vector(static_cast<NodeId>(v)).data(), table.row(slot_of(v)).data()) << v;
  };
  const MutableSegment& mutable_segment = manager.mutable_segment();
  EXPECT_EQ(mutable_segment.index().storage().computed_rows(), 300u);
  // The row is handed over straight from the table and continues the run, slot 303 after 302. The
  // new node can thus still be found by address computation.
  ASSERT_TRUE(manager.insert_with_slot(table.row(303), 303).ok());
  std::vector<std::uint32_t> more;
  for (std::uint32_t s = 304; s < 400; ++s) more.push_back(s);
  ASSERT_TRUE(manager.insert_rows(table, more).ok());
  // All rows still count as computed: 300 from the build, 1 single insert and 96 from the batch.
  EXPECT_EQ(manager.mutable_segment().index().storage().computed_rows(), 397u);
  reads_table(manager.mutable_segment().index().storage(),
              [&](std::size_t v) { return manager.mutable_segment().slots()[v]; });

  ASSERT_TRUE(manager.freeze_mutable().ok());
  ASSERT_EQ(manager.frozen_segments().size(), 1u);
  const NodeStorage& frozen = manager.frozen_segments()[0]->index().storage();
  EXPECT_TRUE(frozen.borrows_vectors());
  // Freezing must keep both the borrowing and the full run of 397 computed rows. The table
  // therefore has to outlive the frozen segments as well as the mutable one.
  EXPECT_EQ(frozen.computed_rows(), 397u);
  reads_table(frozen, [&](std::size_t v) { return frozen.slot(static_cast<NodeId>(v)); });

  auto sq8 = SegmentManager::build_borrowing(config_for(d).with_quantization(true), table, first);
  ASSERT_TRUE(sq8.ok());
  const NodeStorage& codes = sq8.value().mutable_segment().index().storage();
  EXPECT_TRUE(codes.is_sq8());
  EXPECT_FALSE(codes.borrows_vectors());
  EXPECT_EQ(codes.len(), 300u);
}

TEST(SegmentManagerTest, FlushAndFreezeOfAnEmptyMutableSegment) {
  auto m = SegmentManager::with_merge_policy(config_for(4), no_merging());
  ASSERT_TRUE(m.ok());
  SegmentManager& mgr = m.value();
  ASSERT_TRUE(mgr.flush().ok());
  ASSERT_TRUE(mgr.freeze_mutable().ok());
  EXPECT_TRUE(mgr.frozen_segments().empty());
  // Neither call on an empty segment may use up an id, so the first real freeze below still gets
  // id 0.
  EXPECT_EQ(mgr.next_segment_id(), 0u);

  // Two frozen segments, then a policy that merges at two: freezing an empty
  // mutable segment still consults it.
  const std::vector<float> data = random_vectors(4, 4, 4);
  for (std::uint32_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(mgr.insert_with_slot(row(data, 4, i), i).ok());
    ASSERT_TRUE(mgr.flush().ok());
  }
  ASSERT_EQ(mgr.frozen_segments().size(), 2u);
  MergePolicy at_two;
  at_two.max_segments = 2;
  // The policy is set only now, after two flushes have left segments 0 and 1 side by side under
  // the policy without merging.
  mgr.set_merge_policy(at_two);
  ASSERT_TRUE(mgr.flush().ok());  // empty: no freeze, no policy
  EXPECT_EQ(mgr.frozen_segments().size(), 2u);
  ASSERT_TRUE(mgr.freeze_mutable().ok());
  ASSERT_EQ(mgr.frozen_segments().size(), 1u);
  // The merged segment takes a new id, 2, and does not reuse 0 or 1 from its sources, so the next
  // free id moves to 3.
  EXPECT_EQ(mgr.frozen_segments()[0]->id(), 2u);
  EXPECT_EQ(mgr.next_segment_id(), 3u);
}

TEST(SegmentManagerTest, FailedInsertKeepsSlotsAlignedWithNodes) {
  auto m = SegmentManager::create(config_for(4));
  ASSERT_TRUE(m.ok());
  // The two bad inputs fail different checks: short_vec has three values for four dimensions,
  // while bad has the right length but holds a NaN.
  const std::vector<float> good{1, 0, 0, 0}, short_vec{1, 0, 0}, bad{1, NAN, 0, 0};
  ASSERT_TRUE(m.value().insert_with_slot(good, 40).ok());
  auto e1 = m.value().insert_with_slot(short_vec, 41);
  ASSERT_FALSE(e1.ok());
  EXPECT_EQ(e1.error().kind(), HNSWError::Kind::DimensionMismatch);
  auto e2 = m.value().insert_with_slot(bad, 42);
  ASSERT_FALSE(e2.ok());
  EXPECT_EQ(e2.error().kind(), HNSWError::Kind::InvalidVector);
  EXPECT_EQ(m.value().mutable_segment().len(), 1u);
  const std::vector<float> next{0, 1, 0, 0};
  auto node = m.value().insert_with_slot(next, 43);
  ASSERT_TRUE(node.ok());
  EXPECT_EQ(node.value(), 1u);
  // Slots are looked up by node id, so a refused insert must leave no entry behind. Had 41 stayed
  // in the table, node 1 would report 41 where 43 belongs.
  EXPECT_EQ(m.value().mutable_segment().slots(), (std::vector<std::uint32_t>{40, 43}));
  auto found = m.value().search(next, 1, 4);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found.value()[0].slot, 43u);
}

TEST(SegmentManagerTest, EqualDistancesKeepMutableThenFrozenOrder) {
  auto m = SegmentManager::with_merge_policy(config_for(3), no_merging());
  ASSERT_TRUE(m.ok());
  SegmentManager& mgr = m.value();
  // The same vector is stored three times, so all distances tie and only the order in which
  // segments are gathered decides. Slot 3 is still mutable and comes first, then slots 1 and 2 in
  // the order they were frozen.
  const std::vector<float> v{0.5f, -1.0f, 2.0f};
  ASSERT_TRUE(mgr.insert_with_slot(v, 1).ok());
  ASSERT_TRUE(mgr.flush().ok());
  ASSERT_TRUE(mgr.insert_with_slot(v, 2).ok());
  ASSERT_TRUE(mgr.flush().ok());
  ASSERT_TRUE(mgr.insert_with_slot(v, 3).ok());
  auto found = mgr.search(v, 10, 10);
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found.value().size(), 3u);
  EXPECT_EQ(found.value()[0].slot, 3u);
  EXPECT_EQ(found.value()[1].slot, 1u);
  EXPECT_EQ(found.value()[2].slot, 2u);
  EXPECT_EQ(found.value()[0].id, 0u);  // the mutable hit reports its node id
  EXPECT_EQ(found.value()[1].id, 1u);  // frozen hits report the record slot
}

TEST(SegmentManagerTest, SearchArgumentErrorsComeFromTheMutableSegmentEvenWhenEmpty) {
  auto m = SegmentManager::create(config_for(3));
  ASSERT_TRUE(m.ok());
  const std::vector<float> q{1, 2, 3};
  auto k0 = m.value().search(q, 0, 10);
  ASSERT_FALSE(k0.ok());
  EXPECT_EQ(k0.error().kind(), HNSWError::Kind::InvalidSearchParams);
  auto small_ef = m.value().search(q, 5, 4);
  ASSERT_FALSE(small_ef.ok());
  EXPECT_EQ(small_ef.error().message(), "Invalid search parameters: k=5, ef=4. Requirements: k > 0, ef >= k");
  // With k equal to ef the arguments are just valid, and an empty manager answers with an empty
  // list, not an error.
  auto empty = m.value().search(q, 5, 5);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty.value().empty());
}

// The manager's answer recomputed from the segments' own searches: the
// mutable hits, then each frozen segment's in list order, stably sorted.
std::vector<SegmentSearchResult> reference_search(const SegmentManager& m, std::span<const float> q, std::size_t k,
                                                  std::size_t ef) {
  // The result is unwrapped without a check, so callers must pass a valid k, ef and dimension.
  std::vector<SegmentSearchResult> all = m.mutable_segment().search(q, k, ef).value();
  for (const auto& f : m.frozen_segments()) {
    auto part = f->search(q, k, ef);
    all.insert(all.end(), part.begin(), part.end());
  }
  // Stability keeps tied hits in gathering order, mutable first. The comparison is a proper
  // ordering only for real numbers, so this helper must not be used on results with NaN distances.
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.distance < b.distance; });
  // The cut has to follow the sort: with one mutable and four frozen segments and k = 10, up to 50
  // candidates are ranked before 10 are kept.
  if (all.size() > k) all.resize(k);
  return all;
}

void expect_same(const std::vector<SegmentSearchResult>& a, const std::vector<SegmentSearchResult>& b) {
  // A size mismatch leaves the helper at once, which keeps the loop from indexing past the end of
  // b.
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].id, b[i].id) << i;
    EXPECT_EQ(a[i].slot, b[i].slot) << i;
    // Distances are compared exactly, with no tolerance, because both sides come from the same
    // segment searches and merging must not alter them.
    EXPECT_EQ(a[i].distance, b[i].distance) << i;
  }
}

TEST(SegmentManagerTest, SequentialAndParallelFrozenSearchGiveTheSameList) {
  const std::size_t dims = 6;
  const std::vector<FrozenSegmentPtr> frozen = frozen_segments(4, 150, dims, 10, 1000);
  const std::vector<float> queries = random_vectors(20, dims, 99);
  // The same queries run over three and then four frozen segments, each time with 30 rows in the
  // mutable segment, so its hits take part in the merge as well.
  for (std::size_t count : {3u, 4u}) {
    auto m = SegmentManager::from_parts(config_for(dims), {frozen.begin(), frozen.begin() + count}, count,
                                        no_merging(), 0);
    ASSERT_TRUE(m.ok());
    const std::vector<float> mine = random_vectors(30, dims, 7);
    for (std::uint32_t i = 0; i < 30; ++i) ASSERT_TRUE(m.value().insert_with_slot(row(mine, dims, i), 9000 + i).ok());
    for (std::size_t qi = 0; qi < 20; ++qi) {
      auto found = m.value().search(row(queries, dims, qi), 10, 40);
      ASSERT_TRUE(found.ok());
      expect_same(found.value(), reference_search(m.value(), row(queries, dims, qi), 10, 40));
    }
  }
}

TEST(SegmentManagerTest, FrozenSegmentOfAnotherDimensionIsSkipped) {
  std::vector<FrozenSegmentPtr> frozen;
  frozen.push_back(frozen_of(random_vectors(50, 4, 1), 4, 0, 0));
  frozen.push_back(frozen_of(random_vectors(50, 8, 2), 8, 100, 1));  // e.g. a stale loaded segment
  frozen.push_back(frozen_of(random_vectors(50, 4, 3), 4, 200, 2));
  frozen.push_back(frozen_of(random_vectors(50, 4, 4), 4, 300, 3));
  auto m = SegmentManager::from_parts(config_for(4), frozen, 4, no_merging(), 0);
  ASSERT_TRUE(m.ok());
  const std::vector<float> q{0.1f, 0.2f, 0.3f, 0.4f};
  // Asking for 200 results exceeds the 150 rows of matching dimension, so k cuts nothing off and
  // the size shows exactly which segments answered: three of 50 rows each.
  auto found = m.value().search(q, 200, 200);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found.value().size(), 150u);
  for (const auto& r : found.value()) {
    // The 8-dimensional segment holds slots from 100 up, so a slot between 100 and 199 would mean
    // it had been searched.
    EXPECT_TRUE(r.slot < 100 || r.slot >= 200) << r.slot;
  }
  // The same query against the 8-dimensional segment alone gives nothing;
  // the mutable segment refuses it outright.
  EXPECT_TRUE(frozen[1]->search(q, 5, 5).empty());
  const std::vector<float> q8(8, 0.5f);
  auto refused = m.value().search(q8, 5, 5);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Dimension mismatch: expected 4, got 8");
}

TEST(SegmentManagerTest, NanDistancesSortLastAndNothingIsLost) {
  // Cosine distance to a zero vector is NaN.
  auto m = SegmentManager::with_merge_policy(config_for(3).with_distance(Metric::Cosine), no_merging());
  ASSERT_TRUE(m.ok());
  SegmentManager& mgr = m.value();
  const std::vector<float> zero{0, 0, 0};
  const std::vector<float> data = random_vectors(40, 3, 5);
  for (std::uint32_t seg = 0; seg < 5; ++seg) {
    for (std::uint32_t i = 0; i < 8; ++i) {
      const std::uint32_t slot = seg * 100 + i;
      // Rows 0, 3 and 6 of each group are zero vectors, which gives 15 among the 40 rows.
      if (i % 3 == 0) {
        ASSERT_TRUE(mgr.insert_with_slot(zero, slot).ok());
      } else {
        ASSERT_TRUE(mgr.insert_with_slot(row(data, 3, seg * 8 + i), slot).ok());
      }
    }
    // The last group is not flushed, so NaN distances come from the mutable segment as well as
    // from the four frozen ones.
    if (seg < 4) {
      ASSERT_TRUE(mgr.flush().ok());
    }
  }
  const std::vector<float> q{1, 1, 1};
  auto found = mgr.search(q, 100, 100);
  ASSERT_TRUE(found.ok());
  bool seen_nan = false;
  std::size_t nans = 0;
  for (std::size_t i = 0; i < found.value().size(); ++i) {
    const float d = found.value()[i].distance;
    if (std::isnan(d)) {
      seen_nan = true;
      ++nans;
      continue;
    }
    EXPECT_FALSE(seen_nan) << "number after NaN at " << i;
    // The check for NaN on the previous hit is needed because any comparison with NaN is false and
    // would report a second, misleading failure.
    if (i > 0 && !std::isnan(found.value()[i - 1].distance)) {
      EXPECT_LE(found.value()[i - 1].distance, d);
    }
  }
  // Without a NaN among the hits the ordering checks above would prove nothing, so at least one is
  // required.
  EXPECT_GT(nans, 0u);
}

TEST(WorkerPoolTest, NestedBatchSearchesMatchSequentialOnes) {
  const std::size_t dims = 8;
  // Six frozen segments give each of the 64 queries inner work to spread, so tasks wait on further
  // tasks of the same pool. A pool whose waiting workers blocked without helping could hang here.
  const std::vector<FrozenSegmentPtr> frozen = frozen_segments(6, 200, dims, 20, 1000);
  auto m = SegmentManager::from_parts(config_for(dims), frozen, 6, no_merging(), 0);
  ASSERT_TRUE(m.ok());
  const std::size_t nq = 64;
  const std::vector<float> queries = random_vectors(nq, dims, 31);
  std::vector<std::vector<SegmentSearchResult>> batch(nq);
  // A batch search: every query is a pool task whose manager search fans out
  // over the pool again.
  pool::parallel_for(nq, 1, [&](std::size_t begin, std::size_t end) {
    // Each task writes only the entries of its own range in a vector sized beforehand, so no lock
    // is needed. The entries are read only after parallel_for has returned.
    for (std::size_t i = begin; i < end; ++i) batch[i] = m.value().search(row(queries, dims, i), 10, 30).value();
  });
  for (std::size_t i = 0; i < nq; ++i) expect_same(batch[i], reference_search(m.value(), row(queries, dims, i), 10, 30));
}

TEST(WorkerPoolTest, ChunksCoverTheRangeOnceAndAnAbortReachesTheCaller) {
  // The counters are atomic so that a range handed out twice would show as a count of 2 and not be
  // lost in a data race.
  std::vector<std::atomic<int>> hits(1000);
  pool::parallel_for(1000, 7, [&](std::size_t begin, std::size_t end) {
    // 1000 is not a multiple of 7: 142 full chunks cover 994 indexes and leave 6, so the limit is
    // checked as an upper bound and not as an exact size.
    EXPECT_LE(end - begin, 7u);
    for (std::size_t i = begin; i < end; ++i) hits[i].fetch_add(1);
  });
  for (const auto& h : hits) EXPECT_EQ(h.load(), 1);
  EXPECT_GE(pool::concurrency(), 1u);

  const std::string text = testing::abort_text([] {
    // With a chunk size of 1 every index begins its own chunk, so begin is sure to reach 57 and
    // just one task fails. In larger chunks 57 could fall inside a range and the failure would not
    // happen.
    pool::parallel_for(100, 1, [](std::size_t begin, std::size_t) {
      if (begin == 57) invariant_failed("broken in a task");
    });
  });
  EXPECT_EQ(text, "broken in a task");
}

}  // namespace
}  // namespace kelvara::vector::hnsw

namespace kelvara::vector::hnsw {
namespace {

// Batches through the parallel path and one by one: segments fill and freeze
// exactly as single inserts would, and every vector stays under its slot.
TEST(SegmentManagerTest, BatchInsertFreezesLikeSingleInsertsAndKeepsSlots) {
  const std::size_t dims = 8;
  const std::size_t total = 6100;
  const std::vector<float> data = testing::random_vectors(total, dims, 21);
  std::vector<std::uint32_t> slots(total);
  // The slot 7 * i + 3 is never equal to i, so a lost slot table that fell back to row or node
  // numbers would show. Row 2500, for example, has slot 17503.
  for (std::size_t i = 0; i < total; ++i) slots[i] = static_cast<std::uint32_t>(7 * i + 3);
  auto m = SegmentManager::with_merge_policy(testing::config_for(dims).with_capacity(2500), testing::no_merging());
  ASSERT_TRUE(m.ok());
  SegmentManager& mgr = m.value();
  // 100 one by one (too few), 2400 linked concurrently into the held 100,
  // then 3600: 2500 into a fresh segment after a freeze, 1100 into the next.
  const std::size_t cuts[] = {0, 100, 2500, total};
  for (std::size_t c = 0; c + 1 < std::size(cuts); ++c) {
    const std::size_t a = cuts[c], b = cuts[c + 1];
    // Vectors are cut in floats and slots in rows. The second batch covers rows 100 to 2499: it
    // starts at float 800 and spans 19200 floats, with 2400 slots beside them.
    ASSERT_TRUE(mgr.insert_batch_with_slots(std::span<const float>(data).subspan(a * dims, (b - a) * dims),
                                            std::span<const std::uint32_t>(slots).subspan(a, b - a))
                    .ok());
  }
  EXPECT_EQ(mgr.len(), total);
  // A segment that is exactly full is frozen only when another row arrives. The 6100 rows
  // therefore end up as 2500, 2500 and 1100.
  ASSERT_EQ(mgr.frozen_segments().size(), 2u);
  EXPECT_EQ(mgr.frozen_segments()[0]->len(), 2500u);
  EXPECT_EQ(mgr.frozen_segments()[1]->len(), 2500u);
  EXPECT_EQ(mgr.mutable_segment().len(), 1100u);
  std::size_t found = 0;
  for (std::size_t i = 0; i < total; ++i) {
    auto hits = mgr.search(testing::row(data, dims, i), 1, 64);
    ASSERT_TRUE(hits.ok());
    if (!hits->empty() && hits->front().slot == slots[i]) ++found;
  }
  // The graph search is approximate, so up to ten rows may miss themselves. Slots shifted against
  // their vectors would lose far more than that.
  EXPECT_GE(found, total - 10);
  // A row of another length is refused before anything is inserted.
  EXPECT_FALSE(mgr.insert_batch_with_slots(std::span<const float>(data).subspan(0, 2 * dims - 1),
                                           std::span<const std::uint32_t>(slots).subspan(0, 2))
                   .ok());
  // The unchanged length shows that the refused batch was not inserted in part, though its first
  // row was complete.
  EXPECT_EQ(mgr.len(), total);
}

}  // namespace
}  // namespace kelvara::vector::hnsw
