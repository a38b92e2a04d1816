// Writers, readers and exclusive calls on one store at once, through the
// store's accesses. Every search's answer is checked against the writes
// acknowledged before it began: a record written and acknowledged is found
// (by the graph or by the exact scan of records the graph has not taken
// yet), a deleted one is never returned, no record appears twice, and every
// hit carries its own record's metadata. Built under ThreadSanitizer in CI.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "store/vector_store.h"
#include "store_test_util.h"

namespace kelvara::store {
namespace {

using test_support::TempDir;

constexpr std::uint64_t DIMS = 8;
constexpr int WRITERS = 3;
constexpr int READERS = 2;
constexpr int OPS_PER_WRITER = 100;

std::string id_of(int writer, int i) {
  return std::string("w").append(std::to_string(writer)).append("_").append(std::to_string(i));
}

// A vector no other record has: its first value names the record.
std::vector<float> vector_of(int writer, int i) {
  std::vector<float> v(DIMS);
  std::mt19937 rng(static_cast<unsigned>(writer * 100003 + i));
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (float& x : v) x = u(rng);
  v[0] = static_cast<float>(writer * 100000 + i) * 1e-3f;
  return v;
}

// Records with i % 5 == 3 are deleted some time after they are written;
// the others are never deleted.
bool deleted_later(int i) { return i % 5 == 3; }

// What the writers have acknowledged: record -> live, in acknowledgement
// order, with the clock at which each acknowledgement happened.
class Ledger {
 public:
  void acknowledge(const std::string& id, bool live) {
    std::lock_guard lock(mutex_);
    state_[id] = {live, ++clock_};
    (live ? written_ : deleted_).push_back(id);
  }
  // A record acknowledged live (never to be deleted) and one acknowledged
  // deleted, as the ledger stands now; either may be empty.
  std::pair<std::string, std::string> pick(std::mt19937& rng) {
    std::lock_guard lock(mutex_);
    std::string live, gone;
    for (int tries = 0; tries < 8 && live.empty() && !written_.empty(); ++tries) {
      const std::string& id = written_[rng() % written_.size()];
      const int i = std::stoi(id.substr(id.find('_') + 1));
      if (!deleted_later(i)) live = id;
    }
    if (!deleted_.empty()) gone = deleted_[rng() % deleted_.size()];
    return {live, gone};
  }
  std::map<std::string, bool> snapshot() {
    std::lock_guard lock(mutex_);
    std::map<std::string, bool> out;
    for (const auto& [id, s] : state_) out[id] = s.live;
    return out;
  }

 private:
  struct State {
    bool live = false;
    std::uint64_t clock = 0;
  };
  std::mutex mutex_;
  std::map<std::string, State> state_;
  std::vector<std::string> written_, deleted_;
  std::uint64_t clock_ = 0;
};

// Concatenates its arguments (without operator+ on literals, which GCC 12
// misreads under -Wrestrict).
template <typename... Parts>
std::string say(const Parts&... parts) {
  std::string out;
  (out.append(parts), ...);
  return out;
}

std::pair<int, int> parse(const std::string& id) {
  const std::size_t cut = id.find('_');
  return {std::stoi(id.substr(1, cut - 1)), std::stoi(id.substr(cut + 1))};
}

void write_ops(VectorStore& store, Ledger& ledger, int writer, std::atomic<int>& failures) {
  int next = 0;
  std::vector<int> to_delete;
  const auto put = [&](int first, int count) {
    std::vector<StoreItem> items;
    for (int i = first; i < first + count; ++i) {
      items.push_back(StoreItem{id_of(writer, i), Vector(vector_of(writer, i)), Json{{"w", writer}, {"i", i}}});
    }
    auto access = store.write_access();
    if (!access.ok()) return ++failures, void();
    const bool ok = count == 1
                        ? store.set(items[0].id, std::move(items[0].vector), std::move(items[0].metadata)).ok()
                        : store.set_batch(std::move(items)).ok();
    if (!ok) return ++failures, void();
    for (int i = first; i < first + count; ++i) {
      ledger.acknowledge(id_of(writer, i), true);
      if (deleted_later(i)) to_delete.push_back(i);
    }
  };
  for (int op = 0; op < OPS_PER_WRITER; ++op) {
    if (op == OPS_PER_WRITER / 2) {
      // Large enough that the write waits for the graph to take it.
      put(next, static_cast<int>(WAIT_FOR_GRAPH_MIN) + 10);
      next += static_cast<int>(WAIT_FOR_GRAPH_MIN) + 10;
    } else if (op % 7 == 0) {
      put(next, 20);
      next += 20;
    } else {
      put(next, 1);
      next += 1;
    }
    if (op % 3 == 0 && !to_delete.empty()) {
      std::vector<std::string> ids;
      for (int i : to_delete) ids.push_back(id_of(writer, i));
      to_delete.clear();
      auto access = store.write_access();
      if (!access.ok() || !store.delete_batch(ids).ok()) return ++failures, void();
      for (const std::string& id : ids) ledger.acknowledge(id, false);
    }
  }
}

// One reader's checks; gives a description of the first wrong answer.
std::string read_ops(VectorStore& store, Ledger& ledger, int reader, const std::atomic<bool>& done) {
  std::mt19937 rng(static_cast<unsigned>(reader + 7));
  while (!done.load()) {
    const auto [live, gone] = ledger.pick(rng);
    if (live.empty()) {
      std::this_thread::yield();
      continue;
    }
    const auto [w, i] = parse(live);
    const std::vector<float> query = vector_of(w, i);
    const MetadataFilter by_writer = MetadataFilter::eq("w", Json(w));
    for (const MetadataFilter* filter : {static_cast<const MetadataFilter*>(nullptr), &by_writer}) {
      SearchRequest request(query, 5);
      request.ef = 256;
      request.filter = filter;
      auto access = store.read_access();
      if (!access.ok()) return "read access refused";
      auto hits = store.search(request);
      if (!hits.ok()) return say("search failed: ", hits.error().message());
      std::set<std::string> seen;
      bool found = false;
      for (const SearchResult& hit : *hits) {
        if (!seen.insert(hit.id).second) return say("record ", hit.id, " returned twice");
        const auto [hw, hi] = parse(hit.id);
        if (hit.metadata.value("w", -1) != hw || hit.metadata.value("i", -1) != hi)
          return say("record ", hit.id, " returned with another record's metadata");
        if (filter != nullptr && hw != w) return say("record ", hit.id, " does not pass the filter");
        if (hit.id == gone) return say("deleted record ", gone, " returned");
        found = found || hit.id == live;
      }
      if (!found) return say("acknowledged record ", live, " not found", filter ? " (filtered)" : "");
    }
    if (!gone.empty()) {
      const auto [gw, gi] = parse(gone);
      const std::vector<float> gone_query = vector_of(gw, gi);
      SearchRequest request(gone_query, 3);
      auto access = store.read_access();
      auto hits = store.search(request);
      if (!hits.ok()) return say("search failed: ", hits.error().message());
      for (const SearchResult& hit : *hits)
        if (hit.id == gone) return say("deleted record ", gone, " returned");
    }
  }
  return "";
}

TEST(Concurrency, SearchesSeeEveryAcknowledgedWriteExactlyOnceWhileWritesFlushesAndCompactionsRun) {
  TempDir dir;
  auto opened = VectorStoreOptions{}.with_dimensions(DIMS).open(dir.db());
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  VectorStore store = std::move(opened).value();
  Ledger ledger;
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};

  std::vector<std::thread> writers;
  for (int w = 0; w < WRITERS; ++w) writers.emplace_back([&, w] { write_ops(store, ledger, w, failures); });
  std::vector<std::string> wrong(READERS);
  std::vector<std::thread> readers;
  for (int r = 0; r < READERS; ++r) readers.emplace_back([&, r] { wrong[r] = read_ops(store, ledger, r, done); });
  // Flushes and compactions under their own access, which searches run
  // beside.
  std::string exclusive_error;
  std::thread exclusive([&] {
    for (int round = 0; !done.load(); ++round) {
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
      auto access = store.maintenance_access();
      if (!access.ok()) {
        exclusive_error = access.error().message();
        return;
      }
      std::optional<Error> failed;
      if (round % 4 == 3) {
        if (auto r = store.compact(); !r.ok()) failed = r.error();
      } else if (auto r = store.flush(); !r.ok()) {
        failed = r.error();
      }
      if (failed) {
        exclusive_error = failed->message();
        return;
      }
    }
  });
  for (std::thread& t : writers) t.join();
  done.store(true);
  for (std::thread& t : readers) t.join();
  exclusive.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(exclusive_error, "");
  for (int r = 0; r < READERS; ++r) EXPECT_EQ(wrong[r], "") << "reader " << r;

  // Every acknowledged write, and nothing else, survives a reopen.
  const std::map<std::string, bool> acknowledged = ledger.snapshot();
  std::size_t live = 0;
  for (const auto& [id, is_live] : acknowledged) live += is_live ? 1 : 0;
  store.wait_for_graph();
  EXPECT_EQ(store.pending_graph_records(), 0u);
  ASSERT_TRUE(store.close().ok());
  auto reopened = VectorStore::open(dir.db());
  ASSERT_TRUE(reopened.ok()) << reopened.error().message();
  EXPECT_EQ(reopened->len(), live);
  for (const auto& [id, is_live] : acknowledged) {
    const auto [w, i] = parse(id);
    const auto record = reopened->get(id);
    ASSERT_EQ(record.has_value(), is_live) << id;
    if (record) {
      EXPECT_EQ(record->first, vector_of(w, i)) << id;
    }
  }
}

// A flush or compaction holds its access while searches, lookups and text
// searches run and complete; a write waits at the gate until it ends, and
// then lands. What the searches see meanwhile is the store as it was, then
// (after a compaction's swap) the compacted store: the same records.
void searches_complete_beside_flush_and_compaction(bool sq8) {
  TempDir dir;
  VectorStoreOptions options;
  options.dimensions = DIMS;
  options.quantization = sq8;
  auto opened = options.open(dir.db());
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  VectorStore store = std::move(opened).value();
  ASSERT_TRUE(store.enable_text_search().ok());
  std::vector<StoreItem> items;
  for (int i = 0; i < 600; ++i) {
    StoreItem item{id_of(0, i), Vector(vector_of(0, i)), Json{{"w", 0}, {"i", i}}};
    item.text = i % 2 == 0 ? "even record" : "odd record";
    items.push_back(std::move(item));
  }
  ASSERT_TRUE(store.set_batch(std::move(items)).ok());
  std::vector<std::string> gone;
  for (int i = 0; i < 600; i += 4) gone.push_back(id_of(0, i));
  ASSERT_TRUE(store.delete_batch(gone).ok());

  // One search of each kind, checked; run on another thread.
  const auto search_all = [&]() -> std::string {
    auto access = store.read_access();
    if (!access.ok()) return "read access refused";
    const std::vector<float> query = vector_of(0, 7);
    SearchRequest request(query, 3);
    request.ef = 64;
    auto hits = store.search(request);
    if (!hits.ok() || std::ranges::none_of(*hits, [&](const SearchResult& h) { return h.id == id_of(0, 7); }))
      return "vector search missed w0_7";
    if (!store.get(id_of(0, 9)).has_value() || store.get(id_of(0, 8)).has_value()) return "lookup wrong";
    auto text = store.search_text("even", 1000);
    if (!text.ok()) return say("text search failed: ", text.error().message());
    if (text->size() != 150) return say("text search found ", std::to_string(text->size()), " records, not 150");
    return "";
  };
  // Runs search_all on a thread joined once the access is released: a
  // search that waits for the call counts as not done, and the test ends.
  std::vector<std::thread> searchers;
  const auto on_another_thread = [&]() -> std::string {
    auto promise = std::make_shared<std::promise<std::string>>();
    std::future<std::string> done = promise->get_future();
    searchers.emplace_back([promise, &search_all] { promise->set_value(search_all()); });
    if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return "did not complete";
    return done.get();
  };

  for (const bool compact : {false, true}) {
    SCOPED_TRACE(compact ? "compact" : "flush");
    std::optional<VectorStore::MaintenanceAccess> held;
    {
      auto access = store.maintenance_access();
      ASSERT_TRUE(access.ok());
      held.emplace(std::move(access).value());
    }
    EXPECT_EQ(on_another_thread(), "");
    std::atomic<bool> written{false};
    std::thread writer([&] {
      auto w = store.write_access();
      ASSERT_TRUE(w.ok());
      ASSERT_TRUE(store.set(id_of(1, compact ? 1 : 0), Vector(vector_of(1, 0)), Json{{"w", 1}}).ok());
      written.store(true);
    });
    if (compact) {
      auto removed = store.compact();
      ASSERT_TRUE(removed.ok()) << removed.error().message();
      EXPECT_EQ(*removed, 150u);
    } else {
      ASSERT_TRUE(store.flush().ok());
    }
    EXPECT_EQ(on_another_thread(), "");
    EXPECT_FALSE(written.load());  // held at the gate
    held.reset();
    writer.join();
    for (std::thread& t : searchers) t.join();
    searchers.clear();
    EXPECT_TRUE(written.load());
  }
  {
    // The writes' indexer may still run: close as the binding does.
    auto access = store.exclusive_access();
    ASSERT_TRUE(access.ok());
    EXPECT_EQ(store.len(), 452u);
    ASSERT_TRUE(store.close().ok());
  }
  auto reopened = VectorStore::open(dir.db());
  ASSERT_TRUE(reopened.ok()) << reopened.error().message();
  EXPECT_EQ(reopened->len(), 452u);
  EXPECT_EQ(reopened->get(id_of(0, 8)), std::nullopt);
  ASSERT_TRUE(reopened->get(id_of(0, 9)).has_value());
  EXPECT_EQ(reopened->get(id_of(0, 9))->first, vector_of(0, 9));
  EXPECT_EQ(reopened->rebuilt_graph(), std::nullopt);
}

TEST(Concurrency, SearchesCompleteWhileAFlushOrCompactionHoldsTheStore) {
  // An SQ8 graph's flush freezes a copy of the graph for its save and swaps
  // it in once the checkpoint stands.
  for (const bool sq8 : {false, true}) {
    SCOPED_TRACE(sq8 ? "sq8" : "full precision");
    searches_complete_beside_flush_and_compaction(sq8);
  }
}

// The group commit: many writers at once each get their own slots back and
// share syncs; the first write, which fixes the dimension, runs alone, and a
// writer of the wrong dimension queued behind it is refused.
TEST(Concurrency, ConcurrentFirstWritesFixOneDimensionAndRefuseTheOther) {
  auto built = VectorStoreOptions{}.build();
  ASSERT_TRUE(built.ok());
  VectorStore store = std::move(built).value();
  std::vector<std::thread> threads;
  std::atomic<int> accepted8{0}, accepted4{0}, refused{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const std::size_t dims = t % 2 == 0 ? 8 : 4;
      auto access = store.write_access();
      auto r = store.set(std::string("t").append(std::to_string(t)), Vector(std::vector<float>(dims, 0.5f + static_cast<float>(t))),
                         Json::object());
      if (r.ok() && dims == 8) {
        accepted8++;
      } else if (r.ok()) {
        accepted4++;
      } else {
        EXPECT_EQ(r.error().kind(), ErrorKind::Dimension) << r.error().message();
        refused++;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(refused.load(), 4);
  EXPECT_TRUE(accepted8.load() == 4 || accepted4.load() == 4);
  EXPECT_EQ(store.len(), 4u);
}

}  // namespace
}  // namespace kelvara::store
