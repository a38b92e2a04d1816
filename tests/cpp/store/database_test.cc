// The store's face shared between threads: merges in opposite directions
// beside writers finish, a database merged into itself is refused, and a
// closed database refuses every call.
#include "store/database.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kelvara::store {
namespace {

Database make_database(std::uint64_t dims) {
  VectorStoreOptions options;
  options.dimensions = dims;
  auto store = options.build();
  EXPECT_TRUE(store.ok());
  return Database(std::move(store).value());
}

// prefix + i, built without operator+ on a literal, which GCC 12 misreads
// under -Wrestrict.
std::string name(std::string_view prefix, int i) { return std::string(prefix).append(std::to_string(i)); }

std::vector<float> vec(float a, float b) { return {a, b, 1.0F, 0.5F}; }

std::set<std::string> id_set(const Database& db) {
  auto ids = db.ids();
  EXPECT_TRUE(ids.ok());
  return {ids->begin(), ids->end()};
}

// Waits for `done` up to a generous bound; a call that never returns is a
// deadlock, which no join could end, so the process ends here.
void finish_or_die(std::vector<std::future<void>>& done, const char* what) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (std::future<void>& f : done) {
    if (f.wait_until(deadline) != std::future_status::ready) {
      std::fprintf(stderr, "%s: still running after 120 s (deadlock)\n", what);
      std::_Exit(1);
    }
    f.get();
  }
}

TEST(DatabaseTest, MergesInOppositeDirectionsBesideWritersFinish) {
  Database a = make_database(4);
  Database b = make_database(4);
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(a.set(name("a", i), Vector(vec(float(i), 0.0F)), Json::object()).ok());
    ASSERT_TRUE(b.set(name("b", i), Vector(vec(0.0F, float(i))), Json::object()).ok());
  }
  constexpr int ROUNDS = 150;
  std::atomic<int> merges{0};
  auto merging = [&](Database& into, const Database& from) {
    for (int r = 0; r < ROUNDS; ++r) {
      auto copied = into.merge_from(from);
      ASSERT_TRUE(copied.ok()) << copied.error().message();
      merges.fetch_add(1);
    }
  };
  // Writers keep both databases busy (each write holds its database's
  // write access), on ids of their own and on a few shared ones.
  auto writing = [&](Database& db, const std::string& prefix) {
    for (int r = 0; r < ROUNDS; ++r) {
      const std::string id = name(prefix, r % 7);
      ASSERT_TRUE(db.set(id, Vector(vec(float(r), 1.0F)), Json::object()).ok());
      ASSERT_TRUE(db.set("shared", Vector(vec(1.0F, float(r))), Json::object()).ok());
    }
  };
  std::vector<std::future<void>> done;
  done.push_back(std::async(std::launch::async, merging, std::ref(a), std::cref(b)));
  done.push_back(std::async(std::launch::async, merging, std::ref(b), std::cref(a)));
  done.push_back(std::async(std::launch::async, writing, std::ref(a), "wa"));
  done.push_back(std::async(std::launch::async, writing, std::ref(b), "wb"));
  finish_or_die(done, "merges in opposite directions");
  EXPECT_EQ(merges.load(), 2 * ROUNDS);

  // One more merge each way once the writers are done: both hold every id.
  ASSERT_TRUE(a.merge_from(b).ok());
  ASSERT_TRUE(b.merge_from(a).ok());
  const std::set<std::string> in_a = id_set(a);
  EXPECT_EQ(in_a, id_set(b));
  for (const char* id : {"a0", "a39", "b0", "b39", "wa6", "wb6", "shared"}) EXPECT_EQ(in_a.count(id), 1U) << id;
}

TEST(DatabaseTest, MergingADatabaseIntoItselfIsRefused) {
  Database a = make_database(4);
  ASSERT_TRUE(a.set("x", Vector(vec(1.0F, 2.0F)), Json::object()).ok());
  auto copied = a.merge_from(a);
  ASSERT_FALSE(copied.ok());
  EXPECT_EQ(copied.error().kind(), ErrorKind::InvalidArgument);
  EXPECT_EQ(copied.error().message(), "Cannot merge a database into itself");
  EXPECT_EQ(*a.count(nullptr), 1U);
}

TEST(DatabaseTest, AClosedDatabaseRefusesEveryCall) {
  Database db = make_database(4);
  Database other = make_database(4);
  for (int i = 0; i < 120; ++i) {
    ASSERT_TRUE(db.set(name("r", i), Vector(vec(float(i), 2.0F)), Json{{"n", i}}).ok());
  }
  ASSERT_TRUE(db.close().ok());

  const std::vector<float> q = vec(1.0F, 2.0F);
  const SearchRequest request = SearchRequest(q, 3);
  const MetadataFilter filter = MetadataFilter::eq("n", Json(1));
  const std::vector<std::string> ids = {"r1", "r2"};
  const std::vector<float> rows = {1, 2, 3, 4};
  SearchHits hits;
  const std::vector<std::span<const float>> queries = {q};
  std::vector<StoreResult<SearchHits>> out(1, StoreResult<SearchHits>(SearchHits{}));
  BatchProgress progress(1, 1);

  // Each call gives its error (or none).
  auto error_of = [](auto result) -> std::optional<Error> {
    if (result.ok()) return std::nullopt;
    return std::move(result).error();
  };
  const std::vector<std::pair<const char*, std::function<std::optional<Error>()>>> table = {
      {"set", [&] { return error_of(db.set("x", Vector(q), Json::object())); }},
      {"set_batch", [&] { return error_of(db.set_batch({StoreItem{"x", Vector(q), Json::object()}})); }},
      {"set_rows", [&] { return error_of(db.set_rows({"x"}, rows, 4, {})); }},
      {"set_items", [&] { return error_of(db.set_items({StoreItem{"x", Vector(q), Json::object(), "text"}})); }},
      {"set_documents", [&] { return error_of(db.set_documents({})); }},
      {"update", [&] { return error_of(db.update("r1", std::nullopt, Json::object(), std::nullopt)); }},
      {"remove", [&] { return error_of(db.remove(ids)); }},
      {"remove_by_filter", [&] { return error_of(db.remove_by_filter(filter)); }},
      {"check_open", [&] { return error_of(db.check_open()); }},
      {"get", [&] { return error_of(db.get("r1")); }},
      {"get_batch", [&] { return error_of(db.get_batch(ids)); }},
      {"contains", [&] { return error_of(db.contains("r1")); }},
      {"count", [&] { return error_of(db.count(nullptr)); }},
      {"count filtered", [&] { return error_of(db.count(&filter)); }},
      {"ids", [&] { return error_of(db.ids()); }},
      {"items", [&] { return error_of(db.items()); }},
      {"stats", [&] { return error_of(db.stats()); }},
      {"ef_search", [&] { return error_of(db.ef_search()); }},
      {"has_text_search", [&] { return error_of(db.has_text_search()); }},
      {"search_into run", [&] { return error_of(*db.search_into(request, hits, Database::GraphBuild::Run)); }},
      {"search_into defer",
       [&] {
         auto outcome = db.search_into(request, hits, Database::GraphBuild::Defer);
         if (!outcome) return std::optional(Error(ErrorKind::Internal, "deferred on a closed database"));
         return error_of(std::move(*outcome));
       }},
      {"search_batch_into", [&] { return error_of(db.search_batch_into(queries, request, out, progress)); }},
      {"prepare_graph", [&] { return error_of(db.prepare_graph()); }},
      {"search_graph_only", [&] { return error_of(db.search_graph_only(q, 3, 10, 2)); }},
      {"search_text", [&] { return error_of(db.search_text("text", 3)); }},
      {"search_hybrid", [&] { return error_of(db.search_hybrid(q, "text", 3, nullptr, std::nullopt, std::nullopt)); }},
      {"search_hybrid_with_subscores",
       [&] { return error_of(db.search_hybrid_with_subscores(q, "text", 3, nullptr, std::nullopt, std::nullopt)); }},
      {"set_ef_search", [&] { return error_of(db.set_ef_search(50)); }},
      {"enable_text_search", [&] { return error_of(db.enable_text_search(std::nullopt)); }},
      {"optimize", [&] { return error_of(db.optimize()); }},
      {"merge_from (closed target)", [&] { return error_of(db.merge_from(other)); }},
      {"merge_from (closed source)", [&] { return error_of(other.merge_from(db)); }},
      {"merge_from itself", [&] { return error_of(db.merge_from(db)); }},
      {"flush", [&] { return error_of(db.flush()); }},
      {"compact", [&] { return error_of(db.compact()); }},
      {"close", [&] { return error_of(db.close()); }},
      {"discard", [&] { return error_of(db.discard()); }},
  };
  for (const auto& [name, call] : table) {
    std::optional<Error> error = call();
    ASSERT_TRUE(error.has_value()) << name << " ran on a closed database";
    EXPECT_EQ(error->kind(), ErrorKind::Closed) << name << ": " << error->message();
    EXPECT_EQ(error->message(), "Database is closed") << name;
  }

  // What describes the database still answers; nothing was written.
  EXPECT_TRUE(db.is_closed());
  const Database::Summary summary = db.describe();
  EXPECT_TRUE(summary.closed);
  EXPECT_EQ(summary.dimensions, 4U);
  EXPECT_EQ(summary.count, 0U);
  EXPECT_TRUE(other.check_open().ok());
  EXPECT_EQ(*other.count(nullptr), 0U);
}

}  // namespace
}  // namespace kelvara::store
