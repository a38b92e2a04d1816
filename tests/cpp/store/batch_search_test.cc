/*
 * Checks that a batch search gives, entry by entry, the same answers as searching for each query
 * alone, and that one failing query leaves the other entries intact. Both tests build a store from
 * a fixed seed, so stored vectors repeat from run to run on the same library. The first test
 * compares batch and single results under three filter settings; the second provokes failures
 * through a wrong dimension and through a global hook that throws.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "types/invariant.h"
#include "store/search.h"
#include "store/vector_store.h"
#include "store/store_inspector.h"

namespace kelvara::store {
namespace {

// "r{i}", built without the string concatenation GCC 12 warns about.
std::string rid(std::size_t i) {
  std::string s = std::to_string(i);
  s.insert(s.begin(), 'r');
  return s;
}

// Only the engine's state carries over between calls, since the distribution is rebuilt each time;
// successive calls therefore continue one reproducible sequence.
std::vector<float> random_vector(std::mt19937& rng, std::size_t d) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> v(d);
  for (float& x : v) x = normal(rng);
  return v;
}

// n records of d random floats; colour red for even i, blue for odd i. With
// a capacity, the mutable segment freezes every `capacity` records and frozen
// segments are never merged.
VectorStore make_store(std::size_t n, std::size_t d, std::optional<std::size_t> capacity = std::nullopt) {
  VectorStoreOptions options;
  options.dimensions = d;
  auto built = options.build();
  EXPECT_TRUE(built.ok());
  VectorStore store = std::move(built).value();
  test_hooks(store).set_segment_capacity(capacity);
  std::mt19937 rng(11);
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_TRUE(store.set(rid(i), Vector(random_vector(rng, d)),
                          Json{{"colour", i % 2 ? "blue" : "red"}})
                    .ok());
    // Done after the first record, while a capacity such as 100 is still far from reached, so
    // merging is off before segments start to freeze. The current policy is copied and only its
    // enabled flag changes.
    if (i == 0 && capacity) {
      hnsw::MergePolicy never = inspect(store).segments->merge_policy();
      never.enabled = false;
      test_hooks(store).set_merge_policy(never);
    }
  }
  return store;
}

void expect_same(const std::vector<SearchResult>& a, const std::vector<SearchResult>& b) {
  // A fatal assertion returns from this helper only, not from the calling test; here it keeps the
  // loop from indexing past the end of b.
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].id, b[i].id);
    EXPECT_EQ(a[i].distance, b[i].distance);
    EXPECT_EQ(a[i].metadata, b[i].metadata);
  }
}

TEST(BatchSearchTest, EntriesEqualSingleCallsInOrder) {
  // Four frozen segments and a mutable one: each query also fans out over
  // the pool from inside a pool task.
  const VectorStore store = make_store(500, 8, 100);
  ASSERT_GE(inspect(store).segments->frozen_segments().size(), 4u);
  // The seed must differ from the 11 in make_store: with equal seeds and dimensions the 64 queries
  // would be exact copies of records r0 to r63.
  std::mt19937 rng(12);
  std::vector<Vector> queries;
  for (int i = 0; i < 64; ++i) queries.emplace_back(random_vector(rng, 8));
  const MetadataFilter red = MetadataFilter::eq("colour", "red");
  const MetadataFilter not_red = MetadataFilter::ne("colour", "red");
  // The cast gives all three list elements one type, which the braced list needs; the null entry
  // is the unfiltered case.
  for (const MetadataFilter* filter : {static_cast<const MetadataFilter*>(nullptr), &red, &not_red}) {
    // The distance limit can leave fewer than 10 hits, so sizes are compared with the single
    // search rather than with 10.
    const auto batch = store.search_batch(
        queries, SearchRequest({}, 10).with_filter(filter).with_ef(40).with_max_distance(3.5f));
    ASSERT_EQ(batch.size(), queries.size());
    for (std::size_t i = 0; i < queries.size(); ++i) {
      ASSERT_TRUE(batch[i].ok());
      auto single = store.search(
          SearchRequest(queries[i].view(), 10).with_filter(filter).with_ef(40).with_max_distance(3.5f));
      ASSERT_TRUE(single.ok());
      expect_same(batch[i].value(), single.value());
    }
  }
}

TEST(BatchSearchTest, FailuresStayInTheirEntry) {
  const VectorStore store = make_store(50, 4);
  // The three-component query sits between two valid ones, so an error spreading either way would
  // show.
  std::vector<Vector> queries{Vector({0, 0, 0, 0}), Vector({1, 2, 3}), Vector({1, 1, 1, 1})};
  const auto batch = store.search_batch(queries, SearchRequest({}, 3));
  ASSERT_EQ(batch.size(), 3u);
  ASSERT_TRUE(batch[0].ok());
  EXPECT_EQ(batch[0]->size(), 3u);
  ASSERT_FALSE(batch[1].ok());
  EXPECT_EQ(batch[1].error().message(), "Query dimension mismatch: expected 4, got 3");
  ASSERT_TRUE(batch[2].ok());
  EXPECT_EQ(batch[2]->size(), 3u);

  EXPECT_TRUE(store.search_batch({}, SearchRequest({}, 3)).empty());

  // An exception inside a query's pool task (memory exhausted, a broken
  // invariant) becomes that query's error.
  struct HookCase {
    void (*hook)(std::size_t);
    std::string message;
  };
  for (const HookCase& c : {
           HookCase{[](std::size_t i) {
                      if (i == 1) throw std::bad_alloc();
                    },
                    "Out of memory during search"},
           HookCase{[](std::size_t i) {
                      if (i == 2) invariant_failed("node 7 beyond the table");
                    },
                    "Internal error during search: node 7 beyond the table"},
       }) {
    std::vector<Vector> four(4, Vector({0, 0, 0, 0}));
    BATCH_QUERY_HOOK_FOR_TESTING = c.hook;
    const auto hooked = store.search_batch(four, SearchRequest({}, 3));
    // Cleared before the assertions, because a fatal one would return early and leave the global
    // hook set for later searches.
    BATCH_QUERY_HOOK_FOR_TESTING = nullptr;
    ASSERT_EQ(hooked.size(), 4u);
    std::size_t failed = 0;
    for (const auto& entry : hooked) {
      if (entry.ok()) {
        EXPECT_EQ(entry->size(), 3u);
      } else {
        ++failed;
        EXPECT_EQ(entry.error().message(), c.message);
      }
    }
    // Each hook throws for a single index, so one error and three full results are expected among
    // the four entries.
    EXPECT_EQ(failed, 1u);
  }
}

}  // namespace
}  // namespace kelvara::store
