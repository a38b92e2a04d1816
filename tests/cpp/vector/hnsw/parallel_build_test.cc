// The parallel graph build: argument checks and their order, the shape of
// the built graph (list limits, levels, entry point, generator state),
// reproducibility of small builds, and search quality against sequential
// inserts.
#include "vector/hnsw/parallel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

#include "vector/hnsw/segment_manager.h"
#include "vector/hnsw/test_util.h"

namespace kelvara::vector::hnsw {
namespace {

using testing::random_vectors;

// Everything except the two arguments is fixed, so two builds with equal arguments draw the same
// sequence of node levels.
HNSWParams params_m(std::uint64_t m, std::uint64_t efc = 64) { return HNSWParams{m, efc, DEFAULT_ML, 42, 8}; }

// Cuts a flat array into one vector per row, as build_parallel takes them. The division rounds
// down, so floats left over after the last full row are dropped: 14 floats in 4 dimensions give
// three rows.
std::vector<std::vector<float>> rows_of(const std::vector<float>& flat, std::size_t dims) {
  std::vector<std::vector<float>> out;
  for (std::size_t i = 0; i < flat.size() / dims; ++i)
    out.emplace_back(flat.begin() + i * dims, flat.begin() + (i + 1) * dims);
  return out;
}

// Takes the vectors by value and moves them on, so a caller that passes a named table keeps its
// own copy for later use.
Result<HNSWIndex, HNSWError> build(std::size_t dims, const HNSWParams& p, Metric metric, bool sq8,
                                   std::vector<std::vector<float>> vectors) {
  return HNSWIndex::build_parallel(dims, p, metric, sq8, std::move(vectors));
}

// Every list within its limit, every id a node, no node listing itself.
void expect_well_formed(const HNSWIndex& index) {
  const std::size_t n = index.len();
  const std::size_t m = index.params().m;
  for (NodeId v = 0; v < n; ++v) {
    // Level 0 may hold twice as many links as the levels above: with M 4, up to 8 ids there and up
    // to 4 on each upper level.
    const auto l0 = index.get_neighbors_level0(v);
    EXPECT_LE(l0.size(), 2 * m) << v;
    // Compares the count stored in the record with the list handed out, so a count that the list
    // does not match is caught as well.
    EXPECT_EQ(index.storage().neighbor_count(v), l0.size()) << v;
    for (const NodeId x : l0) EXPECT_LT(x, n);
    for (std::uint8_t l = 1; l <= index.node_level(v); ++l) {
      const auto up = index.get_neighbors(v, l);
      EXPECT_LE(up.size(), m) << v << " level " << int(l);
      for (const NodeId x : up) EXPECT_LT(x, n);
    }
    // Holds only for indexes built without slots of their own, where the slot word equals the node
    // id. Do not use this helper on a manager built with custom slots.
    EXPECT_EQ(index.storage().slot(v), v);
  }
}

TEST(ParallelBuildTest, ArgumentChecksAndTheirOrder) {
  const HNSWParams zero_m = params_m(0);
  struct Case {
    const char* name;
    HNSWParams params;
    Metric metric;
    bool sq8;
    std::vector<std::vector<float>> vectors;
    std::string message;
  };
  // Each case that breaks several rules shows which check comes first. The first has a bad M, a
  // metric SQ8 cannot use and no vectors, and must report the parameters. In the third, the NaN in
  // vector 0 wins over the wrong length of vector 1, because vectors are checked in order.
  const std::vector<Case> cases = {
      {"parameters before metric", zero_m, Metric::Cosine, true, {}, "Invalid parameters: "},
      {"SQ8 needs L2", params_m(8), Metric::Cosine, true, {},
       "Invalid parameters: SQ8 quantization only supports L2 distance function"},
      {"first failing vector decides", params_m(8), Metric::L2, false, {{1, NAN, 0, 0}, {1, 2, 3}},
       "Vector contains invalid values (NaN or Infinity)"},
      {"length", params_m(8), Metric::L2, false, {{1, 2, 3}}, "Dimension mismatch: expected 4, got 3"},
      {"infinity later", params_m(8), Metric::L2, false, {{1, 2, 3, 4}, {1, 2, 3, INFINITY}},
       "Vector contains invalid values (NaN or Infinity)"},
  };
  for (const Case& c : cases) {
    auto result = build(4, c.params, c.metric, c.sq8, c.vectors);
    ASSERT_FALSE(result.ok()) << c.name;
    // rfind with position 0 tests for a prefix. The first case lists only the start of its
    // message, because the rest is the text of validate(), compared separately below.
    EXPECT_EQ(result.error().message().rfind(c.message, 0), 0u) << c.name << ": " << result.error().message();
  }
  // The parameter text is that of the parameter check itself.
  auto zero = build(4, zero_m, Metric::Cosine, true, {});
  EXPECT_EQ(zero.error().kind(), HNSWError::Kind::InvalidParams);
  // text() is the bare reason, without the "Invalid parameters: " that message() puts in front.
  EXPECT_EQ(zero.error().text(), std::string(*zero_m.validate()));
  auto mismatch = build(4, params_m(8), Metric::L2, false, {{1, 2, 3}});
  EXPECT_EQ(mismatch.error().expected(), 4u);
  EXPECT_EQ(mismatch.error().actual(), 3u);
}

TEST(ParallelBuildTest, EmptyAndSingleVectorBuilds) {
  // No vectors is a valid build, not an error: it gives an empty segment without an entry point,
  // so users of the entry point must handle its absence.
  auto empty = SegmentManager::build_parallel_with_slots(SegmentConfig(4).with_params(params_m(8)), {}, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value().mutable_segment().len(), 0u);
  EXPECT_FALSE(empty.value().mutable_segment().index().entry_point().has_value());
  EXPECT_EQ(empty.value().mutable_segment().capacity(), DEFAULT_SEGMENT_CAPACITY);

  auto one = build(4, params_m(8), Metric::L2, false, {{1, 2, 3, 4}});
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one.value().entry_point(), std::optional<NodeId>(0));
  EXPECT_TRUE(one.value().get_neighbors_level0(0).empty());
}

TEST(ParallelBuildTest, ManagerTakesTheSlotsAndCapacityIsAtLeastOneHundredThousand) {
  const std::size_t dims = 2;
  // The capacity becomes the larger of the vector count and 100000, whatever the config asks for:
  // 1000 vectors give 100000 and 100001 give 100001, although 7 is requested.
  for (const std::size_t n : {1000u, 100001u}) {
    const std::vector<float> data = random_vectors(n, dims, 5);
    std::vector<std::uint32_t> slots(n);
    // Slots differ from node ids on purpose (0 becomes 1, 1 becomes 4), so a search that returned
    // the id in place of the slot would fail.
    for (std::size_t i = 0; i < n; ++i) slots[i] = static_cast<std::uint32_t>(3 * i + 1);
    auto m = SegmentManager::build_parallel_with_slots_flat(
        SegmentConfig(dims).with_params(params_m(4, 8)).with_capacity(7), data, slots);
    ASSERT_TRUE(m.ok());
    const SegmentManager& mgr = m.value();
    EXPECT_EQ(mgr.mutable_segment().capacity(), std::max<std::size_t>(n, 100000));
    EXPECT_EQ(mgr.mutable_segment().slots(), slots);
    EXPECT_TRUE(mgr.frozen_segments().empty());
    EXPECT_EQ(mgr.next_segment_id(), 0u);
    EXPECT_EQ(mgr.generation(), 0u);
    EXPECT_EQ(mgr.merge_policy().max_segments, MergePolicy{}.max_segments);
    // With two dimensions, row 17 starts at float 34. Searching for that row itself must return
    // its slot, 3 * 17 + 1 = 52.
    auto found = mgr.search(std::span<const float>(data.data() + 2 * 17, dims), 1, 16);
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(found.value()[0].slot, 3u * 17 + 1);
  }
}

TEST(ParallelBuildTest, SmallBuildsAreReproducible) {
  const std::size_t dims = 8;
  const std::vector<float> data = random_vectors(512, dims, 11);
  auto a = build(dims, params_m(4, 16), Metric::L2, false, rows_of(data, dims));
  auto b = build(dims, params_m(4, 16), Metric::L2, false, rows_of(data, dims));
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  ASSERT_EQ(a.value().len(), 512u);
  EXPECT_EQ(a.value().entry_point(), b.value().entry_point());
  for (NodeId v = 0; v < 512; ++v) {
    // Levels have to match before the lists are compared, because the loop below uses the level
    // from a to read lists from b.
    ASSERT_EQ(a.value().node_level(v), b.value().node_level(v));
    EXPECT_EQ(a.value().get_neighbors_level0(v), b.value().get_neighbors_level0(v)) << v;
    for (std::uint8_t l = 1; l <= a.value().node_level(v); ++l)
      EXPECT_EQ(a.value().get_neighbors(v, l), b.value().get_neighbors(v, l));
  }
  expect_well_formed(a.value());
}

TEST(ParallelBuildTest, LevelsEntryPointAndGeneratorFollowTheSequentialDraw) {
  const std::size_t dims = 4, n = 3000;
  const HNSWParams p = params_m(4, 16);
  auto built = build(dims, p, Metric::L2, false, rows_of(random_vectors(n, dims, 12), dims));
  ASSERT_TRUE(built.ok());
  const HNSWIndex& index = built.value();
  expect_well_formed(index);
  // Replays the level draw by hand: one generator step per node, in id order, with the state
  // advanced before the level is taken from it. A parallel build must give the same levels however
  // its threads run, and leave the generator where n single inserts would.
  std::uint64_t state = p.seed;
  std::uint8_t top = 0;
  for (NodeId v = 0; v < n; ++v) {
    state = advance_level_state(state);
    ASSERT_EQ(index.node_level(v), level_from_state(state, p.ml, p.max_level)) << v;
    top = std::max(top, index.node_level(v));
  }
  EXPECT_EQ(index.rng_state(), state);
  ASSERT_TRUE(index.entry_point().has_value());
  // Only the level of the entry point is fixed. Several nodes can share the top level, and any of
  // them is accepted.
  EXPECT_EQ(index.node_level(*index.entry_point()), top);
  // A following single insert draws the next level of the same sequence.
  HNSWIndex grown = std::move(built).value();
  // The index has been moved into grown, so the reference named index must not be used from here
  // on; the checks need only grown and the replayed state.
  const std::vector<float> extra{0.1f, 0.2f, 0.3f, 0.4f};
  auto node = grown.insert(extra);
  ASSERT_TRUE(node.ok());
  EXPECT_EQ(grown.node_level(node.value()), level_from_state(advance_level_state(state), p.ml, p.max_level));
}

TEST(ParallelBuildTest, ListsStayWithinLimitsAfterParallelInsertAndPrune) {
  // Small M and many clustered vectors make reverse links overflow often;
  // M 48 on 64-d points (nearly equidistant, so the heuristic keeps most
  // candidates) makes level-0 lists longer than 64 ids.
  for (const std::uint64_t m : {2u, 5u, 48u}) {
    const std::size_t dims = m == 48 ? 64 : 3, n = 4000;
    auto built = build(dims, params_m(m, 2 * m), Metric::L2, false, rows_of(random_vectors(n, dims, 13), dims));
    ASSERT_TRUE(built.ok());
    expect_well_formed(built.value());
    if (m == 48) {
      // Lists longer than 64 ids (the level-0 limit is 96) are built and
      // kept whole.
      std::size_t longest = 0;
      // One list above 64 ids is enough to show that longer lists are kept. The upper bound, 2 *
      // 48 = 96, was already checked by expect_well_formed.
      for (NodeId v = 0; v < n; ++v) longest = std::max(longest, built.value().get_neighbors_level0(v).size());
      EXPECT_GT(longest, 64u);
    }
  }
}

// Returns the share of the true ten nearest rows that the search finds, over all queries. The
// truth comes from measuring every row, so data must hold at least ten rows, and node ids must
// equal row numbers for the comparison to mean anything. With 200 queries there are 2000 possible
// hits, so 1900 hits give 0.95.
double recall_at_10(const HNSWIndex& index, const std::vector<float>& data, const std::vector<float>& queries,
                    std::size_t dims, Metric metric, std::uint64_t ef) {
  const std::size_t n = data.size() / dims, nq = queries.size() / dims;
  std::size_t hits = 0;
  for (std::size_t qi = 0; qi < nq; ++qi) {
    const std::span<const float> q(queries.data() + qi * dims, dims);
    std::vector<std::pair<float, std::uint32_t>> exact;
    for (std::size_t i = 0; i < n; ++i)
      exact.push_back({metric.distance_for_comparison(q, std::span<const float>(data.data() + i * dims, dims)),
                       static_cast<std::uint32_t>(i)});
    // Pairs sort by distance and then by id, so rows at equal distance are picked by lower id. A
    // search that returns another row of the same distance counts as a miss.
    std::partial_sort(exact.begin(), exact.begin() + 10, exact.end());
    std::set<std::uint32_t> truth;
    for (std::size_t i = 0; i < 10; ++i) truth.insert(exact[i].second);
    auto found = index.search(q, 10, ef);
    EXPECT_TRUE(found.ok());
    for (const auto& r : found.value()) hits += truth.count(r.id);
  }
  return static_cast<double>(hits) / static_cast<double>(10 * nq);
}

// Every node a build links is named by some level-0 list (a node no list
// names is reached by no search), also where the lists are small and every
// neighbour's re-selection prefers older members: whole builds, and each
// batch linked into a growing graph, in 32 dimensions.
TEST(ParallelBuildTest, EveryLinkedNodeIsNamedByALevel0List) {
  const std::size_t dims = 32, n = 4000, batch = 1000;
  const std::vector<float> data = random_vectors(n, dims, 21);
  // Nodes from `first` on that no level-0 list names.
  auto unnamed = [](const HNSWIndex& index, std::size_t first) {
    std::vector<bool> named(index.len(), false);
    for (NodeId v = 0; v < index.len(); ++v)
      for (const NodeId x : index.get_neighbors_level0(v)) named[x] = true;
    std::size_t count = 0;
    // Links from all nodes count as names, but only nodes from first on are tallied. After a batch
    // this asks about the nodes just linked, not about older ones that may have lost a link to
    // them.
    for (std::size_t v = first; v < index.len(); ++v) count += named[v] ? 0 : 1;
    return count;
  };
  for (const std::uint64_t m : {6u, 8u}) {
    auto bulk = build(dims, params_m(m, 16), Metric::L2, false, rows_of(data, dims));
    ASSERT_TRUE(bulk.ok());
    EXPECT_EQ(unnamed(bulk.value(), 0), 0u) << "M " << m << ", whole build";
    auto batched = HNSWIndex::create(dims, params_m(m, 16), Metric::L2, false);
    ASSERT_TRUE(batched.ok());
    // The first of the four batches goes into an empty graph and the others into one that already
    // holds nodes, so both ways of starting are covered. The row count must be a multiple of the
    // batch size.
    for (std::size_t i = 0; i < n; i += batch) {
      ASSERT_TRUE(insert_batch_parallel(batched.value(), std::span<const float>(data).subspan(i * dims, batch * dims)).ok());
      EXPECT_EQ(unnamed(batched.value(), i), 0u) << "M " << m << ", batch from " << i;
    }
  }
}

// One graph three ways: built whole in parallel, by single inserts, and by
// batches linked concurrently into the graph as it grows. All three run the
// same insertion, so their recall curves agree within the noise of 200
// queries.
TEST(ParallelBuildTest, BulkBatchedAndIncrementalBuildsReachTheSameRecallCurve) {
  const std::size_t dims = 16, n = 3000, batch = 600;
  const std::vector<float> data = random_vectors(n, dims, 14);
  const std::vector<float> queries = random_vectors(200, dims, 15);
  for (const Metric metric : {Metric::L2, Metric::Cosine, Metric::InnerProduct}) {
    const HNSWParams p = params_m(8, 64);
    auto bulk = build(dims, p, metric, false, rows_of(data, dims));
    ASSERT_TRUE(bulk.ok());
    auto sequential = HNSWIndex::create(dims, p, metric, false);
    auto batched = HNSWIndex::create(dims, p, metric, false);
    ASSERT_TRUE(sequential.ok() && batched.ok());
    for (std::size_t i = 0; i < n; ++i)
      ASSERT_TRUE(sequential.value().insert(std::span<const float>(data.data() + i * dims, dims)).ok());
    for (std::size_t i = 0; i < n; i += batch)
      ASSERT_TRUE(insert_batch_parallel(batched.value(), std::span<const float>(data).subspan(i * dims, batch * dims)).ok());
    expect_well_formed(batched.value());
    for (const std::uint64_t ef : {10u, 16u, 32u, 64u}) {
      const double rs = recall_at_10(sequential.value(), data, queries, dims, metric, ef);
      const double rb = recall_at_10(bulk.value(), data, queries, dims, metric, ef);
      const double rc = recall_at_10(batched.value(), data, queries, dims, metric, ef);
      // Ten results for 200 queries make 2000 possible hits, so 0.03 allows a difference of 60
      // hits in either direction.
      EXPECT_NEAR(rb, rs, 0.03) << metric.name() << " ef " << ef << ": bulk " << rb << ", single inserts " << rs;
      EXPECT_NEAR(rc, rs, 0.03) << metric.name() << " ef " << ef << ": batches " << rc << ", single inserts " << rs;
      // Keeps the three recalls in the test report even when the checks pass, in the order bulk,
      // batches, single inserts.
      RecordProperty(std::string(metric.name()) + "_ef" + std::to_string(ef),
                     std::to_string(rb) + " / " + std::to_string(rc) + " / " + std::to_string(rs));
    }
  }
}

// A batch into a graph that holds nodes: the nodes single inserts would
// create (ids, slot words, levels from the same generator), every list
// within its limit, and a refused batch leaves the graph as it was.
TEST(ParallelBuildTest, BatchIntoAGraphContinuesItAndARefusedBatchChangesNothing) {
  const std::size_t dims = 6, held = 700, added = 2300;
  const HNSWParams p = params_m(4, 16);
  const std::vector<float> data = random_vectors(held + added, dims, 18);
  auto made = HNSWIndex::create(dims, p, Metric::L2, false);
  ASSERT_TRUE(made.ok());
  HNSWIndex& index = made.value();
  for (std::size_t i = 0; i < held; ++i) ASSERT_TRUE(index.insert(std::span<const float>(data).subspan(i * dims, dims)).ok());

  std::vector<float> refused(data.begin() + held * dims, data.end());
  // Only the very last value is bad, so every earlier row passes its check. Had any row been
  // linked before the whole batch was checked, the length or generator state compared below would
  // have changed.
  refused.back() = NAN;
  const std::uint64_t state = index.rng_state();
  const auto ep = index.entry_point();
  auto bad = insert_batch_parallel(index, refused);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), HNSWError::Kind::InvalidVector);
  // Eight floats are one row of six and two left over; a batch that is not a whole number of rows
  // is refused as a dimension mismatch.
  auto short_row = insert_batch_parallel(index, std::span<const float>(data).subspan(0, dims + 2));
  ASSERT_FALSE(short_row.ok());
  EXPECT_EQ(short_row.error().kind(), HNSWError::Kind::DimensionMismatch);
  EXPECT_EQ(index.len(), held);
  EXPECT_EQ(index.rng_state(), state);
  EXPECT_EQ(index.entry_point(), ep);

  ASSERT_TRUE(insert_batch_parallel(index, std::span<const float>(data).subspan(held * dims)).ok());
  ASSERT_EQ(index.len(), held + added);
  expect_well_formed(index);
  // Starts from the state saved before the refused batches, not from the seed, which also proves
  // that those batches used up no draws.
  std::uint64_t expected = state;
  for (NodeId v = held; v < held + added; ++v) {
    expected = advance_level_state(expected);
    ASSERT_EQ(index.node_level(v), level_from_state(expected, p.ml, p.max_level)) << v;
  }
  EXPECT_EQ(index.rng_state(), expected);
  // Old and new nodes are found by their own vectors.
  std::size_t found = 0;
  for (NodeId v = 0; v < held + added; ++v) {
    auto hit = index.search(std::span<const float>(data).subspan(v * dims, dims), 1, 32);
    ASSERT_TRUE(hit.ok());
    found += !hit.value().empty() && hit.value()[0].id == v;
  }
  // Graph search is approximate, so up to five of the 3000 nodes may miss their own vector.
  EXPECT_GE(found, held + added - 5);
}

// Batches far smaller than the graph copy in only the lists of the nodes
// they link into: those keep their other links, every node stays found by
// its own vector, and recall matches single inserts of the same rows.
TEST(ParallelBuildTest, SmallBatchesIntoALargeGraphLinkLikeSingleInserts) {
  const std::size_t dims = 8, held = 4000, batch = 40, batches = 5, added = batch * batches;
  const HNSWParams p = params_m(8, 64);
  const std::vector<float> data = random_vectors(held + added, dims, 21);
  const std::vector<float> queries = random_vectors(200, dims, 22);
  auto made = HNSWIndex::create(dims, p, Metric::L2, false);
  ASSERT_TRUE(made.ok());
  for (std::size_t i = 0; i < held; ++i)
    ASSERT_TRUE(made.value().insert(std::span<const float>(data).subspan(i * dims, dims)).ok());
  // Cloned before any batch is linked, so both indexes grow from the same graph and differ only in
  // how the last 200 rows are added.
  HNSWIndex single = made.value().clone();
  HNSWIndex& batched = made.value();
  for (std::size_t b = 0; b < batches; ++b)
    ASSERT_TRUE(insert_batch_parallel(batched, std::span<const float>(data).subspan((held + b * batch) * dims, batch * dims)).ok());
  // Adds the same rows in the same order as the batches, so node ids equal row numbers in both
  // indexes, as recall_at_10 needs.
  for (std::size_t i = held; i < held + added; ++i)
    ASSERT_TRUE(single.insert(std::span<const float>(data).subspan(i * dims, dims)).ok());
  ASSERT_EQ(batched.len(), held + added);
  expect_well_formed(batched);
  std::size_t found = 0;
  for (NodeId v = 0; v < held + added; ++v) {
    auto hit = batched.search(std::span<const float>(data).subspan(v * dims, dims), 1, 32);
    ASSERT_TRUE(hit.ok());
    found += !hit.value().empty() && hit.value()[0].id == v;
  }
  EXPECT_GE(found, held + added - 5);
  for (const std::uint64_t ef : {16u, 32u}) {
    const double rb = recall_at_10(batched, data, queries, dims, Metric::L2, ef);
    const double rs = recall_at_10(single, data, queries, dims, Metric::L2, ef);
    EXPECT_NEAR(rb, rs, 0.02) << "ef " << ef << ": batches " << rb << ", single inserts " << rs;
  }
}

TEST(ParallelBuildTest, QuantizedBuildStoresCodesAndSearches) {
  const std::size_t dims = 8, n = 1500;
  const std::vector<float> data = random_vectors(n, dims, 16);
  auto built = build(dims, params_m(8, 32), Metric::L2, true, rows_of(data, dims));
  ASSERT_TRUE(built.ok());
  EXPECT_TRUE(built.value().storage().is_sq8());
  // The build trains the quantizer itself from the vectors it is given; no separate call comes
  // before it.
  EXPECT_TRUE(built.value().storage().sq8_trained());
  expect_well_formed(built.value());
  const std::vector<float> queries = random_vectors(50, dims, 17);
  // The truth is measured on the original floats while the index stores one-byte codes, so some
  // loss is expected. The limit is set well below 1: more than 350 of the 500 possible hits.
  EXPECT_GT(recall_at_10(built.value(), data, queries, dims, Metric::L2, 64), 0.7);
}

}  // namespace
}  // namespace kelvara::vector::hnsw
