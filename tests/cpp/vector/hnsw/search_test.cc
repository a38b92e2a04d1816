/*
 * Checks search from three sides: exact results on tiny graphs wired by hand, agreement with a
 * plain descent or an exact scan on random data, and the per-thread buffers and visit marks that
 * searches reuse. Random-data tests insert rows one at a time, so a node's id is its row number
 * and results can be compared with the raw rows. The layer tests call search_layer directly with
 * chosen entry nodes, which fixes the order in which neighbours are reached. Tests that depend on
 * one thread's buffers run in a thread of their own and join it before the captured graph goes out
 * of scope.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <limits>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "vector/hnsw/index.h"
#include "vector/hnsw/query_buffers.h"
#include "vector/hnsw/test_util.h"

namespace kelvara::vector::hnsw {
namespace {

using testing::abort_text;
using testing::ids;
using testing::random_vectors;
using testing::wired;

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

// Only m and ef_construction vary between callers; the other fields stay fixed, so graphs built
// here differ by those two alone.
HNSWParams default_params(std::uint64_t m = 16, std::uint64_t ef_construction = 100) {
  return HNSWParams{m, ef_construction, DEFAULT_ML, 42, 8};
}

// Uses EXPECT rather than ASSERT because a gtest ASSERT returns void and cannot appear in a
// function that returns a value.
HNSWIndex make_index(std::size_t d, Metric metric = Metric::L2, bool sq8 = false,
                     const HNSWParams& p = default_params()) {
  auto index = HNSWIndex::create(d, p, metric, sq8);
  EXPECT_TRUE(index.ok());
  return std::move(index).value();
}

TEST(SearchTest, ValidationOrderAndMessages) {
  HNSWIndex index = make_index(4);
  const std::vector<float> good = {1, 2, 3, 4};
  const std::vector<float> short_q = {1, 2, 3};
  const std::vector<float> nan_q = {1, NaN, 3, 4};
  const std::vector<float> inf_q = {1, 2, -INF, 4};
  // On an empty graph argument errors still come first.
  EXPECT_EQ(index.search(nan_q, 1, 1).error().message(), "Vector contains invalid values (NaN or Infinity)");
  // A valid query on an empty graph succeeds with no results, even though k is 3: emptiness is not
  // an error.
  auto empty = index.search(good, 3, 10);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  // With one node stored, the cases below can no longer end in the empty-graph result.
  ASSERT_TRUE(index.insert(good).ok());

  struct Case {
    std::vector<float> q;
    std::uint64_t k, ef;
    const char* message;
  };
  // Some queries break two rules at once to pin which message wins: short_q with ef 5 below k 10
  // reports the parameters, not the length. The length is reported only once k and ef are valid.
  const Case cases[] = {
      {short_q, 0, 10, "Invalid search parameters: k=0, ef=10. Requirements: k > 0, ef >= k"},  // k 0 wins
      {good, 10, 5, "Invalid search parameters: k=10, ef=5. Requirements: k > 0, ef >= k"},
      {short_q, 10, 5, "Invalid search parameters: k=10, ef=5. Requirements: k > 0, ef >= k"},
      {short_q, 1, 1, "Dimension mismatch: expected 4, got 3"},
      {nan_q, 1, 1, "Vector contains invalid values (NaN or Infinity)"},
      {inf_q, 1, 1, "Vector contains invalid values (NaN or Infinity)"},
  };
  for (const Case& c : cases) {
    auto r = index.search(c.q, c.k, c.ef);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
  // Both outcomes are success values: Continue lets the search run, Empty tells the caller to
  // return no results.
  EXPECT_EQ(index.validate_search_params(good, 5, 5).value(), SearchValidation::Continue);  // ef == k
  EXPECT_EQ(make_index(4).validate_search_params(good, 1, 1).value(), SearchValidation::Empty);
}

TEST(SearchTest, SingleNodeAndShortGraphs) {
  HNSWIndex index = make_index(2);
  const std::vector<float> a = {0.0f, 0.0f};
  ASSERT_TRUE(index.insert(a).ok());
  const std::vector<float> q = {3.0f, 4.0f};
  auto r = index.search(q, 1, 1);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].id, 0u);
  // The reported distance is the true one, sqrt(3*3 + 4*4) = 5, not the squared 25 that would be
  // enough for ranking.
  EXPECT_EQ((*r)[0].distance, 5.0f);

  for (int i = 1; i < 5; ++i) {
    const std::vector<float> v = {static_cast<float>(i), 0.0f};
    ASSERT_TRUE(index.insert(v).ok());
  }
  auto all = index.search(q, 10, 10);  // k above the node count
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 5u);
  // Compared with LE because there is a tie: from (3, 4), nodes 2 and 4 both lie at sqrt(17).
  for (std::size_t i = 1; i < all->size(); ++i) EXPECT_LE((*all)[i - 1].distance, (*all)[i].distance);
}

TEST(SearchTest, InnerProductAndCosineDistances) {
  HNSWIndex ip = make_index(2, Metric::InnerProduct);
  HNSWIndex cos = make_index(2, Metric::Cosine);
  const std::vector<std::vector<float>> vs = {{1, 0}, {0, 1}, {2, 2}, {-1, 0}};
  for (const auto& v : vs) {
    ASSERT_TRUE(ip.insert(v).ok());
    ASSERT_TRUE(cos.insert(v).ok());
  }
  // The inner products with the four rows are 1, 1, 4 and -1. Negated so that smaller means
  // nearer, they put node 2 first at -4 and node 3 last at 1, with nodes 0 and 1 tied between
  // them.
  const std::vector<float> q = {1, 1};
  auto r = ip.search(q, 4, 10);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 4u);
  EXPECT_EQ((*r)[0].id, 2u);
  EXPECT_EQ((*r)[0].distance, -4.0f);
  EXPECT_EQ((*r)[3].distance, 1.0f);

  // A zero vector has no direction, so its cosine distance is NaN. The search must still return
  // nodes and pass the NaN on, instead of failing or coming back empty.
  const std::vector<float> zero = {0, 0};
  auto nan_results = cos.search(zero, 2, 10);
  ASSERT_TRUE(nan_results.ok());
  ASSERT_FALSE(nan_results->empty());
  for (const SearchResult& s : *nan_results) EXPECT_TRUE(std::isnan(s.distance));
}

TEST(LayerSearchTest, EqualToWorstIsNotAdmitted) {
  // Node 0 at the query; nodes 1, 2, 3 all at distance 1.
  const HNSWIndex index = wired({0, 1, 1, 1}, {{3, 1, 2}, {}, {}, {}});
  const std::vector<float> q = {0};
  const NodeId entry[] = {0};
  auto r = index.search_layer(q, entry, 2, 0);
  ASSERT_TRUE(r.ok());
  // Node 3 is first in the list and takes the last free place of ef 2. Nodes 1 and 2 then only
  // equal the worst distance and stay out, although their ids are smaller.
  EXPECT_EQ(ids(r.value()), (std::vector<NodeId>{0, 3}));
}

TEST(LayerSearchTest, OverflowEvictsTheLargerIdAmongEqualDistances) {
  // The starting set is not capped: 1, 2 (distance 1) and 0 (distance 0)
  // all enter; admitting node 4 (0.25) evicts node 2, not node 1.
  const HNSWIndex index = wired({0, 1, -1, 9, 0.5f}, {{4}, {}, {}, {}, {}});
  const std::vector<float> q = {0};
  // Ids 0 and 1 are repeated and must enter once each. The three distinct entries already exceed
  // ef 2, and since admitting node 4 evicts just one node, three results come back.
  const NodeId entries[] = {1, 2, 0, 0, 1};
  auto r = index.search_layer(q, entries, 2, 0);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(ids(r.value()), (std::vector<NodeId>{0, 4, 1}));
}

TEST(LayerSearchTest, EqualDistancesComeOutByIdAscending) {
  // Nodes 1-4 all at distance 1, reached in the order 4, 2, 3, 1.
  const HNSWIndex index = wired({0, 1, -1, 1, -1}, {{4, 2}, {}, {3, 1}, {}, {}});
  const std::vector<float> q = {0};
  const NodeId entry[] = {0};
  // With room for all five nodes nothing is evicted, so the id order of the result comes from
  // sorting and not from arrival.
  auto all = index.search_layer(q, entry, 5, 0);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(ids(all.value()), (std::vector<NodeId>{0, 1, 2, 3, 4}));
  // ef 3 keeps 0 and the nodes reached while it had room (4 and 2), in id
  // order; 3 and 1 come later at the worst's distance and stay out.
  auto three = index.search_layer(q, entry, 3, 0);
  ASSERT_TRUE(three.ok());
  EXPECT_EQ(ids(three.value()), (std::vector<NodeId>{0, 2, 4}));
}

TEST(LayerSearchTest, RepeatedSearchesAcrossMarkWrapsAgree) {
  // More searches on one thread than the visited generations count: each
  // must see only its own marks.
  HNSWIndex index = make_index(4);
  const std::vector<float> data = random_vectors(400, 4, 5);
  for (std::size_t i = 0; i < 400; ++i) ASSERT_TRUE(index.insert({data.data() + i * 4, 4}).ok());
  std::thread([&] {
    std::vector<std::vector<SearchResult>> first;
    for (std::size_t q = 0; q < 20; ++q) first.push_back(index.search({data.data() + q * 4, 4}, 10, 40).value());
    // Together with the first pass this makes 20 + 40 * 20 = 820 searches, enough to take a
    // generation counter that wraps after 255 round more than three times. A stale mark taken for
    // a current one would hide a node and change a result.
    for (int round = 0; round < 40; ++round)
      for (std::size_t q = 0; q < 20; ++q) {
        const auto again = index.search({data.data() + q * 4, 4}, 10, 40).value();
        ASSERT_EQ(again.size(), first[q].size());
        for (std::size_t i = 0; i < again.size(); ++i) {
          EXPECT_EQ(again[i].id, first[q][i].id);
          EXPECT_EQ(again[i].distance, first[q][i].distance);
        }
      }
  }).join();
}

TEST(LayerSearchTest, CorruptNeighbourIdAborts) {
  // Node 0 lists a valid neighbour and then id 77, which a graph of two nodes does not have.
  const HNSWIndex index = wired({0, 1}, {{1, 77}, {}});
  const std::vector<float> q = {0};
  const NodeId entry[] = {0};
  std::thread([&] {
    // (A new thread may start with the marks an ended thread left.)
    std::size_t before = 0;
    with_buffers([&](QueryBuffers& b) { before = b.visited.size(); });
    EXPECT_EQ(abort_text([&] { (void)index.search_layer(q, entry, 4, 0); }), "Node ID 77 out of bounds (len=2)");
    // The buffers were given back, and the bad id did not grow the marks.
    with_buffers([&](QueryBuffers& b) { EXPECT_LE(b.visited.size(), std::max<std::size_t>(before, 2)); });
    // Node 1 has an empty list, so this search never meets the bad id; it succeeds only if the
    // aborted search released the buffers.
    const NodeId other[] = {1};
    EXPECT_TRUE(index.search_layer(q, other, 1, 0).ok());
  }).join();
}

TEST(QueryBuffersTest, ReentryAborts) {
  const HNSWIndex index = wired({0, 1}, {{1}, {0}});
  const std::vector<float> q = {0};
  const NodeId entry[] = {0};
  // search_layer borrows this thread's buffers itself, so calling it while the outer with_buffers
  // still holds them is a second borrow.
  EXPECT_EQ(abort_text([&] { with_buffers([&](QueryBuffers&) { (void)index.search_layer(q, entry, 1, 0); }); }),
            "QUERY_BUFFERS already borrowed on this thread");
  auto r = index.search(q, 1, 1);  // usable again afterwards
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)[0].id, 0u);
}

// A thread that ends leaves its grown buffers to a thread that starts
// later, whose searches still see none of the old marks.
TEST(QueryBuffersTest, AnEndedThreadLeavesItsBuffersToTheNext) {
  // The nodes form a chain, each linked only to the next. A walk from node 0 towards a query
  // beyond the end has to visit all 5000, which makes the marks grow to the size of the graph.
  const std::size_t n = 5000;
  std::vector<float> values(n);
  std::vector<std::vector<NodeId>> links(n);
  for (std::size_t i = 0; i < n; ++i) {
    values[i] = static_cast<float>(i);
    if (i + 1 < n) links[i].push_back(static_cast<NodeId>(i + 1));
  }
  const HNSWIndex index = wired(values, links);
  const NodeId entry[] = {0};
  // The query lies at 5000 and the last node at 4999, so every step along the chain comes nearer
  // and a beam of 1 is enough to reach the end.
  const std::vector<float> far = {static_cast<float>(n)};
  std::thread([&] {
    auto r = index.search_layer(far, entry, 1, 0);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(ids(r.value()), (std::vector<NodeId>{static_cast<NodeId>(n - 1)}));
  }).join();
  std::thread([&] {
    // Read before this thread has searched, so a size of n or more can only have been inherited.
    std::size_t marks = 0;
    with_buffers([&](QueryBuffers& b) { marks = b.visited.size(); });
    EXPECT_GE(marks, n);
    // The same walk again: the marks of the ended thread's search are not
    // this search's.
    auto r = index.search_layer(far, entry, 1, 0);
    ASSERT_TRUE(r.ok());
    // If inherited marks counted as visited, node 1 would be skipped and the walk would end at
    // node 0.
    EXPECT_EQ(ids(r.value()), (std::vector<NodeId>{static_cast<NodeId>(n - 1)}));
  }).join();
}

TEST(VisitedListTest, GenerationsAndLimit) {
  VisitedList v;
  v.set_limit(10);
  v.insert(3);
  EXPECT_TRUE(v.contains(3));
  EXPECT_FALSE(v.contains(4));
  // Asking about an id beyond the limit simply answers false; inserting one aborts, as checked at
  // the end.
  EXPECT_FALSE(v.contains(1000));
  v.clear();
  EXPECT_FALSE(v.contains(3));
  v.insert(5);
  // Jumps to the last generation before the wrap, so the next clear must reset the marks.
  v.set_generation_for_testing(255);
  v.insert(7);
  EXPECT_TRUE(v.contains(7));
  v.clear();  // wraps: every mark reset, generation 1
  EXPECT_EQ(v.generation(), 1u);
  for (std::uint32_t i = 0; i < 10; ++i) EXPECT_FALSE(v.contains(i)) << i;
  v.clear();
  EXPECT_EQ(v.generation(), 2u);
  // A mark made 255 generations ago carries the generation's number again
  // once it wraps: the reset must have removed it.
  v.insert(2);
  // From generation 2, 253 clears lead to 255, the next wraps to 1 and the last gives 2 again, the
  // number that node 2 was marked with.
  for (int i = 0; i < 255; ++i) v.clear();
  EXPECT_EQ(v.generation(), 2u);
  EXPECT_FALSE(v.contains(2));
  // Returns true when the id was not yet marked, so one call both tests and marks.
  EXPECT_TRUE(v.test_and_insert(2));
  EXPECT_FALSE(v.test_and_insert(2));
  EXPECT_TRUE(v.contains(2));
  // An id past the graph never grows the list.
  EXPECT_EQ(abort_text([&] { v.insert(4000000000u); }), "Node ID 4000000000 out of bounds (len=10)");
  EXPECT_LE(v.size(), 10u);
}

TEST(SearchTest, Sq8BeforeAndAfterTraining) {
  HNSWIndex index = make_index(8, Metric::L2, true);
  const std::vector<float> data = random_vectors(300, 8, 21);
  for (std::size_t i = 0; i < 100; ++i) ASSERT_TRUE(index.insert({data.data() + i * 8, 8}).ok());
  const std::span<const float> q(data.data() + 5 * 8, 8);
  auto before = index.search(q, 5, 50);
  ASSERT_TRUE(before.ok());
  for (const SearchResult& r : *before) {
    const float exact = distance::l2_distance(q, std::span<const float>(data.data() + r.id * 8, 8));
    // Exact equality with the float distance shows that with 100 rows the search still ranks by
    // the full vectors, although SQ8 is switched on.
    EXPECT_EQ(r.distance, exact);
  }
  EXPECT_EQ((*before)[0].id, 5u);

  for (std::size_t i = 100; i < 300; ++i) ASSERT_TRUE(index.insert({data.data() + i * 8, 8}).ok());
  ASSERT_TRUE(index.storage().sq8_trained());
  auto after = index.search(q, 5, 50);
  ASSERT_TRUE(after.ok());
  const auto prep = index.storage().prepare_query(q);
  for (const SearchResult& r : *after) {
    const float approx = *index.storage().distance_sq8(*prep, r.id);
    // distance_sq8 gives an approximate squared distance that can fall slightly below zero. It is
    // clamped before the root, since sqrt of a negative number is NaN: -0.01 is reported as 0.
    EXPECT_EQ(r.distance, std::sqrt(std::max(approx, 0.0f)));
    EXPECT_FALSE(std::isnan(r.distance));
  }
}

TEST(SearchTest, NegativeSq8DistanceReportsZero) {
  HNSWIndex index = make_index(16, Metric::L2, true);
  const std::vector<float> data = random_vectors(400, 16, 8);
  for (std::size_t i = 0; i < 400; ++i) ASSERT_TRUE(index.insert({data.data() + i * 16, 16}).ok());
  int negatives = 0;
  for (NodeId n = 0; n < 400; ++n) {
    // Searching with a node's own dequantized vector puts its distance near zero, where rounding
    // can turn it negative.
    const std::vector<float> q = *index.get_vector_dequantized(n);
    const float approx = *index.storage().distance_sq8(*index.storage().prepare_query(q), n);
    if (approx >= 0.0f) continue;
    ++negatives;
    auto r = index.search(q, 1, 20);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), 1u);
    EXPECT_FALSE(std::isnan((*r)[0].distance));
    EXPECT_GE((*r)[0].distance, 0.0f);
  }
  // Without at least one negative distance the checks in the loop would never run and the test
  // would pass without testing anything.
  EXPECT_GT(negatives, 0) << "the data no longer produces a negative SQ8 distance";
}

// The search equals a plain greedy descent (every neighbour's distance
// computed at every step) followed by the level-0 beam search, for every
// metric: skipping nodes the descent has seen never changes its path.
TEST(SearchTest, DescentEqualsThePlainGreedyDescent) {
  constexpr std::size_t N = 3000, D = 8;
  const std::vector<float> data = random_vectors(N, D, 7);
  const std::vector<float> queries = random_vectors(200, D, 8);
  for (const Metric metric : {Metric::L2, Metric::Cosine, Metric::InnerProduct}) {
    // M 2 and ml 1/ln 2: many levels and long descents.
    HNSWIndex index = make_index(D, metric, false, HNSWParams{2, 20, 1.4427f, 42, 8});
    for (std::size_t i = 0; i < N; ++i) ASSERT_TRUE(index.insert({data.data() + i * D, D}).ok());
    const NodeStorage& storage = index.storage();
    const NodeId top = *index.entry_point();
    // Guards the premise: with few levels the descent would be too short to compare anything of
    // interest.
    ASSERT_GE(storage.level(top), 6) << metric.name();
    for (std::size_t qi = 0; qi < 200; ++qi) {
      const std::span<const float> q(queries.data() + qi * D, D);
      NodeId current = top;
      float best = metric.distance_for_comparison(q, storage.vector(current));
      // Stops above level 0, which is left to the beam search below.
      for (std::uint8_t level = storage.level(top); level > 0; --level) {
        for (bool moved = true; moved;) {
          moved = false;
          // The range is fixed when the loop starts, so changing current inside it does not switch
          // lists. The whole list is scanned, the best neighbour wins, and the next pass reads
          // that node's list.
          for (const NodeId id : storage.neighbors_at_level(current, level)) {
            const float d = metric.distance_for_comparison(q, storage.vector(id));
            if (distance_less(d, best)) {
              best = d;
              current = id;
              moved = true;
            }
          }
        }
      }
      auto layer = index.search_layer(q, std::span<const NodeId>(&current, 1), 10, 0);
      ASSERT_TRUE(layer.ok());
      auto found = index.search(q, 10, 10);
      ASSERT_TRUE(found.ok());
      ASSERT_EQ(found->size(), layer->size()) << metric.name();
      for (std::size_t i = 0; i < found->size(); ++i) {
        // search_layer returns node ids and comparison distances, while search returns slots and
        // actual distances, so both are converted before comparing.
        EXPECT_EQ((*found)[i].id, storage.slot((*layer)[i].node_id)) << metric.name() << " query " << qi;
        EXPECT_EQ((*found)[i].distance, metric.comparison_to_actual((*layer)[i].distance)) << metric.name();
      }
    }
  }
}

TEST(SearchTest, DescentSeenStopsRecordingWhenHalfFull) {
  auto seen = std::make_unique<DescentSeen>();
  // insert returns true when the caller must compute the node's distance. Multiples of 1024 share
  // their low ten bits, a hard case for a table that places ids by those bits.
  for (NodeId id = 0; id < 600; ++id) EXPECT_TRUE(seen->insert(id * 1024)) << id;
  // The first 512 are recorded; the rest are only computed again.
  for (NodeId id = 0; id < 512; ++id) EXPECT_FALSE(seen->insert(id * 1024)) << id;
  // An id that was not recorded keeps answering true: its distance is computed again, which costs
  // time but cannot change the path.
  for (NodeId id = 512; id < 600; ++id) EXPECT_TRUE(seen->insert(id * 1024)) << id;
  // The table's empty marker is never taken for a recorded node.
  EXPECT_TRUE(seen->insert(0xFFFFFFFFu));
  EXPECT_TRUE(seen->insert(0xFFFFFFFFu));
}

// recall@10 against an exact scan.
double recall_at_10(Metric metric, bool sq8, std::size_t n, std::size_t d) {
  HNSWIndex index = make_index(d, metric, sq8, default_params(8, 40));
  const std::vector<float> data = random_vectors(n, d, 1234);
  for (std::size_t i = 0; i < n; ++i) {
    auto r = index.insert({data.data() + i * d, d});
    EXPECT_TRUE(r.ok());
    // The truth sets below hold row numbers, so hits can be counted only if each returned id
    // equals its row.
    EXPECT_EQ(r.value(), i);
  }
  const std::vector<float> queries = random_vectors(100, d, 99);
  std::size_t hits = 0;
  for (std::size_t qi = 0; qi < 100; ++qi) {
    const std::span<const float> q(queries.data() + qi * d, d);
    std::vector<Candidate> exact;
    for (std::size_t i = 0; i < n; ++i)
      exact.push_back({metric.distance_for_comparison(q, {data.data() + i * d, d}), static_cast<NodeId>(i)});
    // Only the first ten need to be in order, so a partial sort is enough.
    std::partial_sort(exact.begin(), exact.begin() + 10, exact.end(), CandidateLess{});
    std::set<NodeId> truth;
    for (int i = 0; i < 10; ++i) truth.insert(exact[i].node_id);
    auto found = index.search(q, 10, 20);
    EXPECT_TRUE(found.ok());
    for (const SearchResult& r : *found) hits += truth.count(r.id);
  }
  // 100 queries with 10 true neighbours each give 1000 possible hits; 950 hits are a recall of
  // 0.95.
  return static_cast<double>(hits) / 1000.0;
}

TEST(SearchRecallTest, AllMetricsWithAndWithoutSq8) {
  struct Case {
    Metric metric;
    bool sq8;
  };
  for (const Case c : {Case{Metric::L2, false}, Case{Metric::Cosine, false}, Case{Metric::InnerProduct, false},
                       Case{Metric::L2, true}}) {
    // The truth comes from full-precision distances in the SQ8 case too, so what quantization
    // loses counts against its recall.
    const double recall = recall_at_10(c.metric, c.sq8, 2000, 16);
    EXPECT_GT(recall, 0.9) << c.metric.name() << " sq8=" << c.sq8;
    std::printf("recall@10 %s sq8=%d: %.3f\n", std::string(c.metric.name()).c_str(), c.sq8, recall);
  }
}

}  // namespace
}  // namespace kelvara::vector::hnsw
