#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <thread>
#include <vector>

#include "vector/hnsw/acorn.h"
#include "vector/hnsw/filtered_search.h"
#include "vector/hnsw/index.h"
#include "vector/hnsw/test_util.h"

namespace kelvara::vector::hnsw {
namespace {

using testing::abort_text;
using testing::ids;
using testing::random_vectors;
using testing::wired;

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr std::uint64_t WORD_MAX = std::numeric_limits<std::uint64_t>::max();

HNSWParams params(std::uint64_t m = 16, std::uint64_t ef_construction = 100) {
  return HNSWParams{m, ef_construction, DEFAULT_ML, 42, 8};
}

// An index of the n row-major vectors of `data`, inserted one by one (node i
// holds row i and slot word i).
HNSWIndex build_index(const std::vector<float>& data, std::size_t d, Metric metric = Metric::L2, bool sq8 = false,
                      const HNSWParams& p = params()) {
  auto created = HNSWIndex::create(d, p, metric, sq8);
  EXPECT_TRUE(created.ok());
  HNSWIndex index = std::move(created).value();
  for (std::size_t i = 0; i < data.size() / d; ++i) EXPECT_TRUE(index.insert({data.data() + i * d, d}).ok());
  return index;
}

// Points (i, 0) for i in [0, n): the distance order from a query is obvious.
std::vector<float> line_points(std::size_t n) {
  std::vector<float> out;
  for (std::size_t i = 0; i < n; ++i) out.insert(out.end(), {static_cast<float>(i), 0.0f});
  return out;
}

// An acorn::NeighborStorage that hands out owned copies of its lists.
struct OwnedLists {
  std::vector<std::vector<NodeId>> lists;
  std::vector<NodeId> neighbors_at_level_cow(NodeId node, std::uint8_t level) const {
    if (level != 0 || node >= lists.size()) return {};
    return lists[node];
  }
};
static_assert(acorn::NeighborStorage<OwnedLists>);

std::vector<std::uint32_t> ids(const std::vector<SearchResult>& results) {
  std::vector<std::uint32_t> out;
  for (const SearchResult& r : results) out.push_back(r.id);
  return out;
}

// ---------------------------------------------------------------- strategy

TEST(FilterStrategyTest, ChoiceAndWidening) {
  struct StrategyCase {
    std::size_t n;
    float estimate;
    FilterStrategy expected;
  };
  // k 5, ef 20: ACORN-1 costs as much as a plain search at beam 200, which
  // post-filtering reaches at a share of 0.05 (a beam of twice k / share).
  for (const StrategyCase c : {StrategyCase{1000, 0.0f, FilterStrategy::PostFilter},
                               StrategyCase{1000, 0.6f, FilterStrategy::PostFilter},
                               StrategyCase{1001, 0.0f, FilterStrategy::Acorn},
                               StrategyCase{1001, 0.04f, FilterStrategy::Acorn},
                               StrategyCase{1001, 0.06f, FilterStrategy::PostFilter},
                               StrategyCase{1001, std::numeric_limits<float>::quiet_NaN(), FilterStrategy::Acorn},
                               StrategyCase{5000000, 1.0f, FilterStrategy::PostFilter}})
    EXPECT_EQ(choose_filter_strategy(c.n, 5, 20, c.estimate), c.expected) << c.n << " " << c.estimate;

  // The beam is raised by the inverse share (floored at 0.01), bounded by
  // twice k / share and capped at the node count; the whole beam is asked
  // for.
  struct WidenCase {
    std::size_t n;
    std::uint64_t k, ef;
    float share;
    SearchPass expected;
  };
  for (const WidenCase c : {WidenCase{300, 5, 20, 1.0f, {20, 20}}, WidenCase{100000, 5, 20, 0.5f, {20, 20}},
                            WidenCase{100000, 10, 10, 0.7f, {15, 15}}, WidenCase{100000, 10, 100, 0.1f, {200, 200}},
                            WidenCase{100000, 5, 20, 0.0f, {1000, 1000}},
                            WidenCase{100000, 5, 20, 0.001f, {1000, 1000}}, WidenCase{30, 5, 20, 0.5f, {20, 20}},
                            WidenCase{30, 5, 20, 0.1f, {30, 30}},
                            WidenCase{3, 5, 5, 1.0f, {3, 3}}, WidenCase{100000, 50, 50, 1.0f, {50, 50}},
                            WidenCase{100, WORD_MAX, WORD_MAX, 0.5f, {100, 100}}})
    EXPECT_EQ(first_post_filter_pass(c.n, c.k, c.ef, c.share), c.expected) << c.n << " " << c.k << " " << c.share;
}

TEST(FilterStrategyTest, SampledEstimatePicksThePath) {
  const std::size_t d = 2;
  // 1001 nodes sample node 10*i for i < 100; 1000 nodes sample the same ids.
  const HNSWIndex big = build_index(line_points(1001), d);
  const HNSWIndex small = build_index(line_points(1000), d);
  const std::vector<float> q = {500.0f, 0.0f};
  // Passes the first `sampled` multiples of 10 and nothing else.
  auto first_multiples = [](std::uint32_t sampled) {
    return [sampled](std::uint32_t slot) { return slot % 10 == 0 && slot / 10 < sampled; };
  };

  struct Case {
    const HNSWIndex* index;
    std::uint32_t sampled;
    FilterStrategy expected;
  };
  for (const Case c : {Case{&big, 4, FilterStrategy::Acorn}, Case{&big, 6, FilterStrategy::PostFilter},
                       Case{&big, 0, FilterStrategy::Acorn}, Case{&small, 0, FilterStrategy::PostFilter}}) {
    const auto pred = first_multiples(c.sampled);
    EXPECT_FLOAT_EQ(c.index->estimate_selectivity(pred), static_cast<float>(c.sampled) / 100.0f);
    FilteredSearchStats stats;
    auto r = c.index->search_with_filter(q, 5, 20, pred, &stats);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(stats.strategy, c.expected) << c.index->len() << " " << c.sampled;
    const std::size_t passing = c.sampled;
    ASSERT_EQ(r->size(), std::min<std::size_t>(5, passing));
    for (const SearchResult& res : *r) EXPECT_TRUE(pred(res.id));
    if (c.sampled > 0) {  // passing: 0, 10, ..., 10 * (sampled - 1); nearest to 500 first
      const std::uint32_t top = 10 * (c.sampled - 1);
      std::vector<std::uint32_t> want;
      for (std::uint32_t i = 0; i < std::min<std::uint32_t>(5, c.sampled); ++i) want.push_back(top - 10 * i);
      EXPECT_EQ(ids(*r), want);
      EXPECT_FLOAT_EQ(r->front().distance, 500.0f - static_cast<float>(top));
    }
    if (c.sampled == 0) {
      // Nothing passes: the small graph ends with an exhaustive pass, the big
      // one with the ACORN-1 fallback.
      ASSERT_FALSE(stats.plain_passes.empty());
      EXPECT_EQ(stats.plain_passes.back(), (SearchPass{c.index->len(), c.index->len()}));
      EXPECT_EQ(stats.acorn_fallback, c.expected == FilterStrategy::Acorn);
    }
  }
}

TEST(FilterStrategyTest, AcornEntryPointsAwayFromTheQuery) {
  // A line of 2000 points, the query at its start.
  const HNSWIndex index = build_index(line_points(2000), 2);
  const std::vector<float> q = {0.0f, 0.0f};

  // Node 3 and the top 4 % pass. The plain descent lands near 0 and finds
  // node 3 within two hops; the sampled passing nodes nearest to the query
  // (from 1920 up) start the level-0 search beside it, so the top's first
  // nodes are found without the exhaustive pass.
  auto split = [](std::uint32_t slot) { return slot == 3 || slot >= 1920; };
  FilteredSearchStats stats;
  auto r = index.search_with_filter(q, 5, 20, split, &stats);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(stats.strategy, FilterStrategy::Acorn);
  EXPECT_EQ(stats.sample_entries, ACORN_SAMPLE_ENTRIES);
  EXPECT_FALSE(stats.anti_correlated);
  EXPECT_FALSE(stats.acorn_fallback);
  EXPECT_EQ(ids(*r), (std::vector<std::uint32_t>{3, 1920, 1921, 1922, 1923}));

  // Only the top 2.5 % pass: nothing within two hops of the descent's node
  // does, although the estimate promises plenty. The passing records lie
  // away from the query, and the exhaustive pass answers.
  auto top = [](std::uint32_t slot) { return slot >= 1950; };
  r = index.search_with_filter(q, 5, 20, top, &stats);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(stats.strategy, FilterStrategy::Acorn);
  EXPECT_TRUE(stats.anti_correlated);
  EXPECT_EQ(stats.plain_passes, (std::vector<SearchPass>{{2000, 2000}}));
  EXPECT_EQ(ids(*r), (std::vector<std::uint32_t>{1950, 1951, 1952, 1953, 1954}));
  EXPECT_FLOAT_EQ(r->front().distance, 1950.0f);
}

TEST(FilterStrategyTest, AcornPoolIsSizedFromEf) {
  // A path 0 - 1 - ... - 8191 (node i at position i) cut between 60 and 61,
  // entered at node 0; the query at 100. Two islands pass: odd nodes 45 to
  // 59, the nearest the query that the entry reaches, and odd nodes 95 to
  // 105 beyond the cut. One failing node bridges the members of an island;
  // the entry sample (every other node) holds no passing node.
  const std::size_t n = 8192;
  std::vector<float> xs(n);
  std::vector<std::vector<NodeId>> lists(n);
  for (std::size_t i = 0; i < n; ++i) {
    xs[i] = static_cast<float>(i);
    if (i > 0 && i != 61) lists[i].push_back(static_cast<NodeId>(i - 1));
    if (i + 1 < n && i != 60) lists[i].push_back(static_cast<NodeId>(i + 1));
  }
  const HNSWIndex index = wired(xs, lists);
  auto islands = [](std::uint32_t slot) {
    return slot % 2 == 1 && ((slot >= 45 && slot <= 59) || (slot >= 95 && slot <= 105));
  };
  const std::vector<float> q = {100.0f};

  // ef = k: the reachable island fills the pool, and its five are returned.
  FilteredSearchStats stats;
  auto r = index.search_with_filter(q, 5, 5, islands, &stats);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(stats.strategy, FilterStrategy::Acorn);
  EXPECT_FALSE(stats.acorn_fallback);
  EXPECT_EQ(ids(*r), (std::vector<std::uint32_t>{59, 57, 55, 53, 51}));

  // A larger pool is not filled: what the search reached is not all there
  // is, and the exhaustive pass answers exactly.
  r = index.search_with_filter(q, 5, 50, islands, &stats);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(stats.acorn_fallback);
  EXPECT_EQ(stats.plain_passes, (std::vector<SearchPass>{{n, n}}));
  EXPECT_EQ(ids(*r), (std::vector<std::uint32_t>{99, 101, 97, 103, 95}));
}

// ACORN-1 starts where level 0's plain search arrives. Two paths leave the
// entry node 0: nodes 1 to 4096 at positions 1 to 4096, and nodes 4097 to
// 8191 at -0.5, -1.5, ...; the query lies at 3000. Odd nodes around the
// query pass, and node 4097. From the entry, the only passing node within
// two hops lies on the second path, and ACORN-1 from there never leaves it;
// the plain search walks the first path to the query. (The entry sample
// takes every other node: none passes.)
TEST(FilterStrategyTest, AcornStartsWhereThePlainSearchArrives) {
  const std::size_t n = 8192, first = 4096;
  std::vector<float> xs(n);
  std::vector<std::vector<NodeId>> lists(n);
  auto link = [&](std::size_t a, std::size_t b) {
    lists[a].push_back(static_cast<NodeId>(b));
    lists[b].push_back(static_cast<NodeId>(a));
  };
  for (std::size_t i = 1; i < n; ++i) {
    xs[i] = i <= first ? static_cast<float>(i) : -static_cast<float>(i - first) + 0.5f;
    link(i == 1 || i == first + 1 ? 0 : i - 1, i);
  }
  const HNSWIndex index = wired(xs, lists);
  auto pred = [](std::uint32_t slot) { return slot == first + 1 || (slot % 2 == 1 && slot >= 2900 && slot <= 3100); };
  const std::vector<float> q = {3000.0f};
  FilteredSearchStats stats;
  auto r = index.search_with_filter(q, 3, 20, pred, &stats);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(stats.strategy, FilterStrategy::Acorn);
  EXPECT_FALSE(stats.acorn_fallback);
  EXPECT_EQ(ids(*r), (std::vector<std::uint32_t>{2999, 3001, 2997}));
}

TEST(FilterStrategyTest, PostFilterPassesDoubleUpToTheNodeCount) {
  const std::size_t d = 2;
  const HNSWIndex index = build_index(line_points(300), d);
  // Estimate 1.0 (every node passes): one pass at the caller's ef, costing
  // what the plain search costs.
  FilteredSearchStats stats;
  const std::vector<float> q = {299.0f, 0.0f};
  auto all = index.search_with_filter(q, 5, 20, [](std::uint32_t) { return true; }, &stats);
  ASSERT_TRUE(all.ok());
  EXPECT_FLOAT_EQ(stats.estimate, 1.0f);
  EXPECT_EQ(stats.plain_passes, (std::vector<SearchPass>{{20, 20}}));
  EXPECT_EQ(ids(*all), (std::vector<std::uint32_t>{299, 298, 297, 296, 295}));

  // Only slots below 30 pass (estimate 0.1), all far from the query: the
  // beam is raised to twice k / share, then the passes double until the
  // whole graph is searched.
  auto low = [](std::uint32_t slot) { return slot < 30; };
  auto r = index.search_with_filter(q, 5, 20, low, &stats);
  ASSERT_TRUE(r.ok());
  EXPECT_FLOAT_EQ(stats.estimate, 0.1f);
  EXPECT_EQ(stats.strategy, FilterStrategy::PostFilter);
  EXPECT_EQ(stats.plain_passes, (std::vector<SearchPass>{{100, 100}, {200, 200}, {300, 300}}));
  EXPECT_EQ(ids(*r), (std::vector<std::uint32_t>{29, 28, 27, 26, 25}));
  EXPECT_FLOAT_EQ((*r)[0].distance, 270.0f);  // L2 reports the square root
}

TEST(FilterStrategyTest, ExhaustivePassFindsNodesTheGraphCannotReach) {
  // Node 3 has no links at all: no graph walk from the entry reaches it.
  const HNSWIndex index = wired({0, 1, 2, 0.5f}, {{1, 2}, {0, 2}, {0, 1}, {}}, 4);
  const std::vector<float> q = {0.4f};
  auto plain = index.search(q, 4, 4);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->size(), 3u);
  FilteredSearchStats stats;
  auto r = index.search_with_filter(q, 1, 1, [](std::uint32_t slot) { return slot == 3; }, &stats);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(stats.plain_passes, (std::vector<SearchPass>{{4, 4}}));
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(r->front().id, 3u);
  EXPECT_NEAR(r->front().distance, 0.1f, 1e-6f);
}

TEST(FilterStrategyTest, ArgumentErrorsAndEmptyGraphs) {
  auto created = HNSWIndex::create(4, params(), Metric::L2, false);
  ASSERT_TRUE(created.ok());
  HNSWIndex index = std::move(created).value();
  const std::vector<float> q = {1, 2, 3, 4};
  auto pass_all = [](std::uint32_t) { return true; };
  auto empty = index.search_with_filter(q, 3, 10, pass_all);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  ASSERT_TRUE(index.insert(q).ok());
  EXPECT_EQ(index.search_with_filter(q, 0, 10, pass_all).error().message(),
            "Invalid search parameters: k=0, ef=10. Requirements: k > 0, ef >= k");
  EXPECT_EQ(index.search_with_filter(q, 10, 5, pass_all).error().message(),
            "Invalid search parameters: k=10, ef=5. Requirements: k > 0, ef >= k");
  EXPECT_EQ(index.search_with_filter(std::vector<float>{1, 2}, 1, 1, pass_all).error().message(),
            "Dimension mismatch: expected 4, got 2");
  EXPECT_EQ(index.search_with_filter(std::vector<float>{1, NaN, 3, 4}, 1, 1, pass_all).error().message(),
            "Vector contains invalid values (NaN or Infinity)");
}

// ---------------------------------------------------------------- ACORN-1

TEST(AcornCollectTest, CollectionRules) {
  auto pass = [](std::set<NodeId> passing) { return [passing](NodeId n) { return passing.count(n) > 0; }; };
  VisitedList visited;
  visited.set_limit(100);
  std::vector<NodeId> out = {77};  // replaced, not appended to

  // A level-0 list of 2M passing neighbours, none visited: the first M.
  const OwnedLists wide{{{1, 2, 3, 4, 5, 6, 7, 8}}};
  acorn::collect_matching_neighbors(wide, 0, 0, visited, pass({1, 2, 3, 4, 5, 6, 7, 8}), 4, out);
  EXPECT_EQ(out, (std::vector<NodeId>{1, 2, 3, 4}));
  // Visited neighbours are skipped, not counted.
  visited.insert(2);
  acorn::collect_matching_neighbors(wide, 0, 0, visited, pass({1, 2, 3, 4, 5, 6, 7, 8}), 4, out);
  EXPECT_EQ(out, (std::vector<NodeId>{1, 3, 4, 5}));
  visited.clear();

  // 0 -> 1 (fails) -> 3 (passes), 0 -> 2 (fails) -> 3, 4; 3 -> 5 (fails) -> 6:
  // two hops through failing nodes at most; repeats are collected (and
  // counted) each time; nodes beyond two failing hops never.
  const OwnedLists chain{{{1, 2}, {3}, {3, 4}, {5}, {}, {6}, {}}};
  const auto pred = pass({3, 4, 6});
  acorn::collect_matching_neighbors(chain, 0, 0, visited, pred, 16, out);
  EXPECT_EQ(out, (std::vector<NodeId>{3, 3, 4}));
  acorn::collect_matching_neighbors(chain, 0, 0, visited, pred, 2, out);
  EXPECT_EQ(out, (std::vector<NodeId>{3, 3}));
  visited.insert(3);
  acorn::collect_matching_neighbors(chain, 0, 0, visited, pred, 16, out);
  EXPECT_EQ(out, (std::vector<NodeId>{4}));
  // The upper levels of this storage are empty: nothing is collected.
  acorn::collect_matching_neighbors(chain, 0, 1, visited, pred, 16, out);
  EXPECT_TRUE(out.empty());
}

TEST(AcornLayerTest, StartingSetAndBridging) {
  const std::uint64_t m = 8;
  // Node 0 at x 0 links 1..5; 6 is linked only through 7 and 8, both failing.
  const HNSWIndex index = wired({0, 1, 2, 3, 4, 5, 9, 8, 7}, {{1, 2, 3, 4, 5, 7}, {}, {}, {}, {}, {}, {}, {8}, {6}},
                                m);
  const std::vector<float> q = {0.0f};
  auto all = [](NodeId) { return true; };
  auto not0 = [](NodeId n) { return n != 0 && n != 7 && n != 8; };
  const std::vector<NodeId> five = {1, 2, 3, 4, 5};

  // ef 1 with five entry nodes: all five are kept, sorted.
  auto r = index.search_layer_with_filter(q, five, 1, 0, all);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(ids(*r), five);

  // A failing entry node is replaced by its matching neighbours, each once,
  // even when listed twice; its distance is never computed.
  const std::vector<NodeId> entries = {0, 0, 3};
  r = index.search_layer_with_filter(q, entries, 1, 0, not0);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(ids(*r), five);

  // From node 0 (passing): 6 lies behind two failing nodes and is not found.
  auto not78 = [](NodeId n) { return n != 7 && n != 8; };
  const std::vector<NodeId> start = {0};
  r = index.search_layer_with_filter(q, start, 10, 0, not78);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(ids(*r), (std::vector<NodeId>{0, 1, 2, 3, 4, 5}));
  // With 8 passing, 6 becomes reachable (0 -> 7 fails -> 8 -> 6).
  auto not7 = [](NodeId n) { return n != 7; };
  r = index.search_layer_with_filter(q, start, 10, 0, not7);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(ids(*r), (std::vector<NodeId>{0, 1, 2, 3, 4, 5, 8, 6}));

  // Nothing passes: empty, no error.
  r = index.search_layer_with_filter(q, start, 10, 0, [](NodeId) { return false; });
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());

  // An entry id beyond the graph is a broken invariant.
  const std::vector<NodeId> bad = {42};
  EXPECT_EQ(abort_text([&] { (void)index.search_layer_with_filter(q, bad, 1, 0, all); }),
            "Node ID 42 out of bounds (len=9)");
}

TEST(AcornLayerTest, PassAllMatchesThePlainLayerSearch) {
  const std::size_t d = 8;
  const std::vector<float> data = random_vectors(150, d, 7);
  // With m 200 no list (at most 149 ids) reaches m, so no collection is cut
  // and ACORN-1 with a pass-all predicate must walk exactly as the plain
  // layer search does.
  const HNSWIndex index = build_index(data, d, Metric::L2, false, params(200, 200));
  const std::vector<float> queries = random_vectors(20, d, 8);
  auto all = [](NodeId) { return true; };
  for (std::size_t qi = 0; qi < 20; ++qi) {
    const std::span<const float> q(queries.data() + qi * d, d);
    const std::vector<NodeId> entry = {*index.entry_point()};
    auto plain = index.search_layer(q, entry, 20, 0);
    auto filtered = index.search_layer_with_filter(q, entry, 20, 0, all);
    ASSERT_TRUE(plain.ok() && filtered.ok());
    EXPECT_EQ(ids(*plain), ids(*filtered));
  }
}

// ------------------------------------------------------ filtered results

struct Exact {
  std::vector<std::uint32_t> top;  // exact top-k among passing slots
  std::size_t passing = 0;
};

template <typename P>
Exact exact_filtered(Metric metric, const std::vector<float>& data, std::size_t d, std::span<const float> q,
                     std::size_t k, const P& pred) {
  std::vector<Candidate> all;
  for (std::size_t i = 0; i < data.size() / d; ++i)
    if (pred(static_cast<std::uint32_t>(i)))
      all.push_back({metric.distance_for_comparison(q, {data.data() + i * d, d}), static_cast<NodeId>(i)});
  Exact out;
  out.passing = all.size();
  const std::size_t take = std::min(k, all.size());
  std::partial_sort(all.begin(), all.begin() + take, all.end(), CandidateLess{});
  for (std::size_t i = 0; i < take; ++i) out.top.push_back(all[i].node_id);
  return out;
}

TEST(FilteredSearchTest, ResultsPassAndReachRecallForEveryMetric) {
  const std::size_t n = 2000, d = 16, k = 10, nq = 30;
  const std::vector<float> data = random_vectors(n, d, 1234);
  const std::vector<float> queries = random_vectors(nq, d, 99);
  // Seeded pseudo-random field per slot, uncorrelated with the vectors.
  std::vector<std::uint32_t> field(n);
  for (std::size_t i = 0; i < n; ++i) field[i] = static_cast<std::uint32_t>((i * 2654435761u) >> 7) % 1000;

  struct Case {
    Metric metric;
    bool sq8;
  };
  for (const Case c : {Case{Metric::L2, false}, Case{Metric::Cosine, false}, Case{Metric::InnerProduct, false},
                       Case{Metric::L2, true}}) {
    const HNSWIndex index = build_index(data, d, c.metric, c.sq8);
    // Pass-all first: its recall must match the unfiltered search.
    for (const std::uint32_t below : {1000u, 500u, 100u, 20u, 3u}) {
      const auto pred = [&field, below](std::uint32_t slot) { return field[slot] < below; };
      std::size_t hits = 0, plain_hits = 0, expected_total = 0;
      for (std::size_t qi = 0; qi < nq; ++qi) {
        const std::span<const float> q(queries.data() + qi * d, d);
        const Exact exact = exact_filtered(c.metric, data, d, q, k, pred);
        auto r = index.search_with_filter(q, k, 64, pred);
        ASSERT_TRUE(r.ok()) << r.error().message();
        ASSERT_EQ(r->size(), std::min(k, exact.passing)) << c.metric.name() << " below " << below;
        std::set<std::uint32_t> seen;
        for (std::size_t i = 0; i < r->size(); ++i) {
          EXPECT_TRUE(pred((*r)[i].id));
          EXPECT_TRUE(seen.insert((*r)[i].id).second) << "duplicate " << (*r)[i].id;
          if (i > 0) {
            EXPECT_FALSE(distance_less((*r)[i].distance, (*r)[i - 1].distance));
          }
        }
        const std::set<std::uint32_t> truth(exact.top.begin(), exact.top.end());
        for (const std::uint32_t id : seen) hits += truth.count(id);
        expected_total += exact.top.size();
        if (below == 1000) {
          auto plain = index.search(q, k, 64);
          ASSERT_TRUE(plain.ok());
          for (const SearchResult& p : *plain) plain_hits += truth.count(p.id);
        }
      }
      const double recall = static_cast<double>(hits) / static_cast<double>(expected_total);
      EXPECT_GE(recall, c.sq8 ? 0.8 : 0.9) << c.metric.name() << " sq8=" << c.sq8 << " below=" << below;
      if (below == 1000) {
        EXPECT_GE(hits, plain_hits) << c.metric.name() << " sq8=" << c.sq8;
      }
    }
  }
}

TEST(FilteredSearchTest, PredicateSeesStoredSlotWords) {
  const std::size_t n = 1200, d = 8;
  const std::vector<float> data = random_vectors(n, d, 5);
  HNSWIndex index = build_index(data, d);
  // A frozen segment's graph stores record slots, not node ids.
  for (NodeId i = 0; i < n; ++i) index.storage_mut().set_slot(i, 100000 + 3 * i);
  const std::vector<float> q(data.begin(), data.begin() + d);  // node 0
  for (const std::uint32_t modulus : {1u, 7u, 97u}) {  // both paths
    std::vector<std::uint32_t> asked;
    auto pred = [&](std::uint32_t slot) {
      asked.push_back(slot);
      return (slot - 100000) / 3 % modulus == 0;
    };
    auto r = index.search_with_filter(q, 5, 50, pred);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), 5u);
    EXPECT_EQ(r->front().id, 100000u);  // node 0 itself, at distance 0
    for (const std::uint32_t s : asked) EXPECT_TRUE(s >= 100000 && (s - 100000) % 3 == 0) << s;
    for (const SearchResult& res : *r) EXPECT_EQ((res.id - 100000) / 3 % modulus, 0u);
  }
}

TEST(FilteredSearchTest, NaNDistancesSortLast) {
  // Cosine distances to zero vectors are NaN; they come after every number
  // on both paths, and the result order is a strict weak ordering.
  const std::size_t n = 1500, d = 4;
  std::vector<float> data = random_vectors(n, d, 11);
  for (std::size_t i = 0; i < n; i += 3) std::fill_n(data.begin() + static_cast<std::ptrdiff_t>(i * d), d, 0.0f);
  const HNSWIndex index = build_index(data, d, Metric::Cosine);
  const std::vector<float> q = {0.5f, -0.25f, 1.0f, 0.0f};
  struct Case {
    std::uint32_t modulus;  // slots divisible by it pass
    std::uint64_t k;
    FilterStrategy strategy;
  };
  for (const Case c : {Case{1, 1100, FilterStrategy::PostFilter}, Case{16, 80, FilterStrategy::Acorn}}) {
    auto pred = [&c](std::uint32_t slot) { return slot % c.modulus == 0; };
    FilteredSearchStats stats;
    auto r = index.search_with_filter(q, c.k, c.k, pred, &stats);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(stats.strategy, c.strategy);
    ASSERT_FALSE(r->empty());
    EXPECT_TRUE(std::is_sorted(r->begin(), r->end(), search_result_less));
    EXPECT_TRUE(std::isnan(r->back().distance)) << "modulus " << c.modulus;
    EXPECT_FALSE(std::isnan(r->front().distance)) << "modulus " << c.modulus;
  }
  std::vector<SearchResult> mixed = {{4, NaN}, {2, 1.0f}, {9, NaN}, {1, -0.0f}, {3, 0.0f}, {0, NaN}, {5, 0.5f}};
  std::sort(mixed.begin(), mixed.end(), search_result_less);
  EXPECT_EQ(ids(mixed), (std::vector<std::uint32_t>{1, 3, 5, 2, 0, 4, 9}));
  EXPECT_FALSE(search_result_less({0, NaN}, {0, NaN}));
}

TEST(FilteredSearchTest, ConcurrentSearchesAgree) {
  const std::size_t n = 2000, d = 8;
  const std::vector<float> data = random_vectors(n, d, 21);
  const HNSWIndex index = build_index(data, d);
  const std::vector<float> queries = random_vectors(16, d, 22);
  auto pred = [](std::uint32_t slot) { return slot % 20 == 3; };
  std::vector<std::vector<std::uint32_t>> expected;
  for (std::size_t qi = 0; qi < 16; ++qi)
    expected.push_back(ids(index.search_with_filter({queries.data() + qi * d, d}, 10, 40, pred).value()));
  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round)
        for (std::size_t qi = 0; qi < 16; ++qi) {
          auto r = index.search_with_filter({queries.data() + qi * d, d}, 10, 40, pred);
          if (!r.ok() || ids(r.value()) != expected[qi]) ++mismatches[t];
        }
    });
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(mismatches[t], 0);
}

TEST(FilteredSearchTest, PredicateMayNotSearchTheGraph) {
  const std::size_t n = 1100, d = 4;
  const std::vector<float> data = random_vectors(n, d, 3);
  const HNSWIndex index = build_index(data, d);
  const std::vector<float> q(data.begin(), data.begin() + d);
  auto reentrant = [&](std::uint32_t slot) {
    if (slot % 40 != 0) (void)index.search(q, 1, 1);
    return slot % 40 == 0;
  };
  EXPECT_NE(abort_text([&] { (void)index.search_with_filter(q, 5, 20, reentrant); }), "<no abort>");
}

}  // namespace
}  // namespace kelvara::vector::hnsw
