// A reopened store answers every filter as the store that wrote it did: the
// metadata index gives the same slot set (so the search takes the same
// route) and the searches return the same lists. Random records and filters;
// the states compared are the store before closing, after a reopen that
// replays the log, after a plain reopen and after compaction.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "store/search.h"
#include "store/store_test_util.h"
#include "store/vector_store.h"
#include "store/store_inspector.h"

namespace kelvara::store {
namespace {

using namespace test_support;
using F = MetadataFilter;

constexpr std::uint32_t DIMS = 8;
// Enough records for the graph's filtered search to choose between its
// strategies; every filter's slot set stays below the exact-ranking bound.
constexpr std::uint32_t RECORDS = 1500;
constexpr std::size_t K = 10;
// A beam as wide as the store: every route then answers exactly, whatever
// graph the state holds.
constexpr std::size_t FULL_EF = 2 * RECORDS;

std::string rid(std::uint32_t i) { return cat("r", std::to_string(i)); }

class Random {
 public:
  explicit Random(unsigned seed) : rng_(seed) {}
  std::size_t pick(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  std::vector<float> vector() {
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> v(DIMS);
    for (float& x : v) x = normal(rng_);
    return v;
  }

  // Integers and floats share the numeric fields, integral floats (2.0)
  // beside the integers of the same value; now and then a key is missing or
  // the metadata is empty.
  Json metadata() {
    Json m = Json::object();
    if (chance(0.03)) return m;
    if (chance(0.9)) m["i"] = static_cast<int>(pick(20));
    if (chance(0.9)) m["n"] = number();
    if (chance(0.9)) m["s"] = std::string(1, static_cast<char>('a' + pick(8)));
    if (chance(0.9)) m["b"] = chance(0.3);
    if (chance(0.9)) m["r"] = static_cast<double>(pick(16)) / 4.0;
    return m;
  }

  F filter(int depth) {
    static const char* const NUMERIC[] = {"i", "n", "r"};
    const std::string numeric = NUMERIC[pick(3)];
    switch (pick(depth > 0 ? 12 : 9)) {
      case 0: return F::eq("i", static_cast<int>(pick(22)));
      case 1: return F::eq(pick(2) ? "n" : "r", number());
      case 2: return F::eq("s", std::string(1, static_cast<char>('a' + pick(10))));
      case 3: return F::eq("b", chance(0.5));
      case 4: return F::ne(pick(2) ? "s" : "n", pick(2) ? Json("c") : number());
      case 5: {
        const double bound = static_cast<double>(pick(24)) / 4.0 - 1.0;
        switch (pick(4)) {
          case 0: return F::gt(numeric, bound);
          case 1: return F::gte(numeric, bound);
          case 2: return F::lt(numeric, bound);
          default: return F::lte(numeric, bound);
        }
      }
      case 6: {
        std::vector<Json> values;
        for (std::size_t i = 1 + pick(3); i > 0; --i) values.push_back(number());
        return F::in(pick(2) ? "n" : "i", std::move(values));
      }
      case 7: return F::in("s", {Json("a"), Json(std::string(1, static_cast<char>('b' + pick(8))))});
      case 8: return F::contains("s", pick(2) ? "a" : "");
      case 9:
      case 10: {
        std::vector<F> children;
        for (std::size_t i = 1 + pick(3); i > 0; --i) children.push_back(filter(depth - 1));
        return pick(2) ? F::and_(std::move(children)) : F::or_(std::move(children));
      }
      default: return F::not_(filter(depth - 1));
    }
  }

 private:
  Json number() {
    static const Json VALUES[] = {Json(1), Json(2), Json(3), Json(1.0), Json(2.0), Json(2.5), Json(7)};
    return VALUES[pick(std::size(VALUES))];
  }
  std::mt19937 rng_;
};

struct Hit {
  std::string id;
  float distance;
};

// What one state of the store answers for one filter.
struct Answer {
  std::optional<std::set<std::string>> passing;  // the index's slot set, as ids; absent when it cannot tell
  std::vector<std::vector<Hit>> at_default_ef;   // per query
  std::vector<std::vector<Hit>> at_full_ef;
};

std::vector<Hit> hits_of(const StoreResult<std::vector<SearchResult>>& found) {
  EXPECT_TRUE(found.ok()) << (found.ok() ? "" : found.error().message());
  std::vector<Hit> out;
  if (found.ok())
    for (const SearchResult& r : *found) out.push_back({r.id, r.distance});
  return out;
}

std::vector<Answer> answer_all(const VectorStore& store, const std::vector<F>& filters,
                               const std::vector<std::vector<float>>& queries) {
  std::vector<Answer> out;
  for (const F& filter : filters) {
    Answer a;
    if (auto bitmap = evaluate_live_bitmap(inspect(store).records, inspect(store).metadata_index, filter)) {
      a.passing.emplace();
      for (const std::uint32_t slot : *bitmap) {
        const Record* r = inspect(store).records.get_by_slot(slot);
        EXPECT_NE(r, nullptr) << "the index holds a dead slot";
        if (r) a.passing->insert(r->id);
      }
    }
    for (const auto& q : queries) {
      a.at_default_ef.push_back(hits_of(store.search(SearchRequest(q, K).with_filter(&filter))));
      a.at_full_ef.push_back(hits_of(store.search(SearchRequest(q, K).with_filter(&filter).with_ef(FULL_EF))));
    }
    out.push_back(std::move(a));
  }
  return out;
}

void expect_same_lists(const std::vector<Hit>& want, const std::vector<Hit>& got, const std::string& where) {
  ASSERT_EQ(want.size(), got.size()) << where;
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(want[i].id, got[i].id) << where << " rank " << i;
    EXPECT_NEAR(want[i].distance, got[i].distance, 1e-5f * (1.0f + std::fabs(want[i].distance))) << where;
  }
}

// The ids of the k live records nearest to q whose metadata passes, by
// exact distance.
std::set<std::string> exact_top_k(const VectorStore& store, const F& filter, const std::vector<float>& q) {
  std::vector<std::pair<double, std::string>> all;
  inspect(store).records.for_each_live([&](std::uint32_t, const Record& r) {
    if (!filter.matches(r.metadata ? *r.metadata : DEFAULT_METADATA)) return;
    double d = 0;
    for (std::size_t i = 0; i < DIMS; ++i) d += (double{r.vector[i]} - q[i]) * (double{r.vector[i]} - q[i]);
    all.emplace_back(d, r.id);
  });
  std::sort(all.begin(), all.end());
  std::set<std::string> out;
  for (std::size_t i = 0; i < std::min(K, all.size()); ++i) out.insert(all[i].second);
  return out;
}

TEST(FilterReopenTest, ReopenedStoresAnswerEveryFilterAsBefore) {
  TempDir dir;
  Random rnd(20240601);
  std::vector<F> filters;
  for (int i = 0; i < 60; ++i) filters.push_back(rnd.filter(2));
  // Values and a key that only a deleted record held: the live index keeps
  // their empty entries, an index rebuilt from the records has none.
  filters.push_back(F::eq("i", 99));
  filters.push_back(F::eq("s", "zz"));
  filters.push_back(F::gte("gone", 0));
  std::vector<std::vector<float>> queries;
  for (int i = 0; i < 3; ++i) queries.push_back(rnd.vector());

  // Writes before the checkpoint (a batch, replacements, deletes, metadata
  // updates), then more after it, which only the log holds.
  auto churn = [&](VectorStore& store, std::uint32_t first_new, std::uint32_t news, std::uint32_t changes) {
    for (std::uint32_t i = 0; i < news; ++i)
      ASSERT_TRUE(store.set(rid(first_new + i), Vector(rnd.vector()), rnd.metadata()).ok());
    for (std::uint32_t i = 0; i < changes; ++i) {
      const std::string id = rid(static_cast<std::uint32_t>(rnd.pick(first_new)));
      if (!store.get(id).has_value()) continue;
      switch (rnd.pick(3)) {
        case 0: ASSERT_TRUE(store.set(id, Vector(rnd.vector()), rnd.metadata()).ok()); break;
        case 1: ASSERT_TRUE(store.update_metadata(id, rnd.metadata()).ok()); break;
        default: {
          const std::vector<std::string> gone = {id};
          ASSERT_TRUE(store.delete_batch(gone).ok());
        }
      }
    }
  };
  std::vector<Answer> before;
  {
    VectorStoreOptions options;
    options.dimensions = DIMS;
    auto opened = VectorStore::open_with_options(dir.db(), options);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    VectorStore store = std::move(opened).value();
    std::vector<StoreItem> items;
    for (std::uint32_t i = 0; i < RECORDS; ++i) items.push_back(StoreItem{rid(i), Vector(rnd.vector()), rnd.metadata()});
    ASSERT_TRUE(store.set_batch(std::move(items)).ok());
    ASSERT_TRUE(store.set("gone", Vector(rnd.vector()), Json{{"i", 99}, {"s", "zz"}, {"gone", 1}}).ok());
    const std::vector<std::string> gone = {"gone"};
    ASSERT_TRUE(store.delete_batch(gone).ok());
    churn(store, RECORDS, 0, 200);
    ASSERT_TRUE(store.flush().ok());
    churn(store, RECORDS, 40, 80);
    before = answer_all(store, filters, queries);

    // Exact where the index answers: recall@10 of 1.0 against the exact scan.
    for (std::size_t f = 0; f < filters.size(); ++f) {
      if (!before[f].passing) continue;
      // A graph this small costs more than ranking any bitmap of it exactly.
      ASSERT_EQ(plan_filtered_search(before[f].passing->size(), inspect(store).segments->len(), K,
                                     store.effective_ef(std::nullopt, K))
                    .route,
                SearchRoute::ExactScan);
      for (std::size_t q = 0; q < queries.size(); ++q) {
        std::set<std::string> got;
        for (const Hit& h : before[f].at_default_ef[q]) got.insert(h.id);
        EXPECT_EQ(got, exact_top_k(store, filters[f], queries[q])) << "filter " << f << " query " << q;
      }
    }
  }  // closed without a flush: the log holds the writes since the checkpoint

  auto expect_as_before = [&](const VectorStore& store, const char* state) {
    const std::vector<Answer> now = answer_all(store, filters, queries);
    for (std::size_t f = 0; f < filters.size(); ++f) {
      const std::string where = cat(cat(state, ", filter "), std::to_string(f));
      ASSERT_EQ(now[f].passing.has_value(), before[f].passing.has_value()) << where;
      if (before[f].passing) {
        EXPECT_EQ(*now[f].passing, *before[f].passing) << where;
      }
      for (std::size_t q = 0; q < queries.size(); ++q) {
        expect_same_lists(before[f].at_full_ef[q], now[f].at_full_ef[q], where);
        // The exact ranking of the index's slot set needs no graph: the
        // same list at any beam width.
        if (before[f].passing) expect_same_lists(before[f].at_default_ef[q], now[f].at_default_ef[q], where);
      }
    }
  };

  std::optional<metadata::MetadataIndex> written;
  {
    VectorStore store = open_ok(dir.db());
    expect_as_before(store, "reopened with the log replayed");
    ASSERT_TRUE(store.flush().ok());
    written = inspect(store).metadata_index;
  }
  {
    // That checkpoint was appended: the open built the index from the
    // records.
    VectorStore store = open_ok(dir.db());
    EXPECT_TRUE(inspect(store).metadata_index.knows_number_representations());
    expect_as_before(store, "reopened");
    ASSERT_TRUE(store.compact().ok());
    expect_as_before(store, "compacted");
    written = inspect(store).metadata_index;
  }
  // The compaction rewrote the file whole, with its index.
  VectorStore store = open_ok(dir.db());
  EXPECT_EQ(inspect(store).metadata_index, *written);  // read back whole, number representations included
  expect_as_before(store, "reopened after the compaction");
}

// A file whose stored index cannot tell 7 from 7.0 (the older byte form) is
// opened with the index rebuilt from the records, which can.
TEST(FilterReopenTest, AnIndexWithoutNumberRepresentationsIsRebuiltAtOpen) {
  TempDir dir;
  {
    VectorStoreOptions options;
    options.dimensions = 2;
    auto opened = VectorStore::open_with_options(dir.db(), options);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    VectorStore store = std::move(opened).value();
    ASSERT_TRUE(store.set("int", Vector({1, 0}), Json{{"n", 7}}).ok());
    ASSERT_TRUE(store.set("float", Vector({0, 1}), Json{{"n", 7.0}}).ok());
    // What the older writer stored.
    for (auto& [name, field] : test_hooks(store).metadata_index().fields)
      std::get<metadata::NumericIndex>(field).representations_known = false;
    ASSERT_TRUE(store.flush().ok());
  }
  VectorStore store = open_ok(dir.db());
  EXPECT_TRUE(inspect(store).metadata_index.knows_number_representations());
  for (const auto& [value, id] : {std::pair{Json(7), "int"}, std::pair{Json(7.0), "float"}}) {
    const F filter = F::eq("n", value);
    auto bitmap = filter.evaluate_bitmap(inspect(store).metadata_index);
    ASSERT_TRUE(bitmap.has_value()) << id;
    EXPECT_EQ(bitmap->cardinality(), 1u);
    EXPECT_TRUE(bitmap->contains(*inspect(store).records.slot_of(id)));
    auto found = store.search(SearchRequest(std::vector<float>{1, 1}, K).with_filter(&filter));
    ASSERT_TRUE(found.ok());
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(found->front().id, id);
  }
}

}  // namespace
}  // namespace kelvara::store
