#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "store/search.h"
#include "store/vector_store.h"
#include "store/store_inspector.h"

namespace kelvara::store {
namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr std::size_t WORD_MAX = std::numeric_limits<std::size_t>::max();

VectorStore empty_store(std::uint64_t dims, Metric metric = Metric::L2) {
  VectorStoreOptions options;
  options.dimensions = dims;
  options.metric = metric;
  auto built = options.build();
  EXPECT_TRUE(built.ok());
  return std::move(built).value();
}

// "r{i}", built without the string concatenation GCC 12 warns about.
std::string rid(std::size_t i) {
  std::string s = std::to_string(i);
  s.insert(s.begin(), 'r');
  return s;
}

std::vector<float> random_vector(std::mt19937& rng, std::size_t d) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> v(d);
  for (float& x : v) x = normal(rng);
  return v;
}

// n records "r0".."r{n-1}" of random d-dimensional vectors, colour "red" for
// even i and "blue" for odd i, written one by one (so the graph grows with
// them).
VectorStore random_store(std::size_t n, std::size_t d, Metric metric = Metric::L2, unsigned seed = 1) {
  VectorStore store = empty_store(d, metric);
  std::mt19937 rng(seed);
  for (std::size_t i = 0; i < n; ++i) {
    auto slot = store.set(rid(i), Vector(random_vector(rng, d)),
                          Json{{"colour", i % 2 ? "blue" : "red"}, {"i", i}});
    EXPECT_TRUE(slot.ok()) << slot.error().message();
  }
  return store;
}

std::vector<std::string> ids_of(const std::vector<SearchResult>& results) {
  std::vector<std::string> out;
  for (const SearchResult& r : results) out.push_back(r.id);
  return out;
}

// The exact answer by brute force over every live record: (distance, slot)
// sorted, cut to k.
std::vector<SlotDistance> naive_top_k(const RecordStore& records, std::span<const float> q, std::size_t k,
                                      Metric metric) {
  std::vector<SlotDistance> all;
  const float norm = std::sqrt(distance::norm_squared(q));
  records.for_each_live([&](std::uint32_t slot, const Record& r) {
    all.push_back({slot, compute_distance(metric, q, r.vector, norm)});
  });
  std::stable_sort(all.begin(), all.end(), ranks_before);
  if (all.size() > k) all.resize(k);
  return all;
}

// ---------------------------------------------------------------- beam width

TEST(SearchTest, EffectiveBeamWidth) {
  struct Case {
    std::optional<std::size_t> ef;
    std::size_t k;
    std::size_t expected;
  };
  const VectorStore store = empty_store(2);  // ef_search 100
  for (const Case c : {Case{5, 10, 10}, Case{std::nullopt, 10, 100}, Case{std::nullopt, 200, 200},
                       Case{50, 10, 50}, Case{0, 0, 0}})
    EXPECT_EQ(store.effective_ef(c.ef, c.k), c.expected);

  // ef 5 with k 10 searches at 10; the raw form hands ef 5 to the graph.
  const VectorStore big = random_store(50, 4);
  const std::vector<float> q = {0, 0, 0, 0};
  auto widened = inspect(big).knn_search_ef(q, 10, big.effective_ef(5, 10));
  ASSERT_TRUE(widened.ok());
  EXPECT_EQ(widened->size(), 10u);
  EXPECT_EQ(inspect(big).knn_search_ef(q, 10, 5).error().message(),
            "Segment search failed: Invalid search parameters: k=10, ef=5. Requirements: k > 0, ef >= k");
}

// ---------------------------------------------------------------- query checks

TEST(SearchTest, QueryIsCheckedOnEveryPath) {
  VectorStore with_graph = random_store(200, 4);
  VectorStore no_graph = random_store(200, 4);
  test_hooks(no_graph).drop_graph();
  const MetadataFilter by_bitmap = MetadataFilter::eq("colour", "red");  // the index answers: exact route
  const MetadataFilter by_record = MetadataFilter::ne("colour", "red");  // per-record predicate: graph route
  const std::vector<float> short_q = {1, 2, 3};
  const std::vector<float> nan_q = {1, NaN, 0, 0};
  const std::vector<float> inf_q = {1, 0, INFINITY, 0};

  struct Case {
    const VectorStore* store;
    const MetadataFilter* filter;
    const std::vector<float>* query;
    std::string message;
  };
  // Every route names the bad value the same way.
  const std::string nan_at_1 = "Query vector has a non-finite value (nan) at dimension 1";
  const std::string inf_at_2 = "Query vector has a non-finite value (inf) at dimension 2";
  for (const Case& c : {
           Case{&with_graph, nullptr, &short_q, "Query dimension mismatch: expected 4, got 3"},
           Case{&no_graph, nullptr, &short_q, "Query dimension mismatch: expected 4, got 3"},
           Case{&with_graph, &by_record, &short_q, "Query dimension mismatch: expected 4, got 3"},
           Case{&with_graph, &by_bitmap, &short_q, "Query dimension mismatch: expected 4, got 3"},
           Case{&no_graph, &by_bitmap, &short_q, "Query dimension mismatch: expected 4, got 3"},
           Case{&no_graph, &by_record, &short_q, "Query dimension mismatch: expected 4, got 3"},
           Case{&with_graph, nullptr, &nan_q, nan_at_1},
           Case{&no_graph, nullptr, &nan_q, nan_at_1},
           Case{&no_graph, nullptr, &inf_q, inf_at_2},
           Case{&with_graph, &by_record, &nan_q, nan_at_1},
           Case{&with_graph, &by_bitmap, &inf_q, inf_at_2},
           Case{&no_graph, &by_bitmap, &nan_q, nan_at_1},
       }) {
    auto r = c.store->search(SearchRequest(*c.query, 5).with_filter(c.filter));
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }

  // Both filtered routes give the graph's message for k = 0.
  const std::vector<float> q = {0, 0, 0, 0};
  for (const MetadataFilter* f : {&by_bitmap, &by_record}) {
    const VectorStoreInspector g = inspect(with_graph);
    auto r = knn_search_filtered_core(g.records, g.metadata_index, GraphView{g.segments}, q, 0, 0,
                                      *f, Metric::L2);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Invalid search parameters: k=0, ef=0. Requirements: k > 0, ef >= k");
  }

  // A store that has never held a vector.
  const VectorStore fresh = empty_store(0);
  const std::vector<float> three = {1, 2, 3};
  EXPECT_EQ(fresh.search(SearchRequest(three, 5)).error().message(),
            "Query dimension mismatch: expected 0, got 3");
  auto filtered = fresh.search(SearchRequest(three, 5).with_filter(&by_record));
  ASSERT_TRUE(filtered.ok());
  EXPECT_TRUE(filtered->empty());
}

// ---------------------------------------------------------------- fallbacks

TEST(SearchTest, FallbackTable) {
  const std::vector<float> q = {0.1f, -0.2f, 0.3f, 0.05f};
  // No graph but live records: the exact scan answers, exactly.
  VectorStore no_graph = random_store(120, 4);
  test_hooks(no_graph).drop_graph();
  auto exact = no_graph.search(SearchRequest(q, 7));
  ASSERT_TRUE(exact.ok());
  const auto truth = naive_top_k(inspect(no_graph).records, q, 7, Metric::L2);
  ASSERT_EQ(exact->size(), truth.size());
  for (std::size_t i = 0; i < truth.size(); ++i) {
    EXPECT_EQ((*exact)[i].id, inspect(no_graph).records.get_by_slot(static_cast<std::uint32_t>(truth[i].slot))->id);
    EXPECT_EQ((*exact)[i].distance, truth[i].distance);
  }

  // Every node but three deleted, graph untouched: those three come back,
  // nearest first.
  VectorStore sparse = random_store(1000, 4);
  std::vector<std::string> doomed;
  for (std::size_t i = 0; i < 1000; ++i)
    if (i != 17 && i != 500 && i != 998) doomed.push_back(rid(i));
  ASSERT_TRUE(sparse.delete_batch(doomed).ok());
  auto three = sparse.search(SearchRequest(q, 10));
  ASSERT_TRUE(three.ok());
  const std::vector<std::string> found = ids_of(*three);
  EXPECT_EQ(std::set<std::string>(found.begin(), found.end()), (std::set<std::string>{"r17", "r500", "r998"}));
  EXPECT_TRUE(std::is_sorted(three->begin(), three->end(),
                             [](const SearchResult& a, const SearchResult& b) { return a.distance < b.distance; }));

  // In(colour, []): the index answers with the empty set; nothing passes.
  VectorStore store = random_store(300, 4);
  const MetadataFilter none = MetadataFilter::in("colour", {});
  auto empty = store.search(SearchRequest(q, 10).with_filter(&none));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  // Ne(colour, "red") is matched record by record; a record whose metadata
  // has no colour passes.
  ASSERT_TRUE(store.set("plain", Vector({0.1f, -0.2f, 0.3f, 0.05f}), Json::object()).ok());
  const MetadataFilter not_red = MetadataFilter::ne("colour", "red");
  auto ne = store.search(SearchRequest(q, 10).with_filter(&not_red));
  ASSERT_TRUE(ne.ok());
  ASSERT_EQ(ne->size(), 10u);
  EXPECT_EQ(ne->front().id, "plain");
  EXPECT_EQ(ne->front().metadata, Json::object());
  for (const SearchResult& r : *ne)
    if (r.id != "plain") {
      EXPECT_EQ(r.metadata["colour"], "blue");
    }
}

// ---------------------------------------------------------------- distance limit

TEST(SearchTest, MaxDistance) {
  VectorStore store = empty_store(1);
  for (const float x : {0.1f, 0.5f, 0.7f}) ASSERT_TRUE(store.set(std::to_string(x), Vector({x}), Json::object()).ok());
  const std::vector<float> q = {0.0f};
  struct Case {
    float limit;
    std::size_t kept;
  };
  for (const Case c : {Case{0.5f, 2}, Case{0.7f, 3}, Case{0.0f, 0}, Case{-0.0f, 0}}) {
    auto r = store.search(SearchRequest(q, 10).with_max_distance(c.limit));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->size(), c.kept) << c.limit;
  }
  // A request that cannot be answered as meant is refused before any work.
  struct Refused {
    SearchRequest request;
    std::string message;
  };
  for (const Refused& c : {Refused{SearchRequest(q, 10).with_max_distance(NaN), "max_distance must not be NaN"},
                           Refused{SearchRequest(q, 10).with_max_distance(-0.5f), "max_distance must be non-negative"},
                           Refused{SearchRequest(q, 0), "k must be at least 1, got 0"},
                           Refused{SearchRequest(q, 10).with_ef(9), "ef (9) must be >= k (10)"}}) {
    auto r = store.search(c.request);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
    const std::vector<Vector> queries{Vector({0.0f})};
    const auto batch = store.search_batch(queries, c.request);
    ASSERT_FALSE(batch.at(0).ok());
    EXPECT_EQ(batch.at(0).error().message(), c.message);
  }
  // A cosine zero vector (writes refuse it; an older file may hold one) has
  // a NaN distance, which no limit keeps.
  VectorStore cosine = empty_store(2, Metric::Cosine);
  ASSERT_TRUE(test_hooks(cosine).put_record("zero", std::vector<float>{0.0f, 0.0f}, Json::object()).ok());
  ASSERT_TRUE(cosine.set("one", Vector({1.0f, 0.0f}), Json::object()).ok());
  auto limited = cosine.search(SearchRequest(std::vector<float>{1.0f, 1.0f}, 10).with_max_distance(1e30f));
  ASSERT_TRUE(limited.ok());
  EXPECT_EQ(ids_of(*limited), (std::vector<std::string>{"one"}));
}

// The compact results of search_into and search_batch_hits are search()'s,
// on every route: graph, filtered by bitmap and by record, distance limit,
// dead slots, records without metadata.
TEST(SearchTest, CompactResultsEqualTheSearchResults) {
  VectorStore store = random_store(400, 8);
  std::vector<std::string> doomed;
  for (std::size_t i = 0; i < 400; i += 9) doomed.push_back(rid(i));
  ASSERT_TRUE(store.delete_batch(doomed).ok());
  std::mt19937 rng(7);
  for (std::size_t i = 400; i < 420; ++i)
    ASSERT_TRUE(store.set(rid(i), Vector(random_vector(rng, 8)), Json::object()).ok());
  const MetadataFilter red = MetadataFilter::eq("colour", "red");
  const MetadataFilter not_red = MetadataFilter::ne("colour", "red");
  std::vector<std::vector<float>> queries;
  for (int i = 0; i < 6; ++i) queries.push_back(random_vector(rng, 8));
  const std::vector<std::span<const float>> views(queries.begin(), queries.end());
  for (const SearchRequest& base : {SearchRequest({}, 10), SearchRequest({}, 10).with_filter(&red),
                                    SearchRequest({}, 3).with_filter(&not_red).with_ef(50),
                                    SearchRequest({}, 50).with_max_distance(3.0f), SearchRequest({}, 1000)}) {
    const auto batch = store.search_batch_hits(views, base);
    ASSERT_EQ(batch.size(), queries.size());
    SearchHits reused;
    for (std::size_t q = 0; q < queries.size(); ++q) {
      SearchRequest request = base;
      request.query = queries[q];
      auto expected = store.search(request);
      ASSERT_TRUE(expected.ok());
      reused.clear();
      ASSERT_TRUE(store.search_into(request, reused).ok());
      ASSERT_TRUE(batch[q].ok());
      for (const SearchHits* hits : {static_cast<const SearchHits*>(&reused), &batch[q].value()}) {
        ASSERT_EQ(hits->size(), expected->size());
        for (std::size_t i = 0; i < hits->size(); ++i) {
          const SearchResult& r = (*expected)[i];
          EXPECT_EQ(hits->id(i), r.id);
          EXPECT_EQ(std::bit_cast<std::uint32_t>(hits->distances[i]), std::bit_cast<std::uint32_t>(r.distance));
          EXPECT_EQ(hits->metadata[i].value_or(Json::object()), r.metadata);
        }
      }
    }
  }
  // Refusals are search()'s too.
  SearchHits hits;
  auto refused = store.search_into(SearchRequest(queries[0], 0), hits);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "k must be at least 1, got 0");
  const std::vector<float> short_query = {1.0f};
  auto mismatch = store.search_batch_hits(std::vector<std::span<const float>>{short_query}, SearchRequest({}, 1));
  ASSERT_FALSE(mismatch.at(0).ok());
  EXPECT_EQ(mismatch.at(0).error().message(), "Query dimension mismatch: expected 8, got 1");
}

// ---------------------------------------------------------------- exact scan

TEST(ExactScanTest, SmallCases) {
  RecordStore records(2);
  ASSERT_TRUE(records.upsert("a", std::vector<float>{3, 4}, std::nullopt).ok());   // slot 0
  ASSERT_TRUE(records.upsert("b", std::vector<float>{0, 5}, std::nullopt).ok());   // slot 1, same distance as a
  ASSERT_TRUE(records.upsert("c", std::vector<float>{5, 0}, std::nullopt).ok());   // slot 2, same again
  ASSERT_TRUE(records.upsert("z", std::vector<float>{0, 0}, std::nullopt).ok());   // slot 3
  const std::vector<float> origin = {0, 0};

  EXPECT_TRUE(brute_force_search(records, origin, 0, Metric::L2).empty());
  // L2 reports the square root; ties keep the lower slots, lower first.
  const std::vector<float> far = {0, 0};
  ASSERT_TRUE(records.delete_("z").has_value());
  EXPECT_EQ(brute_force_search(records, far, 2, Metric::L2),
            (std::vector<SlotDistance>{{0, 5.0f}, {1, 5.0f}}));
  // Tombstoned slots never come back, even when their vector is the nearest.
  for (const SlotDistance& p : brute_force_search(records, origin, WORD_MAX, Metric::L2)) EXPECT_NE(p.slot, 3u);

  // Cosine: a zero vector sorts last with NaN.
  RecordStore cos(2);
  ASSERT_TRUE(cos.upsert("zero", std::vector<float>{0, 0}, std::nullopt).ok());
  ASSERT_TRUE(cos.upsert("x", std::vector<float>{1, 0}, std::nullopt).ok());
  ASSERT_TRUE(cos.upsert("y", std::vector<float>{0, 1}, std::nullopt).ok());
  const auto ranked = brute_force_search(cos, std::vector<float>{1, 0.5f}, 3, Metric::Cosine);
  ASSERT_EQ(ranked.size(), 3u);
  EXPECT_EQ(ranked[0].slot, 1u);
  EXPECT_EQ(ranked[1].slot, 2u);
  EXPECT_EQ(ranked[2].slot, 0u);
  EXPECT_TRUE(std::isnan(ranked[2].distance));

  // The filtered scan: a present empty bitmap keeps nothing; an absent one
  // matches records, a record without metadata as the empty object.
  RecordStore tagged(1);
  ASSERT_TRUE(tagged.upsert("none", std::vector<float>{1}, std::nullopt).ok());
  ASSERT_TRUE(tagged.upsert("x", std::vector<float>{2}, Json{{"tag", "x"}}).ok());
  ASSERT_TRUE(tagged.upsert("y", std::vector<float>{3}, Json{{"tag", "y"}}).ok());
  const MetadataFilter not_x = MetadataFilter::ne("tag", "x");
  EXPECT_TRUE(brute_force_filtered(tagged, std::vector<float>{0}, 5, not_x, Bitmap(), Metric::L2).empty());
  EXPECT_EQ(brute_force_filtered(tagged, std::vector<float>{0}, 5, not_x, std::nullopt, Metric::L2),
            (std::vector<SlotDistance>{{0, 1.0f}, {2, 3.0f}}));
  Bitmap only_y;
  only_y.add(2);
  only_y.add(7);  // beyond the table: never returned
  EXPECT_EQ(brute_force_filtered(tagged, std::vector<float>{0}, 5, not_x, only_y, Metric::L2),
            (std::vector<SlotDistance>{{2, 3.0f}}));
}

TEST(ExactScanTest, MatchesANaiveFullSortForEveryMetric) {
  for (const Metric metric : {Metric::L2, Metric::Cosine, Metric::InnerProduct}) {
    std::mt19937 rng(9);
    RecordStore records(16);
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(records.upsert(rid(i), random_vector(rng, 16), {}).ok());
    // Duplicates give exact ties; tombstones must be skipped.
    const std::vector<float> dup(records.get("r5")->vector.begin(), records.get("r5")->vector.end());
    ASSERT_TRUE(records.upsert("dup", dup, {}).ok());
    for (int i = 0; i < 300; i += 7) records.delete_(rid(i));
    // A tombstone in the table's last slot as well.
    ASSERT_TRUE(records.upsert("tail", random_vector(rng, 16), {}).ok());
    records.delete_("tail");
    const std::vector<float> q = random_vector(rng, 16);
    const MetadataFilter everything;
    for (const std::size_t k : {std::size_t{1}, std::size_t{10}, std::size_t{64}, std::size_t{65},
                                std::size_t{256}, std::size_t{1000}, WORD_MAX}) {
      const auto got = brute_force_search(records, q, k, metric);
      const auto want = naive_top_k(records, q, k, metric);
      ASSERT_EQ(got.size(), want.size()) << metric.name() << " k " << k;
      for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].slot, want[i].slot) << metric.name() << " k " << k << " rank " << i;
        EXPECT_EQ(got[i].distance, want[i].distance) << metric.name() << " k " << k << " rank " << i;
      }
      EXPECT_EQ(brute_force_filtered(records, q, k, everything, std::nullopt, metric), want)
          << metric.name() << " k " << k;
    }
  }
}

// ---------------------------------------------------------------- graph and exact agree

TEST(SearchTest, GraphAndExactDistancesAgree) {
  for (const Metric metric : {Metric::L2, Metric::Cosine, Metric::InnerProduct}) {
    const VectorStore store = random_store(300, 8, metric, 3);
    std::mt19937 rng(4);
    const std::vector<float> q = random_vector(rng, 8);
    auto graph = inspect(store).knn_search_ef(q, 10, store.effective_ef(std::nullopt, 10));
    ASSERT_TRUE(graph.ok());
    const auto exact = brute_force_search(inspect(store).records, q, 300, metric);
    for (const SlotDistance& g : *graph) {
      const auto same = std::find_if(exact.begin(), exact.end(), [&](const SlotDistance& e) { return e.slot == g.slot; });
      ASSERT_NE(same, exact.end());
      EXPECT_NEAR(g.distance, same->distance, 1e-5f * std::max(1.0f, std::fabs(same->distance))) << metric.name();
    }
  }
}

// ---------------------------------------------------------------- mends

TEST(SearchTest, DeadSlotsAreRefilled) {
  // 1,000 records, 600 of them written again with new vectors: the graph
  // holds 1,600 nodes of which 600 are dead.
  VectorStore store = random_store(1000, 8, Metric::L2, 5);
  std::mt19937 rng(6);
  for (std::size_t i = 0; i < 600; ++i)
    ASSERT_TRUE(store.set(rid(i), Vector(random_vector(rng, 8)), Json::object()).ok());
  ASSERT_EQ(inspect(store).records.live_count(), 1000u);
  std::size_t hits = 0, truth = 0;
  for (int qi = 0; qi < 50; ++qi) {
    const std::vector<float> q = random_vector(rng, 8);
    auto r = store.search(SearchRequest(q, 10));
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), 10u);
    std::set<std::string> exact;
    for (const SlotDistance& p : brute_force_search(inspect(store).records, q, 10, Metric::L2))
      exact.insert(inspect(store).records.get_by_slot(static_cast<std::uint32_t>(p.slot))->id);
    for (const SearchResult& res : *r) hits += exact.count(res.id);
    truth += exact.size();
  }
  EXPECT_GE(static_cast<double>(hits) / static_cast<double>(truth), 0.9);
}

TEST(SearchTest, HugeKReturnsEveryRecordSorted) {
  VectorStore store = random_store(150, 4);
  VectorStore no_graph = random_store(150, 4);
  test_hooks(no_graph).drop_graph();
  const std::vector<float> q = {0, 0, 0, 0};
  const MetadataFilter red = MetadataFilter::eq("colour", "red");
  const MetadataFilter not_red = MetadataFilter::ne("colour", "red");
  struct Case {
    const VectorStore* store;
    const MetadataFilter* filter;
    std::size_t expected;
  };
  for (const Case c : {Case{&store, nullptr, 150}, Case{&no_graph, nullptr, 150}, Case{&store, &red, 75},
                       Case{&store, &not_red, 75}, Case{&no_graph, &not_red, 75}}) {
    for (const std::optional<std::size_t> ef : {std::optional<std::size_t>{}, std::optional<std::size_t>{WORD_MAX}}) {
      auto r = c.store->search(SearchRequest(q, WORD_MAX).with_filter(c.filter).with_ef(ef));
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->size(), c.expected);
      EXPECT_TRUE(std::is_sorted(r->begin(), r->end(), [](const SearchResult& a, const SearchResult& b) {
        return a.distance < b.distance;
      }));
    }
  }
}

TEST(SearchTest, SmallFilterBitmapsAreRankedExactly) {
  // 2,000 records, every tenth one tagged: the bitmap route ranks the 200
  // tagged records exactly, whatever the graph would have found.
  VectorStore store = empty_store(8);
  std::mt19937 rng(8);
  for (std::size_t i = 0; i < 2000; ++i)
    ASSERT_TRUE(store.set(rid(i), Vector(random_vector(rng, 8)), Json{{"tag", i % 10 == 0}}).ok());
  const MetadataFilter tagged = MetadataFilter::eq("tag", true);
  for (int qi = 0; qi < 20; ++qi) {
    const std::vector<float> q = random_vector(rng, 8);
    auto r = store.search(SearchRequest(q, 10).with_filter(&tagged));
    ASSERT_TRUE(r.ok());
    std::vector<std::string> want;
    for (const SlotDistance& p : brute_force_filtered(inspect(store).records, q, 10, tagged,
                                                      tagged.evaluate_bitmap(inspect(store).metadata_index), Metric::L2))
      want.push_back(inspect(store).records.get_by_slot(static_cast<std::uint32_t>(p.slot))->id);
    EXPECT_EQ(ids_of(*r), want);
  }
}

TEST(SearchPlanTest, TheCheaperRouteByShare) {
  // 200,000 nodes, k 10, ef 100: ACORN-1 costs 1,000 units of beam, a
  // post-filter pass its beam (ef, raised to 2k / share), the exact ranking
  // one unit per EXACT_ROWS_PER_EF rows.
  struct Case {
    std::optional<std::uint64_t> passing;
    std::size_t nodes;
    SearchRoute route;
  };
  for (const Case c : {Case{std::nullopt, 200000, SearchRoute::Graph}, Case{0, 200000, SearchRoute::ExactScan},
                       Case{2000, 200000, SearchRoute::ExactScan}, Case{5000, 200000, SearchRoute::ExactScan},
                       Case{10000, 200000, SearchRoute::Graph}, Case{100000, 200000, SearchRoute::Graph},
                       Case{200000, 200000, SearchRoute::Graph}, Case{400, 500, SearchRoute::ExactScan},
                       Case{20000, 1000000, SearchRoute::Graph}}) {
    const SearchPlan plan = plan_filtered_search(c.passing, c.nodes, 10, 100);
    EXPECT_EQ(plan.route, c.route) << (c.passing ? *c.passing : 0) << " of " << c.nodes;
    if (c.passing) {
      EXPECT_FLOAT_EQ(plan.share, static_cast<float>(*c.passing) / static_cast<float>(c.nodes));
    }
  }
  EXPECT_EQ(plan_filtered_search(std::nullopt, 10, 10, 100).share, hnsw::UNKNOWN_SHARE);
  // More passing records than nodes (records the graph does not hold yet).
  EXPECT_EQ(plan_filtered_search(50, 10, 10, 100).share, 1.0f);
}

// The store keeps the bitmaps of recent filters; every write, delete and
// metadata update must show in the next search with the same filter.
TEST(SearchTest, RepeatedFiltersSeeEveryChange) {
  VectorStore store = random_store(300, 8);
  const MetadataFilter red = MetadataFilter::eq("colour", "red");
  const MetadataFilter not_blue = MetadataFilter::not_(MetadataFilter::eq("colour", "blue"));
  std::mt19937 rng(12);
  const std::vector<float> q = random_vector(rng, 8);
  for (const MetadataFilter* f : {&red, &not_blue}) {
    auto first = store.search(SearchRequest(q, 3).with_filter(f));
    ASSERT_TRUE(first.ok());
    ASSERT_EQ(first->size(), 3u);
    const std::string nearest = first->front().id, second = (*first)[1].id;
    ASSERT_TRUE(store.update_metadata(nearest, Json{{"colour", "blue"}}).ok());
    const std::vector<std::string> gone = {second};
    ASSERT_TRUE(store.delete_batch(gone).ok());
    ASSERT_TRUE(store.set("new", Vector(q), Json{{"colour", "red"}}).ok());
    auto again = store.search(SearchRequest(q, 3).with_filter(f));
    ASSERT_TRUE(again.ok());
    const std::vector<std::string> got = ids_of(*again);
    EXPECT_EQ(got.front(), "new");
    EXPECT_EQ(std::count(got.begin(), got.end(), nearest), 0);
    EXPECT_EQ(std::count(got.begin(), got.end(), second), 0);
    ASSERT_TRUE(store.update_metadata("new", Json{{"colour", "blue"}}).ok());
  }
}

TEST(SearchTest, LargeBitmapsAwayFromTheQueryAreRankedExactly) {
  // 50,000 points on a line in an SQ8 store. The upper half passes "far"
  // (away from a query at the start of the line); every other record passes
  // "even" (everywhere). Both give the exact ranking with its distances: the
  // far one through post-filter passes that widen until they reach the
  // passing records, the even one through one post-filter pass; the graph's
  // candidates are ranked again exactly.
  VectorStoreOptions options;
  options.dimensions = 2;
  options.quantization = true;
  VectorStore store = options.build().value();
  std::vector<StoreItem> items;
  const std::size_t n = 50000;
  for (std::size_t i = 0; i < n; ++i) {
    const float x = static_cast<float>(i) / static_cast<float>(n);
    items.push_back({rid(i), Vector({x, 0.25f}), Json{{"far", i >= n / 2}, {"even", i % 2 == 0}}});
  }
  ASSERT_TRUE(store.set_batch(std::move(items)).ok());
  const std::vector<float> q = {0.0f, 0.25f};
  const MetadataFilter far = MetadataFilter::eq("far", true);
  const MetadataFilter even = MetadataFilter::eq("even", true);
  for (const MetadataFilter* f : {&far, &even}) {
    auto r = store.search(SearchRequest(q, 5).with_filter(f));
    ASSERT_TRUE(r.ok());
    const auto exact = brute_force_filtered(inspect(store).records, q, 5, *f, f->evaluate_bitmap(inspect(store).metadata_index),
                                            Metric::L2);
    ASSERT_EQ(r->size(), exact.size());
    for (std::size_t i = 0; i < exact.size(); ++i) {
      EXPECT_EQ((*r)[i].id, inspect(store).records.get_by_slot(static_cast<std::uint32_t>(exact[i].slot))->id);
      EXPECT_EQ((*r)[i].distance, exact[i].distance);
    }
  }
}

// ---------------------------------------------------------------- SQ8

// n records of d dimensions around 20 centres, colour as in random_store,
// written as one batch into an SQ8 store or a float store.
VectorStore clustered_store(std::size_t n, std::size_t d, bool sq8, unsigned seed = 3) {
  VectorStoreOptions options;
  options.dimensions = d;
  options.quantization = sq8;
  VectorStore store = options.build().value();
  std::mt19937 rng(seed);
  std::vector<std::vector<float>> centres;
  for (int c = 0; c < 20; ++c) centres.push_back(random_vector(rng, d));
  std::vector<StoreItem> items;
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<float> v = random_vector(rng, d);
    for (std::size_t j = 0; j < d; ++j) v[j] = centres[i % 20][j] + 0.3f * v[j];
    items.push_back({rid(i), Vector(std::move(v)), Json{{"colour", i % 2 ? "blue" : "red"}}});
  }
  EXPECT_TRUE(store.set_batch(std::move(items)).ok());
  return store;
}

std::uint32_t bits_of(float x) { return std::bit_cast<std::uint32_t>(x); }

TEST(Sq8SearchTest, ResultsCarryExactDistancesOnEveryPath) {
  // Every search through an SQ8 graph ranks its candidates again by the
  // records' full-precision vectors: each result carries, bit for bit, the
  // distance the exact scan computes for its record, in ascending order.
  // Checked on the SQ8 mutable graph (with tombstones left by replacements,
  // whose nodes the exact ranking drops) and on the frozen graph of
  // dequantized vectors; unfiltered, filtered through the graph, and in a
  // batch.
  VectorStore store = clustered_store(3000, 16, true);
  std::mt19937 rng(11);
  std::vector<StoreItem> replaced;
  for (std::size_t i = 0; i < 3000; i += 6)
    replaced.push_back({rid(i), Vector(random_vector(rng, 16)), Json{{"colour", "red"}}});
  ASSERT_TRUE(store.set_batch(std::move(replaced)).ok());
  ASSERT_TRUE(inspect(store).segments->mutable_segment().index().storage().is_sq8());

  std::vector<Vector> queries;
  for (int i = 0; i < 20; ++i) queries.push_back(Vector(random_vector(rng, 16)));
  // Without the exact ranking the graph's own distances would show: they
  // come from the codes.
  bool graph_differs = false;
  for (const Vector& q : queries) {
    const float norm = std::sqrt(distance::norm_squared(q.view()));
    const auto hits = inspect(store).segments->search(q.view(), 10, 100);
    ASSERT_TRUE(hits.ok());
    for (const auto& hit : *hits) {
      const Record* r = inspect(store).records.get_by_slot(hit.slot);
      if (r && hit.distance != compute_distance(Metric::L2, q.view(), r->vector, norm)) graph_differs = true;
    }
  }
  ASSERT_TRUE(graph_differs);

  const MetadataFilter by_record = MetadataFilter::ne("colour", "blue");  // per-record predicate: graph route
  auto check = [&](const std::string& where, const Vector& q, const StoreResult<std::vector<SearchResult>>& got) {
    ASSERT_TRUE(got.ok()) << where << ": " << got.error().message();
    ASSERT_EQ(got->size(), 10u) << where;
    const float norm = std::sqrt(distance::norm_squared(q.view()));
    for (std::size_t i = 0; i < got->size(); ++i) {
      const Record* r = inspect(store).records.get((*got)[i].id);
      ASSERT_NE(r, nullptr) << where;
      EXPECT_EQ(bits_of((*got)[i].distance), bits_of(compute_distance(Metric::L2, q.view(), r->vector, norm)))
          << where << " result " << i;
      if (i > 0) {
        EXPECT_LE((*got)[i - 1].distance, (*got)[i].distance) << where;
      }
    }
  };
  for (const std::string graph : {"mutable SQ8 graph", "frozen dequantized graph", "mostly deleted graph"}) {
    if (graph == "frozen dequantized graph") {
      ASSERT_TRUE(store.optimize().ok());
      ASSERT_EQ(inspect(store).segments->frozen_segments().size(), 1u);
      ASSERT_TRUE(inspect(store).segments->mutable_segment().is_empty());
    }
    if (graph == "mostly deleted graph") {
      // Most candidates are dead: the search refills from the graph with
      // liveness as its filter, and those candidates are ranked exactly.
      std::vector<std::string> doomed;
      for (std::size_t i = 0; i < 3000; ++i)
        if (i % 10 != 0) doomed.push_back(rid(i));
      ASSERT_TRUE(store.delete_batch(doomed).ok());
    }
    const auto batch = store.search_batch(queries, SearchRequest({}, 10));
    for (std::size_t i = 0; i < queries.size(); ++i) {
      const Vector& q = queries[i];
      check(graph + ", unfiltered", q, store.search(SearchRequest(q.view(), 10)));
      check(graph + ", filtered", q, store.search(SearchRequest(q.view(), 10).with_filter(&by_record).with_ef(40)));
      check(graph + ", batch", q, batch[i]);
    }
  }
}

TEST(Sq8SearchTest, RecallAtEqualBeamWidthMatchesTheFloatGraph) {
  // Reranked SQ8 candidates reach the float graph's recall@10 at the same
  // ef, less a small margin for the codes' navigation.
  const std::size_t n = 4000, d = 32, k = 10;
  const VectorStore sq8 = clustered_store(n, d, true);
  const VectorStore flat = clustered_store(n, d, false);
  std::mt19937 rng(5);
  for (const std::size_t ef : {16, 64}) {
    std::size_t hits_sq8 = 0, hits_flat = 0;
    for (int qi = 0; qi < 100; ++qi) {
      const std::span<const float> row = inspect(flat).records.get_by_slot(static_cast<std::uint32_t>(rng() % n))->vector;
      const std::vector<float> q(row.begin(), row.end());
      std::set<std::string> truth;
      for (const SlotDistance& p : naive_top_k(inspect(flat).records, q, k, Metric::L2))
        truth.insert(inspect(flat).records.get_by_slot(static_cast<std::uint32_t>(p.slot))->id);
      const auto from_sq8 = sq8.search(SearchRequest(q, k).with_ef(ef));
      const auto from_flat = flat.search(SearchRequest(q, k).with_ef(ef));
      ASSERT_TRUE(from_sq8.ok() && from_flat.ok());
      for (const SearchResult& r : *from_sq8) hits_sq8 += truth.count(r.id);
      for (const SearchResult& r : *from_flat) hits_flat += truth.count(r.id);
    }
    EXPECT_GE(static_cast<double>(hits_sq8), static_cast<double>(hits_flat) - 0.02 * 100 * k) << "ef " << ef;
  }
}

}  // namespace
}  // namespace kelvara::store
