// Filtered search through the segments: slot translation in the mutable
// segment, frozen segments judged by their stored record slots, and the
// manager's merge of both (sequential and on the worker pool).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "types/invariant.h"
#include "vector/hnsw/segment_manager.h"
#include "vector/hnsw/test_util.h"

namespace kelvara::vector::hnsw {
namespace {

using testing::config_for;
using testing::frozen_of;
using testing::frozen_segments;
using testing::no_merging;
using testing::random_vectors;
using testing::row;
using testing::small_params;

// Nodes 0 and 1 have record slots 100 and 101 in the table, while nodes 2 to 4 lie past its end
// and go by their own id. From 1.2 the squared distances are 1.44, 0.04, 0.64, 3.24 and 7.84, so
// rejecting 101 and 4 leaves 2, 100, 3 in that order, with the nearest node of all filtered out.
TEST(SegmentFilterTest, MutableSegmentJudgesRecordSlotsAndNodesBeyondTheTableByTheirId) {
  auto created = HNSWIndex::create(2, small_params(), Metric::L2, false);
  ASSERT_TRUE(created.ok());
  HNSWIndex index = std::move(created).value();
  for (int i = 0; i < 5; ++i) {
    const std::vector<float> v{static_cast<float>(i), 0.0f};
    ASSERT_TRUE(index.insert(v).ok());
  }
  const MutableSegment seg = MutableSegment::from_index(std::move(index), {100, 101}, 10);
  // The predicate writes to a set outside itself, so the lock keeps it correct even if the search
  // calls it from several threads.
  std::mutex seen_mutex;
  std::set<std::uint32_t> seen;
  const auto predicate = [&](std::uint32_t slot) {
    std::lock_guard<std::mutex> guard(seen_mutex);
    seen.insert(slot);
    return slot != 101 && slot != 4;
  };
  const std::vector<float> q{1.2f, 0.0f};
  auto found = seg.search_with_filter(q, 5, 10, predicate);
  ASSERT_TRUE(found.ok());
  std::vector<std::uint32_t> slots;
  for (const auto& r : found.value()) slots.push_back(r.slot);
  EXPECT_EQ(slots, (std::vector<std::uint32_t>{2, 100, 3}));
  EXPECT_EQ(found.value()[0].id, 2u);
  EXPECT_EQ(found.value()[1].id, 0u);  // node 0, reported with its record slot 100
  // Raw ids 0 and 1 must not reach the predicate, since those nodes are known to callers by their
  // record slots.
  for (const std::uint32_t s : seen) EXPECT_TRUE(s == 100 || s == 101 || (s >= 2 && s <= 4)) << s;

  const std::vector<float> wrong{1, 2, 3};
  auto refused = seg.search_with_filter(wrong, 5, 10, predicate);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), HNSWError::Kind::DimensionMismatch);
}

TEST(SegmentFilterTest, ManagerFiltersEverySegmentInListOrder) {
  const std::size_t dims = 6;
  std::vector<FrozenSegmentPtr> frozen = frozen_segments(5, 120, dims, 40, 1000);
  frozen.push_back(frozen_of(random_vectors(20, 3, 49), 3, 90000, 5));  // wrong dimension: contributes nothing
  const std::vector<float> queries = random_vectors(10, dims, 50);
  const auto even = [](std::uint32_t slot) { return slot % 2 == 0; };
  // Three leaves out the three-dimensional segment at the end of the list, and six takes it in.
  // Its slots start at 90000, so the bound checked on each result would expose a hit from it.
  for (const std::size_t count : {3u, 6u}) {
    auto m = SegmentManager::from_parts(config_for(dims),
                                        {frozen.begin(), frozen.begin() + count}, count, no_merging(), 0);
    ASSERT_TRUE(m.ok());
    const std::vector<float> mine = random_vectors(40, dims, 51);
    for (std::uint32_t i = 0; i < 40; ++i) ASSERT_TRUE(m.value().insert_with_slot(row(mine, dims, i), 7000 + i).ok());
    for (std::size_t qi = 0; qi < 10; ++qi) {
      const auto q = row(queries, dims, qi);
      auto found = m.value().search_with_filter(q, 10, 40, even);
      ASSERT_TRUE(found.ok());
      // The expected answer is built by hand: the mutable segment's hits first, then each frozen
      // segment's in list order. The stable sort keeps that order among equal distances, so the
      // slot-by-slot comparison also fixes how ties are broken.
      std::vector<SegmentSearchResult> expected = m.value().mutable_segment().search_with_filter(q, 10, 40, even).value();
      for (const auto& f : m.value().frozen_segments()) {
        auto part = f->search_with_filter(q, 10, 40, even);
        expected.insert(expected.end(), part.begin(), part.end());
      }
      std::stable_sort(expected.begin(), expected.end(),
                       [](const auto& a, const auto& b) { return a.distance < b.distance; });
      // Taking the minimum stops resize from padding a short list with empty results.
      expected.resize(std::min<std::size_t>(expected.size(), 10));
      ASSERT_EQ(found.value().size(), expected.size());
      for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(found.value()[i].slot, expected[i].slot);
        EXPECT_EQ(found.value()[i].slot % 2, 0u);
        EXPECT_LT(found.value()[i].slot, 90000u);
      }
    }
  }
}

TEST(SegmentFilterTest, AnAbortInsideAPredicateOnThePoolReachesTheCaller) {
  const std::size_t dims = 4;
  const std::vector<FrozenSegmentPtr> frozen = frozen_segments(4, 50, dims, 60, 100);
  auto m = SegmentManager::from_parts(config_for(dims), frozen, 4, no_merging(), 0);
  ASSERT_TRUE(m.ok());
  const std::vector<float> q{0.1f, 0.2f, 0.3f, 0.4f};
  const auto broken = [](std::uint32_t slot) {
    // Dividing and multiplying by 100 rounds the slot down, so 317 is reported as 300 and the text
    // does not depend on which node of a segment the search visits first.
    if (slot >= 300) invariant_failed("predicate saw slot " + std::to_string(slot / 100 * 100));
    return true;
  };
  EXPECT_EQ(testing::abort_text([&] { (void)m.value().search_with_filter(q, 5, 10, broken); }),
            "predicate saw slot 300");
}

}  // namespace
}  // namespace kelvara::vector::hnsw
