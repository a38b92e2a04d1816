// Merge policy and merging of frozen segments.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>
#include <vector>

#include "vector/hnsw/merge_policy.h"
#include "vector/hnsw/segment_manager.h"
#include "vector/hnsw/test_util.h"

namespace kelvara::vector::hnsw {
namespace {

using testing::config_for;
using testing::frozen_of;
using testing::random_vectors;
using testing::row;

// Checks when a list of segment sizes calls for a merge, and what a merge does to a
// SegmentManager's frozen list, segment ids, stats and search results. Most merge tests hand
// ready-made frozen segments to from_parts along with the next free segment id, call
// merge_all_frozen and read the state back; one reaches its merges through inserts that overflow a
// small capacity. The helper below sets the three fields the tests vary and leaves the rest at
// their defaults. Passing false switches off merging by policy, while explicit merges still run.
MergePolicy policy(bool enabled = true, std::uint64_t max_segments = 8, float threshold = 4.0f) {
  MergePolicy p;
  p.enabled = enabled;
  p.max_segments = max_segments;
  p.size_ratio_threshold = threshold;
  return p;
}

TEST(MergePolicyTest, Decisions) {
  struct Case {
    const char* name;
    MergePolicy policy;
    std::vector<std::size_t> sizes;
    bool merge;
  };
  // Each row isolates one rule by keeping the others quiet. {10, 50} totals only 60, so its ratio
  // 50 / 10 = 5 decides, and 40 / 10 = 4 shows that the threshold must be exceeded, not met. {499,
  // 500} totals 999, one short of 1000. The NaN row has ratio 998 but also totals 999, so only the
  // ratio could trigger it, and no number compares greater than NaN.
  const std::vector<Case> cases = {
      {"defaults", MergePolicy{}, {}, false},
      {"ratio 5 above 4", MergePolicy{}, {10, 50}, true},
      {"ratio exactly 4", MergePolicy{}, {10, 40}, false},
      {"total reaches min_vectors", MergePolicy{}, {500, 500}, true},
      {"total just below", MergePolicy{}, {499, 500}, false},
      {"one segment never by size", MergePolicy{}, {5000}, false},
      {"eight always", MergePolicy{}, std::vector<std::size_t>(8, 1), true},
      {"seven equal small", MergePolicy{}, std::vector<std::size_t>(7, 1), false},
      {"empty segment counts as 1: ratio 3", MergePolicy{}, {0, 3}, false},
      {"empty segment counts as 1: ratio 5", MergePolicy{}, {0, 5}, true},
      {"disabled with 100 segments", policy(false), std::vector<std::size_t>(100, 1000), false},
      {"NaN threshold never by ratio", policy(true, 8, NAN), {1, 998}, false},
      {"max_segments 1, one segment", policy(true, 1), {3}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(c.policy.should_merge(c.sizes), c.merge) << c.name;
  // The rows built from a plain MergePolicy{} take their numbers from these defaults, so changing
  // a default means reworking those rows too.
  MergePolicy defaults;
  EXPECT_EQ(defaults.min_segments, 2u);
  EXPECT_EQ(defaults.max_segments, 8u);
  EXPECT_EQ(defaults.min_vectors, 1000u);
  EXPECT_EQ(defaults.size_ratio_threshold, 4.0f);
  EXPECT_TRUE(defaults.enabled);
  EXPECT_EQ(defaults.merge_config, MergeConfig{});
}

TEST(MergeTest, MergedSegmentTakesTheNextIdAndReportsRecordSlots) {
  const std::size_t dims = 5;
  // frozen_of takes the data, the dimension, the first record slot and the segment id. The slots
  // are 0-39, 100-129 and 200-219, with gaps so that a slot cannot be mistaken for a position
  // among the 90 vectors.
  std::vector<FrozenSegmentPtr> frozen = {frozen_of(random_vectors(40, dims, 1), dims, 0, 0),
                                          frozen_of(random_vectors(30, dims, 2), dims, 100, 1),
                                          frozen_of(random_vectors(20, dims, 3), dims, 200, 2)};
  auto m = SegmentManager::from_parts(config_for(dims), frozen, 3, policy(false), 0);
  ASSERT_TRUE(m.ok());
  SegmentManager& mgr = m.value();
  const std::vector<float> q{0.3f, -0.2f, 0.1f, 0.0f, 0.5f};
  // A multiset, so that a slot returned twice shows up as a difference instead of collapsing into
  // one entry.
  std::multiset<std::uint32_t> before;
  // Asks for as many hits as there are vectors (40 + 30 + 20 = 90), which makes the comparison
  // cover the whole content and not just the nearest few.
  const auto first = mgr.search(q, 90, 200);
  ASSERT_TRUE(first.ok());
  for (const auto& r : first.value()) before.insert(r.slot);
  ASSERT_EQ(before.size(), 90u);

  auto merged = mgr.merge_all_frozen();
  ASSERT_TRUE(merged.ok());
  ASSERT_TRUE(merged.value().has_value());
  const MergeStats& stats = *merged.value();
  EXPECT_EQ(stats.vectors_merged, 90u);
  // Every vector is counted as a fast-path insert and the join set stays empty, yet the whole
  // duration is reported in the join-set insert field.
  EXPECT_EQ(stats.fast_path_inserts, 90u);
  EXPECT_EQ(stats.fallback_inserts, 0u);
  EXPECT_EQ(stats.join_set_size, 0u);
  EXPECT_EQ(stats.total_duration, stats.join_set_insert_duration);
  ASSERT_TRUE(mgr.last_merge_stats().has_value());
  EXPECT_EQ(mgr.last_merge_stats()->vectors_merged, 90u);

  ASSERT_EQ(mgr.frozen_segments().size(), 1u);
  // The merged segment uses up id 3, the value given to from_parts, and the counter moves on to 4.
  EXPECT_EQ(mgr.frozen_segments()[0]->id(), 3u);
  EXPECT_EQ(mgr.next_segment_id(), 4u);
  EXPECT_EQ(mgr.len(), 90u);
  std::multiset<std::uint32_t> after;
  const auto second = mgr.search(q, 90, 200);
  ASSERT_TRUE(second.ok());
  for (const auto& r : second.value()) {
    after.insert(r.slot);
    // Hits must carry the record slot as their id, not the node number inside the merged graph:
    // slot 219 is a valid id here although the graph has only 90 nodes.
    EXPECT_EQ(r.id, r.slot);
  }
  EXPECT_EQ(after, before);
  // The closest hit is found by the merged graph as before.
  EXPECT_EQ(mgr.search(row(random_vectors(30, dims, 2), dims, 7), 1, 10).value()[0].slot, 107u);
}

TEST(MergeTest, NothingToMergeWithOneFrozenSegment) {
  const std::size_t dims = 3;
  std::vector<FrozenSegmentPtr> frozen = {frozen_of(random_vectors(10, dims, 1), dims, 0, 5)};
  auto m = SegmentManager::from_parts(config_for(dims), frozen, 6, policy(), 0);
  ASSERT_TRUE(m.ok());
  auto merged = m.value().merge_all_frozen();
  ASSERT_TRUE(merged.ok());
  EXPECT_FALSE(merged.value().has_value());
  ASSERT_EQ(m.value().frozen_segments().size(), 1u);
  // Compares pointers, so the very same segment must still be listed, not a rebuilt equal one.
  EXPECT_EQ(m.value().frozen_segments()[0], frozen[0]);
  EXPECT_EQ(m.value().next_segment_id(), 6u);
  EXPECT_FALSE(m.value().last_merge_stats().has_value());
}

// Large enough that the merged graph is built mostly by the parallel phase:
// every vector stays reachable under its own record slot.
// The largest segment (here the middle one) keeps its graph and takes the
// others' vectors; every vector stays under its record slot.
TEST(MergeTest, LargeMergeKeepsEveryVectorUnderItsSlot) {
  const std::size_t dims = 8;
  const std::vector<float> a = random_vectors(500, dims, 11);
  const std::vector<float> b = random_vectors(900, dims, 12);
  const std::vector<float> c = random_vectors(700, dims, 13);
  // The slot ranges lie far apart, so a hit's slot also tells which input it came from.
  std::vector<FrozenSegmentPtr> frozen = {frozen_of(a, dims, 10000, 0), frozen_of(b, dims, 50000, 1),
                                          frozen_of(c, dims, 90000, 2)};
  auto m = SegmentManager::from_parts(config_for(dims), frozen, 3, policy(false), 0);
  ASSERT_TRUE(m.ok());
  auto merged = m.value().merge_all_frozen();
  ASSERT_TRUE(merged.ok());
  ASSERT_TRUE(merged.value().has_value());
  EXPECT_EQ(merged.value()->vectors_merged, 2100u);
  ASSERT_EQ(m.value().frozen_segments().size(), 1u);
  ASSERT_EQ(m.value().len(), 2100u);
  std::size_t found = 0;
  // The ASSERT inside returns from this lambda only; the test body goes on with the next probe.
  auto probe = [&](const std::vector<float>& data, std::uint32_t base, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      const auto hits = m.value().search(row(data, dims, i), 1, 64);
      ASSERT_TRUE(hits.ok());
      if (!hits->empty() && hits->front().slot == base + i) ++found;
    }
  };
  probe(a, 10000, 500);
  probe(b, 50000, 900);
  probe(c, 90000, 700);
  // Graph search is approximate, so up to 10 of the 2100 self-queries may miss. The exact count is
  // checked by len() above.
  EXPECT_GE(found, 2090u);
}

TEST(MergeTest, FailedMergeRestoresTheFrozenList) {
  // A segment of another dimension (as a stale directory could hold): its
  // vectors are refused by the merged graph.
  std::vector<FrozenSegmentPtr> frozen = {frozen_of(random_vectors(10, 4, 1), 4, 0, 0),
                                          frozen_of(random_vectors(10, 6, 2), 6, 10, 1),
                                          frozen_of(random_vectors(10, 4, 3), 4, 20, 2)};
  // from_parts accepts the mismatched segment; the error appears only when the merge reaches its
  // vectors.
  auto m = SegmentManager::from_parts(config_for(4), frozen, 3, policy(false), 0);
  ASSERT_TRUE(m.ok());
  auto merged = m.value().merge_all_frozen();
  ASSERT_FALSE(merged.ok());
  EXPECT_EQ(merged.error().message(), "Dimension mismatch: expected 4, got 6");
  // Same segments in the same order, including those that could have been merged before the
  // failure. The id counter and the stats must not move either.
  EXPECT_EQ(m.value().frozen_segments(), frozen);
  EXPECT_EQ(m.value().next_segment_id(), 3u);
  EXPECT_FALSE(m.value().last_merge_stats().has_value());
}

TEST(MergeTest, FreezeMergesByPolicyAndExplicitMergeIgnoresIt) {
  const std::size_t dims = 4;
  const std::vector<float> data = random_vectors(40, dims, 8);
  // Capacity 10, merging from two frozen segments on.
  auto m = SegmentManager::with_merge_policy(config_for(dims).with_capacity(10), policy(true, 2));
  ASSERT_TRUE(m.ok());
  for (std::uint32_t i = 0; i < 21; ++i) ASSERT_TRUE(m.value().insert_with_slot(row(data, dims, i), 500 + i).ok());
  // Freezes at inserts 11 (segment 0) and 21 (segment 1, then merged into 2).
  ASSERT_EQ(m.value().frozen_segments().size(), 1u);
  EXPECT_EQ(m.value().frozen_segments()[0]->id(), 2u);
  // The 21st vector, whose insert caused the second freeze, sits in the new active segment, so the
  // merge covers 20.
  EXPECT_EQ(m.value().frozen_segments()[0]->len(), 20u);
  EXPECT_EQ(m.value().last_merge_stats()->vectors_merged, 20u);

  // With max_segments 1 an enabled policy would merge at the first freeze, so the three segments
  // left by freezes at inserts 11, 21 and 31 show that the flag wins.
  auto off = SegmentManager::with_merge_policy(config_for(dims).with_capacity(10), policy(false, 1));
  ASSERT_TRUE(off.ok());
  for (std::uint32_t i = 0; i < 31; ++i) ASSERT_TRUE(off.value().insert_with_slot(row(data, dims, i), i).ok());
  EXPECT_EQ(off.value().frozen_segments().size(), 3u);
  auto merged = off.value().merge_all_frozen();
  ASSERT_TRUE(merged.ok());
  EXPECT_EQ(merged.value()->vectors_merged, 30u);
  EXPECT_EQ(off.value().frozen_segments().size(), 1u);
}

TEST(MergeTest, QuantizedMergeBuildsAnSq8GraphThatKeepsItsCodes) {
  const std::size_t dims = 8;
  std::vector<FrozenSegmentPtr> frozen = {frozen_of(random_vectors(200, dims, 1), dims, 0, 0),
                                          frozen_of(random_vectors(200, dims, 2), dims, 200, 1)};
  auto m = SegmentManager::from_parts(config_for(dims).with_quantization(true), frozen, 2, policy(false), 0);
  ASSERT_TRUE(m.ok());
  auto merged = m.value().merge_all_frozen();
  ASSERT_TRUE(merged.ok());
  // This reference points into the segment held by the manager, so m must stay alive and unmerged
  // while it is used.
  const HNSWIndex& index = m.value().frozen_segments()[0]->index();
  EXPECT_TRUE(index.storage().is_sq8());
  EXPECT_EQ(index.len(), 400u);
  // Codes replace the inputs: decoded, close, not necessarily equal.
  const std::vector<float> first = random_vectors(200, dims, 1);
  // Node 0 of the merged graph is row 0 of the first input; each decoded component may be off by
  // at most 0.05.
  for (std::size_t i = 0; i < dims; ++i) EXPECT_NEAR((*index.get_vector_dequantized(0))[i], first[i], 0.05f);
  const std::vector<float> q = random_vectors(1, dims, 77);
  EXPECT_EQ(m.value().search(q, 10, 50).value().size(), 10u);
}

}  // namespace
}  // namespace kelvara::vector::hnsw
