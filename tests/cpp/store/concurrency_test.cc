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

#include "store/store_inspector.h"
#include "store/vector_store.h"
#include "types/interrupt.h"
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
// searches run and complete; a write waits at the gate until a whole-file
// flush ends, and then lands. What the searches see meanwhile is the store as it was, then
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
    // The first flush writes the whole data file and holds the write at the
    // gate; a compaction lets it land while it builds (or after its swap,
    // when the write came too late for that).
    if (!compact) {
      EXPECT_FALSE(written.load());
    }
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

// ---------------------------------------------------------------- compaction beside writes

// A record as the writers last acknowledged it.
struct Expected {
  std::vector<float> vector;
  Json metadata;
};

// The acknowledged state of every id the writers touched: its record, or
// nothing once deleted.
class Model {
 public:
  void put(const std::string& id, std::vector<float> v, Json metadata) {
    std::lock_guard lock(mutex_);
    state_[id] = Expected{std::move(v), std::move(metadata)};
  }
  void update(const std::string& id, Json metadata) {
    std::lock_guard lock(mutex_);
    state_.at(id)->metadata = std::move(metadata);
  }
  void erase(const std::string& id) {
    std::lock_guard lock(mutex_);
    state_[id] = std::nullopt;
  }
  std::map<std::string, std::optional<Expected>> snapshot() {
    std::lock_guard lock(mutex_);
    return state_;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::optional<Expected>> state_;
};

float squared_l2(std::span<const float> a, std::span<const float> b) {
  float d = 0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) d += (a[i] - b[i]) * (a[i] - b[i]);
  return d;
}

// Compares a store with the model: every acknowledged record exactly once
// with its latest vector and metadata, nothing else; each record found
// first by a search for its own vector; filtered searches answering as an
// exact scan of the model does. Gives the first difference.
std::string differences(const VectorStore& store, const std::map<std::string, std::optional<Expected>>& model) {
  std::vector<std::string> live_ids;
  for (const auto& [id, e] : model) {
    const auto got = store.get(id);
    if (got.has_value() != e.has_value()) return say(id, e ? " missing" : " present after its delete");
    if (!e) continue;
    live_ids.push_back(id);
    if (got->first != e->vector) return say(id, " has an older vector");
    if (got->second != e->metadata) return say(id, " has metadata ", got->second.dump(), ", not ", e->metadata.dump());
  }
  std::vector<std::string> ids = store.ids();
  std::sort(ids.begin(), ids.end());
  if (ids != live_ids) return say("ids() lists ", std::to_string(ids.size()), " ids, not the ", std::to_string(live_ids.size()), " live");
  if (store.len() != live_ids.size()) return "len() differs from the live count";
  // Every record is in the graph and reachable: a search for its own vector
  // finds it. The graph is approximate, and the writers' vectors lie in
  // clusters far apart, so a narrow beam may miss one; a beam as wide as the
  // store reaches every node the graph connects.
  const auto finds = [&](const std::vector<float>& vector, const std::string& id, std::size_t ef) {
    SearchRequest request(vector, 1);
    request.ef = ef;
    auto hits = store.search(request);
    return hits.ok() && !hits->empty() && hits->front().id == id;
  };
  for (const auto& [id, e] : model) {
    if (!e) continue;
    if (!finds(e->vector, id, 64) && !finds(e->vector, id, std::max<std::size_t>(64, store.len())))
      return say("a search for ", id, "'s vector missed it");
  }
  // Filters on the values only the concurrent writes set, each against the
  // exact top 10 of the model's records that pass.
  for (int v = 1; v <= 4; ++v) {
    const MetadataFilter filter = MetadataFilter::eq("v", Json(v));
    const std::vector<float> query = vector_of(7, v);
    std::vector<std::pair<float, std::string>> exact;
    for (const auto& [id, e] : model) {
      if (e && e->metadata.value("v", 0) == v) exact.emplace_back(squared_l2(query, e->vector), id);
    }
    std::sort(exact.begin(), exact.end());
    if (exact.size() > 10) exact.resize(10);
    SearchRequest request(query, 10);
    request.ef = 256;
    request.filter = &filter;
    auto hits = store.search(request);
    if (!hits.ok()) return say("filtered search failed: ", hits.error().message());
    std::vector<std::string> got, want;
    for (const SearchResult& h : *hits) got.push_back(h.id);
    for (const auto& [d, id] : exact) want.push_back(id);
    if (got != want) return say("the filter v == ", std::to_string(v), " gave other records than an exact scan");
  }
  return "";
}

// The writes of one writer while a compaction builds: inserts of new
// records (one batch large enough to wait for the graph), upserts, deletes
// and in-place metadata updates of records the snapshot holds, and updates
// and deletes of records written during the build. Base records i with
// (i / 3) % WRITERS == w belong to writer w.
void write_during_build(VectorStore& store, Model& model, int w, int base, std::atomic<int>& failures) {
  const auto write = [&](const auto& body) {
    auto access = store.write_access();
    if (!access.ok() || !body()) ++failures;
  };
  const auto base_id = [](int i) { return id_of(9, i); };
  std::vector<int> mine;
  for (int i = 0; i < base; ++i) {
    if ((i / 3) % WRITERS == w && i % 3 != 0) mine.push_back(i);  // live at the snapshot
  }
  for (int j = 0; j < 60; ++j) {
    const int k = mine[static_cast<std::size_t>(j)];
    const std::string fresh = id_of(20 + w, j);
    switch (j % 6) {
      case 0: {
        Json md{{"g", j}, {"v", 1}};
        write([&] { return store.set(fresh, Vector(vector_of(20 + w, j)), md).ok(); });
        model.put(fresh, vector_of(20 + w, j), md);
        break;
      }
      case 1: {
        Json md{{"g", k}, {"v", 2}};
        write([&] { return store.set(base_id(k), Vector(vector_of(30 + w, j)), md).ok(); });
        model.put(base_id(k), vector_of(30 + w, j), md);
        break;
      }
      case 2:
        write([&] { return store.delete_batch(std::vector<std::string>{base_id(k)}).ok(); });
        model.erase(base_id(k));
        break;
      case 3: {
        Json md{{"g", k}, {"v", 3}};
        write([&] { return store.update_metadata(base_id(k), md).ok(); });
        model.update(base_id(k), md);
        break;
      }
      case 4: {
        // A record of this build, updated in place, and one deleted.
        const std::string earlier = id_of(20 + w, j - 4);
        Json md{{"g", j}, {"v", 4}};
        write([&] { return store.update_metadata(earlier, md).ok(); });
        model.update(earlier, md);
        break;
      }
      default: {
        // Replaced, then updated in place: the newest slot carries both.
        Json md{{"g", k}, {"v", 2}};
        write([&] { return store.set(base_id(k), Vector(vector_of(40 + w, j)), md).ok(); });
        model.put(base_id(k), vector_of(40 + w, j), md);
        Json later{{"g", k}, {"v", 3}};
        write([&] { return store.update_metadata(base_id(k), later).ok(); });
        model.update(base_id(k), later);
        const std::string gone = id_of(20 + w, j - 5);
        write([&] { return store.delete_batch(std::vector<std::string>{gone}).ok(); });
        model.erase(gone);
      }
    }
  }
  if (w == 0) {
    std::vector<StoreItem> batch;
    for (int i = 0; i < static_cast<int>(WAIT_FOR_GRAPH_MIN) + 50; ++i) {
      batch.push_back(StoreItem{id_of(50, i), Vector(vector_of(50, i)), Json{{"g", i}}});
      model.put(id_of(50, i), vector_of(50, i), Json{{"g", i}});
    }
    write([&] { return store.set_batch(std::move(batch)).ok(); });
  }
}

TEST(Concurrency, WritesDuringACompactionLandAndAllSurviveItsSwap) {
  TempDir dir;
  auto opened = VectorStoreOptions{}.with_dimensions(DIMS).open(dir.db());
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  VectorStore store = std::move(opened).value();
  Model model;
  constexpr int BASE = 3000;
  std::vector<StoreItem> items;
  std::vector<std::string> gone;
  for (int i = 0; i < BASE; ++i) {
    Json md{{"g", i}, {"even", i % 2 == 0}};
    items.push_back(StoreItem{id_of(9, i), Vector(vector_of(9, i)), md});
    model.put(id_of(9, i), vector_of(9, i), md);
    if (i % 3 == 0) gone.push_back(id_of(9, i));
  }
  ASSERT_TRUE(store.set_batch(std::move(items)).ok());
  ASSERT_TRUE(store.delete_batch(gone).ok());
  for (const std::string& id : gone) model.erase(id);

  // The writers run inside the build and must finish there: a write that
  // waited for the compaction would never let it end.
  std::atomic<int> failures{0};
  std::atomic<int> builds{0};
  std::string reader_error;
  test_hooks(store).during_compaction_build([&] {
    if (builds++ != 0) return;
    std::atomic<bool> done{false};
    std::thread reader([&] {
      // Searches meanwhile see each record whole and once.
      while (!done.load()) {
        const std::vector<float> query = vector_of(9, 1);
        SearchRequest request(query, 20);
        auto access = store.read_access();
        auto hits = store.search(request);
        if (!hits.ok()) {
          reader_error = hits.error().message();
          return;
        }
        std::set<std::string> seen;
        for (const SearchResult& h : *hits) {
          if (!seen.insert(h.id).second) reader_error = say(h.id, " returned twice");
        }
      }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < WRITERS; ++w) writers.emplace_back([&, w] { write_during_build(store, model, w, BASE, failures); });
    for (std::thread& t : writers) t.join();
    done.store(true);
    reader.join();
  });
  {
    auto access = store.maintenance_access();
    ASSERT_TRUE(access.ok());
    auto removed = store.compact();
    ASSERT_TRUE(removed.ok()) << removed.error().message();
    EXPECT_EQ(*removed, static_cast<std::size_t>(BASE / 3));
  }
  EXPECT_EQ(builds.load(), 1);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(reader_error, "");
  const auto expected = model.snapshot();
  {
    auto access = store.read_access();
    EXPECT_EQ(differences(store, expected), "");
  }
  store.wait_for_graph();
  EXPECT_EQ(store.pending_graph_records(), 0u);
  {
    auto access = store.exclusive_access();
    ASSERT_TRUE(store.close().ok());
  }
  auto reopened = VectorStore::open(dir.db());
  ASSERT_TRUE(reopened.ok()) << reopened.error().message();
  EXPECT_EQ(reopened->rebuilt_graph(), std::nullopt);
  EXPECT_EQ(differences(*reopened, expected), "");
}

// Only one compaction runs at a time: a second one waits for the first to
// swap (and then removes what was deleted during the first's build), and a
// close during a build waits until the build no longer reads the store; the
// compaction then ends with "Database is closed", and the close keeps every
// write.
TEST(Concurrency, ASecondCompactionOrACloseDuringABuildWaitsForIt) {
  TempDir dir;
  auto opened = VectorStoreOptions{}.with_dimensions(DIMS).open(dir.db());
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  VectorStore store = std::move(opened).value();
  std::vector<StoreItem> items;
  for (int i = 0; i < 500; ++i) items.push_back(StoreItem{id_of(0, i), Vector(vector_of(0, i)), Json{{"i", i}}});
  ASSERT_TRUE(store.set_batch(std::move(items)).ok());
  const auto delete_range = [&](int from, int to) {
    std::vector<std::string> ids;
    for (int i = from; i < to; ++i) ids.push_back(id_of(0, i));
    auto access = store.write_access();
    return store.delete_batch(ids).ok();
  };
  ASSERT_TRUE(delete_range(0, 100));

  // Waits (a while at most) until `flag` is set.
  const auto wait_for = [](const std::atomic<bool>& flag) {
    for (int i = 0; i < 3000 && !flag.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  std::atomic<int> builds{0};
  std::atomic<bool> second_in{false}, second_done{false};
  std::optional<StoreResult<std::size_t>> second;
  std::thread second_thread;
  test_hooks(store).during_compaction_build([&] {
    if (builds++ != 0) return;
    second_thread = std::thread([&] {
      auto access = store.maintenance_access();
      second_in.store(true);
      second.emplace(store.compact());
      second_done.store(true);
    });
    EXPECT_TRUE(delete_range(100, 107));
    wait_for(second_in);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(second_done.load());
  });
  {
    auto access = store.maintenance_access();
    auto removed = store.compact();
    ASSERT_TRUE(removed.ok()) << removed.error().message();
    EXPECT_EQ(*removed, 100u);
  }
  second_thread.join();
  ASSERT_TRUE(second.has_value() && second->ok());
  EXPECT_EQ(**second, 7u);
  EXPECT_EQ(builds.load(), 2);

  ASSERT_TRUE(delete_range(107, 157));
  std::atomic<bool> closing{false}, closed{false};
  std::thread closer;
  test_hooks(store).during_compaction_build([&] {
    closer = std::thread([&] {
      auto access = store.exclusive_access();
      ASSERT_TRUE(access.ok());
      closing.store(true);
      EXPECT_TRUE(store.close().ok());
      store.mark_closed();
      closed.store(true);
    });
    wait_for(closing);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(closed.load());
  });
  {
    auto access = store.maintenance_access();
    auto removed = store.compact();
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(removed.error().kind(), ErrorKind::Closed);
    EXPECT_EQ(removed.error().message(), "Database is closed");
  }
  closer.join();
  EXPECT_TRUE(closed.load());
  auto reopened = VectorStore::open(dir.db());
  ASSERT_TRUE(reopened.ok()) << reopened.error().message();
  EXPECT_EQ(reopened->len(), 343u);
  EXPECT_FALSE(reopened->get(id_of(0, 156)).has_value());
  ASSERT_TRUE(reopened->get(id_of(0, 157)).has_value());
}


// ---------------------------------------------------------------- checkpoints beside writes

// A store of BASE records id_of(9, i) with those of i % 3 == 0 deleted (as
// write_during_build expects), checkpointed once, so later checkpoints
// append; the model holds what it acknowledged.
constexpr int BASE = 600;

VectorStore checkpointed_base(const TempDir& dir, Model& model) {
  auto opened = VectorStoreOptions{}.with_dimensions(DIMS).open(dir.db());
  EXPECT_TRUE(opened.ok()) << opened.error().message();
  VectorStore store = std::move(opened).value();
  std::vector<StoreItem> items;
  std::vector<std::string> gone;
  for (int i = 0; i < BASE; ++i) {
    Json md{{"g", i}};
    items.push_back(StoreItem{id_of(9, i), Vector(vector_of(9, i)), md});
    model.put(id_of(9, i), vector_of(9, i), md);
    if (i % 3 == 0) gone.push_back(id_of(9, i));
  }
  EXPECT_TRUE(store.set_batch(std::move(items)).ok());
  EXPECT_TRUE(store.delete_batch(gone).ok());
  for (const std::string& id : gone) model.erase(id);
  EXPECT_TRUE(store.flush().ok());
  return store;
}

// Reopens the database as a process that died without close() leaves it.
std::string differences_after_a_kill(VectorStore& store, const TempDir& dir,
                                     const std::map<std::string, std::optional<Expected>>& expected) {
  {
    auto access = store.exclusive_access();
    store.discard();
  }
  auto reopened = VectorStore::open(dir.db());
  if (!reopened.ok()) return say("reopen failed: ", reopened.error().message());
  if (reopened->rebuilt_graph().has_value()) return say("the graph was rebuilt: ", *reopened->rebuilt_graph());
  return differences(*reopened, expected);
}

// The store as it stands, and its reopen as a process that died without
// close() leaves it, hold exactly `expected`.
void expect_held_now_and_after_a_kill(VectorStore& store, const TempDir& dir,
                                      const std::map<std::string, std::optional<Expected>>& expected) {
  {
    auto access = store.read_access();
    EXPECT_EQ(differences(store, expected), "");
  }
  EXPECT_EQ(differences_after_a_kill(store, dir, expected), "");
}

// A checkpoint that appends holds the store only for its cut and its log
// step: writes of every kind started while it writes its files (held there
// by the test) complete before it goes on, a large one with its records in
// the graph. The checkpoint holds what the cut saw, the log keeps the rest:
// the store and a reopen without close() hold exactly the acknowledged
// writes, and so do they after a second checkpoint, which writes the
// metadata rewritten during the first.
TEST(Concurrency, WritesCompleteWhileACheckpointWritesItsFiles) {
  TempDir dir;
  Model model;
  VectorStore store = checkpointed_base(dir, model);
  // Written before the cut: the checkpoint appends them.
  ASSERT_TRUE(store.set(id_of(8, 0), Vector(vector_of(8, 0)), Json{{"g", 0}}).ok());
  model.put(id_of(8, 0), vector_of(8, 0), Json{{"g", 0}});
  ASSERT_TRUE(store.update_metadata(id_of(9, 1), Json{{"g", 1}, {"v", 1}}).ok());
  model.update(id_of(9, 1), Json{{"g", 1}, {"v", 1}});

  std::atomic<int> failures{0};
  std::atomic<int> windows{0};
  std::atomic<bool> landed{false};
  std::thread writer;
  test_hooks(store).during_checkpoint_files([&] {
    if (windows++ != 0) return;
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    writer = std::thread([&, done] {
      for (int w = 0; w < WRITERS; ++w) write_during_build(store, model, w, BASE, failures);
      done->set_value();
    });
    landed.store(finished.wait_for(std::chrono::seconds(60)) == std::future_status::ready);
  });
  {
    auto access = store.maintenance_access();
    ASSERT_TRUE(access.ok());
    auto flushed = store.flush();
    ASSERT_TRUE(flushed.ok()) << flushed.error().message();
  }
  writer.join();
  EXPECT_EQ(windows.load(), 1);
  EXPECT_TRUE(landed.load());
  EXPECT_EQ(failures.load(), 0);
  const auto expected = model.snapshot();
  expect_held_now_and_after_a_kill(store, dir, expected);

  auto again = VectorStore::open(dir.db());
  ASSERT_TRUE(again.ok()) << again.error().message();
  {
    auto access = again->maintenance_access();
    ASSERT_TRUE(again->flush().ok());
  }
  EXPECT_EQ(differences_after_a_kill(*again, dir, expected), "");
}

// Writers insert, upsert, delete and update metadata while flushes run back
// to back and the log's bound (lowered) asks for automatic checkpoints: no
// write fails, and the store and a reopen without close() hold exactly the
// acknowledged writes.
TEST(Concurrency, WritesLandWhileCheckpointsRunBackToBack) {
  TempDir dir;
  Model model;
  VectorStore store = checkpointed_base(dir, model);
  store.set_log_bound_for_testing(40, UINT64_MAX);
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  std::string flush_error;
  int flushes = 0;
  std::thread flusher([&] {
    while (!done.load()) {
      auto access = store.maintenance_access();
      if (auto r = store.flush(); !r.ok()) {
        flush_error = r.error().message();
        return;
      }
      ++flushes;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < WRITERS; ++w) writers.emplace_back([&, w] { write_during_build(store, model, w, BASE, failures); });
  for (std::thread& t : writers) t.join();
  done.store(true);
  flusher.join();
  EXPECT_GT(flushes, 0);
  EXPECT_EQ(flush_error, "");
  EXPECT_EQ(failures.load(), 0);
  const auto expected = model.snapshot();
  store.wait_for_graph();
  expect_held_now_and_after_a_kill(store, dir, expected);
}

// A write large enough to wait for the graph commits while an automatic
// checkpoint (on the indexer thread, the one thread that indexes) writes
// its files: the checkpoint ends its window, which waits for that write to
// leave, by taking the write's records into the graph itself. Neither waits
// for the other for good, and the store and a reopen hold every write.
TEST(Concurrency, ALargeWriteDuringAnAutomaticCheckpointsFilesCompletes) {
  TempDir dir;
  Model model;
  VectorStore store = checkpointed_base(dir, model);
  store.set_log_bound_for_testing(1, UINT64_MAX);
  const int large = static_cast<int>(WAIT_FOR_GRAPH_MIN) + 10;
  std::atomic<int> windows{0};
  std::promise<bool> written;
  std::future<bool> outcome = written.get_future();
  std::thread writer;
  test_hooks(store).during_checkpoint_files([&] {
    if (windows++ != 0) return;
    writer = std::thread([&] {
      std::vector<StoreItem> items;
      for (int i = 0; i < large; ++i) items.push_back(StoreItem{id_of(7, i), Vector(vector_of(7, i)), Json{{"i", i}}});
      auto access = store.write_access();
      written.set_value(access.ok() && store.set_batch(std::move(items)).ok());
    });
    // The list commits and waits for the graph before the window ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  });
  for (int i = 0; i < 3; ++i) {
    auto access = store.write_access();
    ASSERT_TRUE(access.ok());
    ASSERT_TRUE(store.set(id_of(6, i), Vector(vector_of(6, i)), Json{{"i", i}}).ok());
    model.put(id_of(6, i), vector_of(6, i), Json{{"i", i}});
  }
  ASSERT_EQ(outcome.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "the large write and the automatic checkpoint wait for each other";
  EXPECT_TRUE(outcome.get());
  writer.join();
  EXPECT_EQ(windows.load(), 1);
  for (int i = 0; i < large; ++i) model.put(id_of(7, i), vector_of(7, i), Json{{"i", i}});
  const auto expected = model.snapshot();
  store.wait_for_graph();
  expect_held_now_and_after_a_kill(store, dir, expected);
}

// A close, a compaction and a second flush asked for while a checkpoint
// writes its files wait for it (none deadlocks), and the close keeps every
// write.
TEST(Concurrency, CallsThatNeedTheWholeStoreWaitForACheckpointWritingItsFiles) {
  TempDir dir;
  Model model;
  VectorStore store = checkpointed_base(dir, model);
  ASSERT_TRUE(store.set(id_of(8, 0), Vector(vector_of(8, 0)), Json{{"g", 0}}).ok());
  model.put(id_of(8, 0), vector_of(8, 0), Json{{"g", 0}});
  std::atomic<int> windows{0};
  std::atomic<bool> flushed{false}, compacted{false}, closed{false};
  std::thread flusher, compactor, closer;
  test_hooks(store).during_checkpoint_files([&] {
    if (windows++ != 0) return;
    // Each runs once the checkpoint ends, or finds the database closed.
    flusher = std::thread([&] {
      auto access = store.maintenance_access();
      if (access.ok()) {
        EXPECT_TRUE(store.flush().ok());
      }
      flushed.store(true);
    });
    compactor = std::thread([&] {
      auto access = store.maintenance_access();
      if (access.ok()) {
        // A close during its build ends it (as concurrency.h says).
        auto removed = store.compact();
        EXPECT_TRUE(removed.ok() || removed.error().kind() == ErrorKind::Closed) << removed.error().message();
      }
      compacted.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    closer = std::thread([&] {
      auto access = store.exclusive_access();
      if (!access.ok()) return;
      EXPECT_TRUE(store.close().ok());
      store.mark_closed();
      closed.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(flushed.load());
    EXPECT_FALSE(compacted.load());
    EXPECT_FALSE(closed.load());
    // Writes go on meanwhile.
    auto access = store.write_access();
    EXPECT_TRUE(access.ok());
    EXPECT_TRUE(store.set(id_of(8, 1), Vector(vector_of(8, 1)), Json{{"g", 1}}).ok());
    model.put(id_of(8, 1), vector_of(8, 1), Json{{"g", 1}});
  });
  {
    auto access = store.maintenance_access();
    ASSERT_TRUE(store.flush().ok());
  }
  flusher.join();
  compactor.join();
  closer.join();
  EXPECT_TRUE(closed.load());
  auto reopened = VectorStore::open(dir.db());
  ASSERT_TRUE(reopened.ok()) << reopened.error().message();
  EXPECT_EQ(differences(*reopened, model.snapshot()), "");
}


// A write that read the record it changes (an in-place metadata update
// reads its vector, an update of the vector alone its metadata) is paused
// between its validation and its commit while another write to the same id
// is acknowledged: the store and a reopen without close() agree, and hold
// the paused write applied over the other one.
TEST(Concurrency, AWriteToAnIdChangedSinceItsValidationLogsWhatItApplies) {
  struct Case {
    const char* name;
    // The paused write, and what the record then holds.
    std::function<StoreResult<void>(VectorStore&)> paused;
    std::vector<float> vector;
    Json metadata;
  };
  const std::vector<float> first = vector_of(1, 1), second = vector_of(2, 2), third = vector_of(3, 3);
  const Case cases[] = {
      {"metadata in place", [](VectorStore& s) { return s.update_metadata("a", Json{{"m", "update"}}); }, second,
       Json{{"m", "update"}}},
      {"vector alone",
       [&](VectorStore& s) { return s.update("a", Vector(third), std::nullopt); }, third, Json{{"m", "set"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto opened = VectorStoreOptions{}.with_dimensions(DIMS).open(dir.db());
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    VectorStore store = std::move(opened).value();
    ASSERT_TRUE(store.set("a", Vector(first), Json{{"m", "first"}}).ok());
    std::promise<void> paused, go;
    std::atomic<bool> once{false};
    test_hooks(store).before_commit([&] {
      if (once.exchange(true)) return;
      paused.set_value();
      go.get_future().wait();
    });
    std::thread writer([&] {
      auto access = store.write_access();
      ASSERT_TRUE(access.ok());
      auto done = c.paused(store);
      EXPECT_TRUE(done.ok()) << done.error().message();
    });
    paused.get_future().wait();
    {
      auto access = store.write_access();
      ASSERT_TRUE(store.set("a", Vector(second), Json{{"m", "set"}}).ok());
    }
    go.set_value();
    writer.join();
    test_hooks(store).before_commit(nullptr);
    std::map<std::string, std::optional<Expected>> expected;
    expected["a"] = Expected{c.vector, c.metadata};
    expect_held_now_and_after_a_kill(store, dir, expected);
  }
}

// Records replaced while the indexer builds the store's first graph (over
// the slots live when it began) reach the graph afterwards: every replaced
// record is found by its new vector, and a search returns k hits.
TEST(Concurrency, ReplacementsWrittenWhileTheFirstGraphIsBuiltReachIt) {
  auto built = VectorStoreOptions{}.with_dimensions(DIMS).build();
  ASSERT_TRUE(built.ok());
  VectorStore store = std::move(built).value();
  constexpr int N = 300, REPLACED = 180;
  std::promise<void> building, go;
  std::atomic<bool> once{false};
  test_hooks(store).during_index_round([&] {
    if (once.exchange(true)) return;
    building.set_value();
    go.get_future().wait();
  });
  std::vector<StoreItem> items;
  for (int i = 0; i < N; ++i) items.push_back(StoreItem{id_of(0, i), Vector(vector_of(0, i)), Json::object()});
  {
    auto access = store.write_access();
    ASSERT_TRUE(store.set_batch(std::move(items)).ok());
  }
  building.get_future().wait();
  std::vector<StoreItem> replacing;
  for (int i = 0; i < REPLACED; ++i)
    replacing.push_back(StoreItem{id_of(0, i), Vector(vector_of(1, i)), Json::object()});
  {
    auto access = store.write_access();
    ASSERT_TRUE(store.set_batch(std::move(replacing)).ok());
  }
  go.set_value();
  store.wait_for_graph();
  test_hooks(store).during_index_round(nullptr);
  auto access = store.read_access();
  ASSERT_TRUE(access.ok());
  EXPECT_EQ(store.pending_graph_records(), 0u);
  int misses = 0, short_answers = 0;
  for (int i = 0; i < REPLACED; ++i) {
    const std::vector<float> query = vector_of(1, i);
    auto one = store.search(SearchRequest(query, 1));
    ASSERT_TRUE(one.ok()) << one.error().message();
    if (one->empty() || one->front().id != id_of(0, i)) ++misses;
    auto ten = store.search(SearchRequest(query, 10));
    ASSERT_TRUE(ten.ok());
    if (ten->size() != 10) ++short_answers;
  }
  EXPECT_EQ(misses, 0);
  EXPECT_EQ(short_answers, 0);
}


// Closing while more records wait for the graph than writes leave behind
// (a large write its caller stopped) does not wait for them: the indexer's
// round is stopped, the graph saved as far as it is built, and the next
// open inserts the rest; every record is there and found by its own vector.
TEST(Concurrency, ClosingLeavesPendingRecordsToTheNextOpen) {
  TempDir dir;
  constexpr int N = static_cast<int>(PENDING_MAX) + 1000;
  {
    auto opened = VectorStoreOptions{}.with_dimensions(DIMS).open(dir.db());
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    VectorStore store = std::move(opened).value();
    std::atomic<bool> held{false};
    // The indexer's rounds wait here until the store stops them.
    test_hooks(store).during_index_round([&] {
      held.store(true);
      while (!Interrupt::current_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    std::vector<StoreItem> items;
    for (int i = 0; i < N; ++i) items.push_back(StoreItem{id_of(0, i), Vector(vector_of(0, i)), Json{{"i", i}}});
    {
      Interrupt stop;
      Interrupt::Scope scope(stop);
      auto access = store.write_access();
      std::thread asker([&] {
        while (!held.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        stop.request();
      });
      // Committed; its wait for the graph given up when asked.
      ASSERT_TRUE(store.set_batch(std::move(items)).ok());
      asker.join();
    }
    auto access = store.exclusive_access(VectorStore::Pending::Leave);
    ASSERT_TRUE(access.ok());
    EXPECT_EQ(store.pending_graph_records(), static_cast<std::size_t>(N));
    auto closed = store.close();
    ASSERT_TRUE(closed.ok()) << closed.error().message();
  }
  auto reopened = VectorStore::open(dir.db());
  ASSERT_TRUE(reopened.ok()) << reopened.error().message();
  auto access = reopened->read_access();
  ASSERT_TRUE(access.ok());
  EXPECT_EQ(reopened->len(), static_cast<std::size_t>(N));
  EXPECT_EQ(reopened->pending_graph_records(), 0u);
  int misses = 0;
  for (int i = 0; i < N; i += 37) {
    const std::vector<float> query = vector_of(0, i);
    auto one = reopened->search(SearchRequest(query, 1));
    ASSERT_TRUE(one.ok()) << one.error().message();
    if (one->empty() || one->front().id != id_of(0, i)) ++misses;
  }
  EXPECT_EQ(misses, 0);
}

}  // namespace
}  // namespace kelvara::store
