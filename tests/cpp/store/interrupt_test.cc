// Long store calls stopped by the caller's Interrupt: a write stopped before
// its log group is synced changes nothing, in memory or on disk; one whose
// sync is done completes, leaving the graph to be rebuilt; a graph build, a
// compaction, a batch search and a copy of every record stop and leave the
// store as it was.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "io/fault.h"
#include "store_test_util.h"
#include "types/interrupt.h"
#include "store/store_inspector.h"
#include "store/vector_store.h"

namespace kelvara::store {
namespace {

using test_support::cat;
using test_support::open_ok;
using test_support::TempDir;

constexpr std::size_t DIMS = 8;
// More than the lazy build's threshold.
constexpr std::size_t COUNT = 300;

std::vector<float> vec(std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::vector<float> v(DIMS);
  for (float& x : v) x = unit(rng);
  return v;
}

std::vector<StoreItem> items(const char* prefix, std::size_t n, std::uint32_t seed = 0) {
  std::vector<StoreItem> out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(StoreItem{cat(prefix, std::to_string(i)), Vector(vec(seed + static_cast<std::uint32_t>(i))),
                            Json::object({{"n", i}})});
  }
  return out;
}

VectorStore persistent(const std::string& path) {
  auto opened = VectorStore::open_with_options(path, VectorStoreOptions{}.with_dimensions(DIMS));
  EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().message());
  return std::move(opened).value();
}

void expect_interrupted(const Error& e) {
  EXPECT_EQ(e.kind(), ErrorKind::Interrupted);
  EXPECT_EQ(e.message(), "Interrupted");
}

TEST(Interrupt, AWriteStoppedBeforeItsLogGroupChangesNothing) {
  struct Case {
    const char* name;
    std::function<Error(VectorStore&)> write;
  };
  const std::vector<Case> cases = {
      {"set", [](VectorStore& s) { return s.set("new", Vector(vec(7)), Json::object()).error(); }},
      {"set_batch", [](VectorStore& s) { return s.set_batch(items("new", 50, 1000)).error(); }},
      {"set_items with text",
       [](VectorStore& s) {
         std::vector<StoreItem> batch = items("new", 50, 1000);
         batch[3].text = "some words";
         return s.set_items(std::move(batch)).error();
       }},
      {"set_rows",
       [](VectorStore& s) {
         std::vector<float> rows;
         std::vector<std::string> ids;
         for (std::uint32_t i = 0; i < 50; ++i) {
           ids.push_back(cat("new", std::to_string(i)));
           const std::vector<float> v = vec(1000 + i);
           rows.insert(rows.end(), v.begin(), v.end());
         }
         return s.set_rows(std::move(ids), rows, DIMS, {}).error();
       }},
      {"replacing set_batch", [](VectorStore& s) { return s.set_batch(items("old", 50, 1000)).error(); }},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.db(c.name);
    {
      VectorStore store = persistent(path);
      ASSERT_TRUE(store.set_batch(items("old", COUNT)).ok());
      Interrupt stop;
      stop.request();
      {
        Interrupt::Scope scope(stop);
        expect_interrupted(c.write(store));
      }
      EXPECT_EQ(store.len(), COUNT);
      EXPECT_FALSE(store.contains("new0"));
      EXPECT_EQ(store.get("old0")->first, vec(0));
      if (store.has_text_search()) {
        EXPECT_TRUE(store.search_text("words", 10)->empty());
      }
    }
    VectorStore reopened = open_ok(path);
    EXPECT_EQ(reopened.len(), COUNT);
    EXPECT_FALSE(reopened.contains("new0"));
    EXPECT_EQ(reopened.get("old0")->first, vec(0));
  }
}

// Requests the Interrupt when the log is synced: the write is durable from
// that moment on.
io::Decision request_at_log_sync(void* context, const io::OpEvent& event) {
  if (event.op == io::Op::Sync && event.path.ends_with(".wal")) static_cast<Interrupt*>(context)->request();
  return {};
}

TEST(Interrupt, AWriteWhoseLogIsSyncedCompletesAndTheGraphIsRebuiltLater) {
  TempDir dir;
  const std::string path = dir.db();
  {
    VectorStore store = persistent(path);
    Interrupt stop;
    io::set_fault_hook(request_at_log_sync, &stop);
    StoreResult<std::vector<std::uint32_t>> written = [&] {
      Interrupt::Scope scope(stop);
      return store.set_batch(items("r", COUNT));
    }();
    io::clear_fault_hook();
    ASSERT_TRUE(written.ok()) << written.error().message();
    EXPECT_TRUE(stop.requested());
    EXPECT_EQ(written->size(), COUNT);
    EXPECT_EQ(store.len(), COUNT);
    // The build over the new records was cut short: no graph, and the next
    // search builds one.
    EXPECT_TRUE(store.needs_index_rebuild());
    ASSERT_TRUE(store.read_access(VectorStore::ReadNeed::Graph).ok());
    EXPECT_FALSE(store.needs_index_rebuild());
    const std::vector<float> query = vec(5);
    SearchRequest request(query, 1);
    auto hits = store.search(request);
    ASSERT_TRUE(hits.ok());
    EXPECT_EQ(hits->front().id, "r5");
  }
  VectorStore reopened = open_ok(path);
  EXPECT_EQ(reopened.len(), COUNT);
  EXPECT_EQ(reopened.get("r299")->first, vec(299));
}

TEST(Interrupt, GraphBuildCompactionBatchSearchAndItemsStopLeavingTheStoreAsItWas) {
  auto built = VectorStoreOptions{}.with_dimensions(DIMS).build();
  ASSERT_TRUE(built.ok());
  VectorStore store = std::move(built).value();
  ASSERT_TRUE(store.set_batch(items("r", COUNT)).ok());
  ASSERT_TRUE(store.delete_batch(std::vector<std::string>{"r1", "r2"}).ok());
  VectorStoreInspector inspect(store);
  test_hooks(store).drop_graph();  // as after a write whose graph work was cut short
  ASSERT_TRUE(store.needs_index_rebuild());

  Interrupt stop;
  stop.request();
  {
    Interrupt::Scope scope(stop);
    expect_interrupted(store.read_access(VectorStore::ReadNeed::Graph).error());
    EXPECT_TRUE(store.needs_index_rebuild());

    expect_interrupted(store.compact().error());
    EXPECT_EQ(inspect.records.deleted().cardinality(), 2u);
    EXPECT_EQ(inspect.records.slots().size(), COUNT);

    const std::vector<Vector> queries = {Vector(vec(3)), Vector(vec(4))};
    SearchRequest request;
    request.k = 3;
    for (const auto& outcome : store.search_batch(queries, request)) expect_interrupted(outcome.error());

    EXPECT_LT(store.items().size(), store.len());
  }
  // Without the request every one of them runs.
  EXPECT_EQ(store.compact().value(), 2u);
  EXPECT_EQ(store.items().size(), COUNT - 2);
  EXPECT_FALSE(store.needs_index_rebuild());
}

}  // namespace
}  // namespace kelvara::store
