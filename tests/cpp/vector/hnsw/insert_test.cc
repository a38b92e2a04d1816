#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "vector/hnsw/index.h"
#include "vector/hnsw/test_util.h"

namespace kelvara::vector::hnsw {
namespace {

using testing::random_vectors;

HNSWIndex make_index(std::size_t d, std::uint8_t max_level = 8, Metric metric = Metric::L2, bool sq8 = false,
                     std::uint64_t m = 4) {
  auto index = HNSWIndex::create(d, HNSWParams{m, 20, DEFAULT_ML, 42, max_level}, metric, sq8);
  EXPECT_TRUE(index.ok());
  return std::move(index).value();
}

// A float storage of 2-D points for the heuristic tests.
HNSWIndex points(const std::vector<std::pair<float, float>>& xy) {
  HNSWIndex index = make_index(2);
  for (const auto& [x, y] : xy) {
    const NodeId n = index.storage_mut().allocate_node();
    const float v[2] = {x, y};
    EXPECT_TRUE(index.storage_mut().set_vector(n, v).ok());
  }
  return index;
}

TEST(InsertTest, FirstInsertBecomesEntryPoint) {
  HNSWIndex index = make_index(3);
  const std::vector<float> v = {1, 2, 3};
  auto id = index.insert(v);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id.value(), 0u);
  EXPECT_EQ(index.entry_point(), NodeId{0});
  EXPECT_TRUE(index.get_neighbors_level0(0).empty());
  EXPECT_EQ(index.storage().slot(0), 0u);
  EXPECT_EQ(std::vector<float>(index.get_vector(0)->begin(), index.get_vector(0)->end()), v);
}

TEST(InsertTest, RejectedVectorsChangeNothing) {
  HNSWIndex index = make_index(3);
  ASSERT_TRUE(index.insert(std::vector<float>{1, 2, 3}).ok());
  const std::uint64_t state = index.rng_state();
  auto short_v = index.insert(std::vector<float>{1, 2});
  ASSERT_FALSE(short_v.ok());
  EXPECT_EQ(short_v.error().message(), "Dimension mismatch: expected 3, got 2");
  auto nan_v = index.insert(std::vector<float>{1, std::numeric_limits<float>::quiet_NaN(), 3});
  ASSERT_FALSE(nan_v.ok());
  EXPECT_EQ(nan_v.error().kind(), HNSWError::Kind::InvalidVector);
  auto inf_v = index.insert(std::vector<float>{std::numeric_limits<float>::infinity(), 1, 3});
  EXPECT_EQ(inf_v.error().kind(), HNSWError::Kind::InvalidVector);
  EXPECT_EQ(index.len(), 1u);
  EXPECT_EQ(index.storage().len(), 1u);
  EXPECT_EQ(index.rng_state(), state);
}

TEST(LevelDrawTest, SeededSequenceAndBounds) {
  HNSWIndex index = make_index(2);
  std::vector<int> levels;
  for (int i = 0; i < 6; ++i) {
    auto id = index.insert(std::vector<float>{static_cast<float>(i), 0});
    ASSERT_TRUE(id.ok());
    levels.push_back(index.node_level(id.value()));
  }
  // Seed 42: node 3 is the first to reach level 1.
  EXPECT_EQ(levels, (std::vector<int>{0, 0, 0, 1, 0, 0}));
  std::uint64_t s = 42;
  for (int i = 0; i < 6; ++i) s = advance_level_state(s);
  EXPECT_EQ(index.rng_state(), s);

  // Upper 32 bits 0: u = 0, -ln 0 = inf, clamped to 255, then max_level - 1.
  EXPECT_EQ(level_from_state(0x00000000FFFFFFFFull, DEFAULT_ML, 8), 7);
  EXPECT_EQ(level_from_state(0, DEFAULT_ML, 255), 254);
  // 0xFFFFFFFF converts to 2^32 as a float: u = 1, level 0.
  EXPECT_EQ(level_from_state(0xFFFFFFFF00000000ull, DEFAULT_ML, 8), 0);
  EXPECT_EQ(level_from_state(0x8000000000000000ull, 10.0f, 8), 6);  // -ln(0.5) * 10 = 6.93
}

TEST(LevelDrawTest, MaxLevelOneKeepsEveryNodeAtLevelZero) {
  HNSWIndex index = make_index(2, 1);
  const std::vector<float> data = random_vectors(200, 2, 3);
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(index.insert({data.data() + 2 * i, 2}).ok());
  for (NodeId n = 0; n < 200; ++n) EXPECT_EQ(index.node_level(n), 0);
  std::uint64_t s = 42;
  for (int i = 0; i < 200; ++i) s = advance_level_state(s);
  EXPECT_EQ(index.rng_state(), s);
  EXPECT_EQ(index.storage().upper_entries(), 0u);
}

TEST(HeuristicTest, FewCandidatesAreKeptInOrder) {
  const HNSWIndex index = points({{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}});
  const std::vector<Candidate> five = {{1, 3}, {2, 1}, {3, 5}, {4, 2}, {5, 4}};
  auto r = index.select_neighbors_heuristic_with_distances(five, 8);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), (std::vector<NodeId>{3, 1, 5, 2, 4}));
}

TEST(HeuristicTest, DroppedCandidatesAreNotToppedUp) {
  // Points on a line away from the base at the origin: every later one is
  // closer to the first than to the base, so only the first is kept.
  std::vector<std::pair<float, float>> xy;
  std::vector<Candidate> line;
  for (int i = 0; i < 20; ++i) {
    xy.push_back({1.0f + 0.1f * static_cast<float>(i), 0});
    const float d = xy.back().first * xy.back().first;
    line.push_back({d, static_cast<NodeId>(i)});
  }
  const HNSWIndex index = points(xy);
  auto r = index.select_neighbors_heuristic_with_distances(line, 8);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), (std::vector<NodeId>{0}));

  // Random points: the nearest first, then in candidate order exactly those
  // nearer the base than every one kept before them, until m are kept.
  const std::vector<float> data = random_vectors(40, 2, 17);
  std::vector<std::pair<float, float>> rnd;
  for (int i = 0; i < 40; ++i) rnd.push_back({data[2 * i], data[2 * i + 1]});
  const HNSWIndex r_index = points(rnd);
  std::vector<Candidate> cands;
  for (NodeId i = 0; i < 20; ++i) cands.push_back({*r_index.distance_cmp(std::vector<float>{0, 0}, i), i});
  std::sort(cands.begin(), cands.end(), CandidateLess{});
  for (const std::size_t m : {3u, 6u, 19u}) {
    auto picked = r_index.select_neighbors_heuristic_with_distances(cands, m);
    ASSERT_TRUE(picked.ok());
    ASSERT_FALSE(picked->empty());
    EXPECT_LE(picked->size(), m);
    EXPECT_EQ(picked->front(), cands.front().node_id);
    std::vector<NodeId> expected;
    for (const Candidate& c : cands) {
      if (expected.size() == m) break;
      bool near_base = true;
      for (const NodeId s : expected) near_base = near_base && c.distance <= *r_index.distance_between_cmp(c.node_id, s);
      if (near_base) expected.push_back(c.node_id);
    }
    EXPECT_EQ(picked.value(), expected) << "m " << m;
  }
}

TEST(HeuristicTest, EqualDistanceKeepsTheCandidate) {
  // Base at the origin. c1 (1, 0) at 1; c3 (1.1, 0) at 1.21 is nearer c1 and
  // is pruned; c2 (0.5, 2) is exactly as far from c1 as from the base (4.25)
  // and is kept.
  const HNSWIndex index = points({{1, 0}, {0.5f, 2}, {1.1f, 0}});
  const std::vector<Candidate> cands = {{1.0f, 0}, {1.21f, 2}, {4.25f, 1}};
  EXPECT_EQ(*index.distance_between_cmp(1, 0), 4.25f);
  auto r = index.select_neighbors_heuristic_with_distances(cands, 2);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), (std::vector<NodeId>{0, 1}));
}

TEST(HeuristicTest, BatchedComparisonsMatchOneAtATime) {
  // Enough accepted candidates to span several kernel groups, for every
  // metric; the reference applies the rule one comparison at a time.
  const std::size_t d = 16, n = 120;
  const std::vector<float> data = random_vectors(n, d, 23);
  for (const Metric metric : {Metric::L2, Metric::Cosine, Metric::InnerProduct}) {
    SCOPED_TRACE(metric.name());
    HNSWIndex index = make_index(d, 8, metric);
    for (std::size_t i = 0; i < n; ++i) {
      const NodeId node = index.storage_mut().allocate_node();
      ASSERT_TRUE(index.storage_mut().set_vector(node, std::span<const float>(data.data() + i * d, d)).ok());
    }
    const std::vector<float> base(data.begin(), data.begin() + d);
    std::vector<Candidate> cands;
    for (NodeId i = 1; i < n; ++i) cands.push_back({*index.distance_cmp(base, i), i});
    std::sort(cands.begin(), cands.end(), CandidateLess{});
    for (const std::size_t m : {std::size_t{12}, std::size_t{40}}) {
      std::vector<NodeId> selected, pruned;
      for (const Candidate& c : cands) {
        bool rejected = selected.size() >= m;
        for (std::size_t i = 0; i < selected.size() && !rejected; ++i)
          rejected = c.distance > *index.distance_between_cmp(c.node_id, selected[i]);
        (rejected ? pruned : selected).push_back(c.node_id);
      }
      auto got = index.select_neighbors_heuristic_with_distances(cands, m);
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(got.value(), selected) << "m " << m;
      // The re-selection of a neighbour list computes the base distances in
      // batches too.
      std::vector<NodeId> ids;
      for (const Candidate& c : cands) ids.push_back(c.node_id);
      std::reverse(ids.begin(), ids.end());
      auto again = index.select_neighbors_heuristic(0, ids, m, 0, base);
      ASSERT_TRUE(again.ok());
      EXPECT_EQ(again.value(), selected) << "m " << m;
    }
  }
}

TEST(InsertTest, EntryPointMovesOnlyToAStrictlyHigherLevel) {
  HNSWIndex index = make_index(4, 8, Metric::L2, false, 4);
  const std::vector<float> data = random_vectors(500, 4, 5);
  std::uint8_t top = 0;
  NodeId expected_entry = 0;
  for (NodeId i = 0; i < 500; ++i) {
    ASSERT_TRUE(index.insert({data.data() + 4 * i, 4}).ok());
    const std::uint8_t level = index.node_level(i);
    if (i == 0 || level > top) {
      if (i > 0) {
        // The old entry point gains lists at the new levels, listing the riser.
        for (std::uint8_t l = top + 1; l <= level; ++l) {
          const auto list = index.get_neighbors(expected_entry, l);
          EXPECT_NE(std::find(list.begin(), list.end(), i), list.end()) << int(l);
          EXPECT_EQ(index.get_neighbors(i, l), std::vector<NodeId>{expected_entry});
        }
      }
      top = level;
      expected_entry = i;
    }
    ASSERT_EQ(index.entry_point(), expected_entry) << i;
  }
  EXPECT_GE(top, 2);  // the data exercised at least two rises
}

TEST(InsertTest, ListsRespectTheirLimits) {
  HNSWIndex index = make_index(8, 8, Metric::L2, false, 4);
  const std::vector<float> data = random_vectors(600, 8, 6);
  for (NodeId i = 0; i < 600; ++i) ASSERT_TRUE(index.insert({data.data() + 8 * i, 8}).ok());
  std::size_t linked = 0;
  for (NodeId n = 0; n < 600; ++n) {
    const auto l0 = index.get_neighbors_level0(n);
    EXPECT_LE(l0.size(), 8u);
    EXPECT_EQ(std::find(l0.begin(), l0.end(), n), l0.end());
    linked += l0.empty() ? 0 : 1;
    EXPECT_EQ(index.storage().slot(n), n);
    for (std::uint8_t l = 1; l <= index.node_level(n); ++l) EXPECT_LE(index.get_neighbors(n, l).size(), 4u);
  }
  EXPECT_EQ(linked, 600u);
}

// Right after its insert, some list at each of its levels names the new
// node (a node no list names is reached by no search), even where every
// neighbour's list is full and its re-selection prefers older members:
// small lists in 32 dimensions, every node checked as it arrives.
TEST(InsertTest, EveryInsertedNodeIsNamedByANeighbour) {
  constexpr std::size_t D = 32, N = 3000;
  for (const std::uint64_t m : {2u, 4u}) {
    HNSWIndex index = make_index(D, 8, Metric::L2, false, m);
    const std::vector<float> data = random_vectors(N, D, 11);
    std::size_t unnamed = 0;
    for (NodeId v = 0; v < N; ++v) {
      ASSERT_TRUE(index.insert({data.data() + D * v, D}).ok());
      if (v == 0) continue;
      for (std::uint8_t l = 0; l <= index.node_level(v); ++l) {
        const std::vector<NodeId> own = index.get_neighbors(v, l);
        const bool named = std::any_of(own.begin(), own.end(), [&](NodeId s) {
          const std::vector<NodeId> theirs = index.get_neighbors(s, l);
          return std::find(theirs.begin(), theirs.end(), v) != theirs.end();
        });
        unnamed += !own.empty() && !named ? 1 : 0;
      }
    }
    EXPECT_EQ(unnamed, 0u) << "M " << m;
  }
}

TEST(InsertTest, SameSeedAndDataBuildTheSameGraph) {
  for (const bool sq8 : {false, true}) {
    HNSWIndex a = make_index(8, 8, Metric::L2, sq8);
    HNSWIndex b = make_index(8, 8, Metric::L2, sq8);
    const std::vector<float> data = random_vectors(400, 8, 12);
    for (NodeId i = 0; i < 400; ++i) {
      ASSERT_TRUE(a.insert({data.data() + 8 * i, 8}).ok());
      ASSERT_TRUE(b.insert({data.data() + 8 * i, 8}).ok());
    }
    EXPECT_EQ(a.entry_point(), b.entry_point());
    EXPECT_EQ(a.rng_state(), b.rng_state());
    for (NodeId n = 0; n < 400; ++n) {
      ASSERT_EQ(a.node_level(n), b.node_level(n));
      for (std::uint8_t l = 0; l <= a.node_level(n); ++l) ASSERT_EQ(a.get_neighbors(n, l), b.get_neighbors(n, l));
    }
  }
}

TEST(InsertTest, ReverseLinkOverflowIsReselected) {
  // m 1: level-0 lists hold 2 ids. A node that already lists two nodes and
  // gains a third is re-selected down to 2 by distance from itself.
  HNSWIndex index = make_index(1, 1, Metric::L2, false, 1);
  for (const float x : {0.0f, 10.0f, -10.0f, 1.0f}) ASSERT_TRUE(index.insert(std::vector<float>{x}).ok());
  for (NodeId n = 0; n < 4; ++n) EXPECT_LE(index.get_neighbors_level0(n).size(), 2u);
  // Node 3 (at 1) links to node 0 (at 0), whose list {1, 2} overflows and
  // is re-selected from node 0: 3 (distance 1) first; node 1 (at 10) is
  // nearer to 3 (81) than to node 0 (100) and is pruned; node 2 (at -10) is
  // farther from 3 (121) than from node 0 (100) and is kept.
  EXPECT_EQ(index.get_neighbors_level0(0), (std::vector<NodeId>{3, 2}));
}

}  // namespace
}  // namespace kelvara::vector::hnsw
