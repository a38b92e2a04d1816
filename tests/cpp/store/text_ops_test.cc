// The store's text index: enabling, writes with text, deletion, the flush
// (commit before the log is emptied, no rewrite when nothing changed), the
// open's reconciliation, and hybrid search.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "io/fault.h"
#include "kelv/format.h"
#include "storage/database_paths.h"
#include "text/bm25.h"
#include "store/filter.h"
#include "store/vector_store.h"
#include "store/store_test_util.h"
#include "store/store_inspector.h"


namespace kelvara::store {
namespace {

namespace fs = std::filesystem;

using test_support::TempDir;

template <typename T>
T ok(StoreResult<T>&& r) {
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return std::move(r).value();
}
void ok(StoreResult<void>&& r) { EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message()); }

VectorStore memory_store_with_text() {
  VectorStore s = ok(VectorStoreOptions{}.build());
  ok(s.enable_text_search());
  return s;
}

std::vector<std::string> text_ids(const VectorStore& s, const std::string& query) {
  std::vector<std::string> ids;
  for (const auto& hit : ok(s.search_text(query, 100))) ids.push_back(hit.id);
  return ids;
}

Json with_text(const std::string& text) { return Json{{"text", text}}; }

TEST(StoreText, EnablingAndNotEnabled) {
  VectorStore s = ok(VectorStoreOptions{}.build());
  EXPECT_FALSE(s.has_text_search());
  const std::string not_enabled = "Text search not enabled. Call enable_text_search() first.";
  auto refused = s.set_with_text("a", Vector({1.0f, 2.0f}), "apple", Json::object());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), not_enabled);
  EXPECT_EQ(s.len(), 0u);
  ASSERT_FALSE(s.search_text("apple", 5).ok());
  EXPECT_EQ(s.search_text("apple", 5).error().message(), not_enabled);

  // A budget below the minimum leaves text search off; a later call works,
  // and a second enabling with another budget changes nothing.
  text::TextSearchConfig tiny{14};
  EXPECT_FALSE(s.enable_text_search_with_config(tiny).ok());
  EXPECT_FALSE(s.has_text_search());
  ok(s.enable_text_search_with_config(text::TextSearchConfig{50}));
  EXPECT_TRUE(s.has_text_search());
  ok(s.enable_text_search_with_config(tiny));
  EXPECT_TRUE(s.has_text_search());
}

TEST(StoreText, WritesDeletesAndRefusedWrites) {
  VectorStore s = memory_store_with_text();
  ok(s.set_with_text("a", Vector({0.0f, 0.0f}), "apple", with_text("apple")));
  ok(s.set_with_text("b", Vector({1.0f, 0.0f}), "banana", with_text("banana")));
  EXPECT_EQ(text_ids(s, "apple"), std::vector<std::string>{"a"}) << "searchable before any flush";
  ok(s.flush());
  EXPECT_EQ(text_ids(s, "apple"), std::vector<std::string>{"a"});

  // Re-writing an id with new text: found by the new word only.
  ok(s.set_with_text("a", Vector({0.0f, 1.0f}), "cherry", with_text("cherry")));
  ok(s.flush());
  EXPECT_TRUE(text_ids(s, "apple").empty());
  EXPECT_EQ(text_ids(s, "cherry"), std::vector<std::string>{"a"});

  // Refused writes (wrong dimension, non-finite value) change no search
  // result: neither the new text nor the deletion of the old one lands.
  EXPECT_FALSE(s.set_with_text("a", Vector({1.0f, 2.0f, 3.0f}), "durian", with_text("durian")).ok());
  EXPECT_FALSE(s.set_with_text("b", Vector({NAN, 0.0f}), "durian", with_text("durian")).ok());
  EXPECT_FALSE(s.set_with_text("new", Vector({1.0f}), "durian", with_text("durian")).ok());
  EXPECT_TRUE(text_ids(s, "durian").empty());
  EXPECT_EQ(text_ids(s, "cherry"), std::vector<std::string>{"a"});
  ok(s.flush());
  EXPECT_TRUE(text_ids(s, "durian").empty());
  EXPECT_EQ(text_ids(s, "cherry"), std::vector<std::string>{"a"});
  EXPECT_EQ(text_ids(s, "banana"), std::vector<std::string>{"b"});

  // Deleting removes the text at once.
  const std::vector<std::string> gone = {"b"};
  EXPECT_EQ(ok(s.delete_batch(gone)), 1u);
  EXPECT_TRUE(text_ids(s, "banana").empty());
  ok(s.flush());
  EXPECT_TRUE(text_ids(s, "banana").empty());
}

TEST(StoreText, TextSurvivesReopenAndDeadIdsLoseText) {
  TempDir dir;
  {
    VectorStore s = ok(VectorStore::open(dir.db()));
    ok(s.enable_text_search());
    ok(s.set_with_text("a", Vector({0.0f, 0.0f}), "apple", with_text("apple")));
    ok(s.set_with_text("b", Vector({1.0f, 0.0f}), "banana", with_text("banana")));
    ok(s.flush());
    // Written and deleted after the flush, then dropped without one: only
    // the log knows.
    ok(s.set_with_text("c", Vector({2.0f, 0.0f}), "cherry", with_text("cherry")));
    const std::vector<std::string> gone = {"a"};
    ok(s.delete_batch(gone));
  }
  {
    VectorStore s = ok(VectorStore::open(dir.db()));
    ASSERT_TRUE(s.has_text_search());
    EXPECT_EQ(text_ids(s, "cherry"), std::vector<std::string>{"c"});
    EXPECT_TRUE(text_ids(s, "apple").empty());
    EXPECT_EQ(text_ids(s, "banana"), std::vector<std::string>{"b"});
  }
  // No new database goes over the old text directory: it would answer with
  // its predecessor's text.
  fs::remove(storage::DatabasePaths::of(dir.db()).data_file);
  fs::remove(dir.db() + ".wal");
  auto refused = VectorStore::open(dir.db());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Corruption);
  EXPECT_FALSE(fs::exists(storage::DatabasePaths::of(dir.db()).data_file));
}

TEST(StoreText, FlushWithNothingChangedWritesNoDataFile) {
  TempDir dir;
  VectorStore s = ok(VectorStore::open(dir.db()));
  ok(s.enable_text_search());
  ok(s.set_with_text("a", Vector({0.0f, 0.0f}), "apple", with_text("apple")));
  ok(s.flush());
  const std::string data = storage::DatabasePaths::of(dir.db()).data_file;
  struct stat before {};
  ASSERT_EQ(::stat(data.c_str(), &before), 0);
  ok(s.flush());
  struct stat after {};
  ASSERT_EQ(::stat(data.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino) << "an unchanged store must not rewrite its data file";

  // Pending text alone is still committed, and any real change writes.
  ok(s.enable_text_search());
  ok(s.set_with_text("a2", Vector({0.0f, 1.0f}), "apricot", with_text("apricot")));
  ok(s.flush());
  // A checkpoint appends to the data file.
  struct stat changed {};
  ASSERT_EQ(::stat(data.c_str(), &changed), 0);
  EXPECT_GT(changed.st_size, before.st_size);
  EXPECT_EQ(text_ids(s, "apricot"), std::vector<std::string>{"a2"});
  ASSERT_TRUE(s.set_ef_search(77).ok());
  ok(s.flush());
  struct stat settings {};
  ASSERT_EQ(::stat(data.c_str(), &settings), 0);
  EXPECT_GT(settings.st_size, changed.st_size) << "a changed setting must reach the data file";
}

// ---- crashes inside a flush: a child process (this binary re-run on one
// scenario) writes text and dies at a chosen file operation of its flush.

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

int run_child(const std::string& path, const std::string& crash_op, const std::string& crash_path) {
  return test_support::run_test_child("TextChild.DISABLED_Run",
                                      {"KELVARA_TEXT_CHILD=1", "KELVARA_CHILD_PATH=" + path, "CRASH_OP=" + crash_op,
                                       "CRASH_PATH=" + crash_path});
}

TEST(TextChild, DISABLED_Run) {
  if (env("KELVARA_TEXT_CHILD").empty()) return;
  auto store = VectorStore::open(env("KELVARA_CHILD_PATH"));
  if (!store || !store->enable_text_search().ok()) std::_Exit(3);
  if (!store->set_with_text("a", Vector({1.0f, 0.0f}), "apple", with_text("apple")).ok()) std::_Exit(4);
  if (!store->flush().ok()) std::_Exit(5);
  if (!store->set_with_text("k", Vector({0.0f, 1.0f}), "kiwi", with_text("kiwi")).ok()) std::_Exit(6);
  const std::vector<std::string> gone = {"a"};
  if (!store->delete_batch(gone).ok()) std::_Exit(7);
  static io::FaultInjector injector;
  injector.only_paths_containing(env("CRASH_PATH"));
  injector.crash_at(static_cast<io::Op>(std::stoi(env("CRASH_OP"))), 1);
  injector.install();
  (void)store->flush();
  std::_Exit(8);  // the crash point was never reached
}

TEST(StoreText, AKillAnywhereInAFlushKeepsTextInLineWithRecords) {
  // Inside the text commit, inside the data file's checkpoint, at the log's reset
  // and after it: whatever the flush got done, the reopened store finds the new
  // text and not the deleted record's.
  struct Point {
    io::Op op;
    const char* path;
  };
  const std::vector<Point> points = {
      {io::Op::Rename, "meta.json"},
      {io::Op::Sync, "db.kelv"},  // the appended checkpoint's records, before its footer
      {io::Op::Truncate, "db.wal"},
      {io::Op::Sync, "db.wal"},  // the log already emptied
  };
  for (const Point& p : points) {
    SCOPED_TRACE(std::string(io::op_name(p.op)) + " " + p.path);
    TempDir dir;
    const int status = run_child(dir.db(), std::to_string(static_cast<int>(p.op)), p.path);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    VectorStore s = ok(VectorStore::open(dir.db()));
    ASSERT_TRUE(s.has_text_search());
    EXPECT_EQ(text_ids(s, "kiwi"), std::vector<std::string>{"k"});
    // Straight from the index, not through the record table's check.
    auto raw = ok(inspect(s).text_index->search("apple", 5));
    EXPECT_TRUE(raw.empty());
  }
}

TEST(StoreText, EnablingFailingAtAnyDurableOperationLeavesTextSearchOff) {
  // Records carrying text before text search is on: enabling indexes them.
  auto setup = [](const std::string& path) {
    VectorStore s = ok(VectorStore::open(path));
    ok(s.set("a", Vector({1.0f, 0.0f}), with_text("apple")));
    ok(s.set("b", Vector({0.0f, 1.0f}), Json{{"n", 1}}));
    ok(s.flush());
    return s;
  };
  // Every durable operation of a successful enabling, as fault points.
  std::vector<std::pair<io::Op, std::uint64_t>> points;
  {
    TempDir dir;
    VectorStore s = setup(dir.db());
    io::FaultInjector recorder;
    recorder.install();
    ok(s.enable_text_search());
    recorder.uninstall();
    std::map<io::Op, std::uint64_t> seen;
    for (const io::OpEvent& e : recorder.events()) points.emplace_back(e.op, ++seen[e.op]);
  }
  ASSERT_GE(points.size(), 4u);
  for (const auto& [op, nth] : points) {
    SCOPED_TRACE(std::string(io::op_name(op)) + " #" + std::to_string(nth));
    TempDir dir;
    {
      VectorStore s = setup(dir.db());
      io::FaultInjector faults;
      faults.fail_at(op, nth, EIO);
      faults.install();
      auto enabled = s.enable_text_search();
      faults.uninstall();
      ASSERT_FALSE(enabled.ok());
      EXPECT_FALSE(s.has_text_search());
      EXPECT_FALSE(fs::exists(storage::DatabasePaths::of(dir.db()).text_index_dir));
      ok(s.flush());
    }
    {
      VectorStore s = ok(VectorStore::open(dir.db()));
      EXPECT_FALSE(s.has_text_search());
      // Enabling again works, and holds the text the records carry.
      ok(s.enable_text_search());
      EXPECT_EQ(text_ids(s, "apple"), std::vector<std::string>{"a"});
    }
    VectorStore s = ok(VectorStore::open(dir.db()));
    ASSERT_TRUE(s.has_text_search());
    EXPECT_EQ(text_ids(s, "apple"), std::vector<std::string>{"a"});
  }
}

// L2 in 4 dimensions: the end-to-end example of the hybrid search.
VectorStore fruit_store() {
  VectorStore s = memory_store_with_text();
  ok(s.set_with_text("a", Vector({0, 0, 0, 0}), "apple", with_text("apple")));
  ok(s.set_with_text("b", Vector({3, 4, 0, 0}), "banana", with_text("banana")));
  ok(s.set_with_text("c", Vector({10, 0, 0, 0}), "cherry", with_text("cherry")));
  ok(s.flush());
  return s;
}

TEST(StoreHybrid, FusedScoresWithSubscores) {
  VectorStore s = fruit_store();
  const std::vector<float> q = {0, 0, 0, 0};
  auto got = ok(s.search_hybrid_with_subscores(q, "banana", 3, nullptr, std::nullopt, std::nullopt));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].first.id, "b");
  EXPECT_EQ(got[0].first.score, 0.016261237f);
  EXPECT_EQ(got[0].first.keyword_score, 0.98082924f);
  EXPECT_EQ(got[0].first.semantic_score, 5.0f);
  EXPECT_EQ(got[0].second, with_text("banana"));
  EXPECT_EQ(got[1].first.id, "a");
  EXPECT_EQ(got[1].first.score, 0.008196721f);
  EXPECT_FALSE(got[1].first.keyword_score.has_value());
  EXPECT_EQ(got[1].first.semantic_score, 0.0f);
  EXPECT_EQ(got[2].first.id, "c");
  EXPECT_EQ(got[2].first.score, 0.007936508f);
  EXPECT_EQ(got[2].first.semantic_score, 10.0f);

  auto plain = ok(s.search_hybrid(q, "banana", 3, nullptr, std::nullopt, std::nullopt));
  ASSERT_EQ(plain.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(std::get<0>(plain[i]), got[i].first.id);
    EXPECT_EQ(std::get<1>(plain[i]), got[i].first.score);
  }
}

TEST(StoreHybrid, Preconditions) {
  VectorStore empty = memory_store_with_text();
  const std::vector<float> q = {0, 0};
  auto r = empty.search_hybrid(q, "x", 3, nullptr, std::nullopt, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Query dimension mismatch: expected 0, got 2");

  VectorStore no_text = ok(VectorStoreOptions{}.build());
  ok(no_text.set("a", Vector({0.0f, 0.0f}), Json::object()));
  r = no_text.search_hybrid(q, "x", 3, nullptr, std::nullopt, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Text search not enabled. Call enable_text_search() first.");

  VectorStore s = fruit_store();
  const std::vector<float> q4 = {0, 0, 0, 0};
  r = s.search_hybrid(q4, "-banana", 3, nullptr, std::nullopt, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidQuery);
  EXPECT_EQ(r.error().message(), "Invalid query: Only excluding terms given");
  // Huge k: candidate counts saturate; every candidate comes back.
  auto all = ok(s.search_hybrid(q4, "banana", std::numeric_limits<std::size_t>::max() / 3, nullptr, std::nullopt,
                                std::nullopt));
  EXPECT_EQ(all.size(), 3u);
}

// Four threads search while a writer rewrites, deletes and flushes, under a
// reader-writer lock as the module holds it. Every answer must be exactly
// what the records visible to that search say: a word unique to one write
// finds its id only while that write is the id's live record, and the word
// all texts share finds every live id with the BM25 score of the moment.
TEST(StoreText, SearchesBesideAWriterSeeExactlyTheVisibleRecords) {
  TempDir dir;
  VectorStore s = ok(VectorStore::open(dir.db()));
  ok(s.enable_text_search());
  std::shared_mutex lock;
  constexpr int IDS = 40;
  constexpr int WRITES = 500;
  auto id_of = [](int n) { return std::string("r").append(std::to_string(n % IDS)); };
  auto text_of = [](int n) { return std::string("common w").append(std::to_string(n)); };
  std::atomic<bool> done{false};
  std::atomic<int> written{0};
  std::atomic<long> checked{0};
  std::vector<std::string> failures[4];

  std::vector<std::thread> searchers;
  for (int t = 0; t < 4; ++t) {
    searchers.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      while (!done.load()) {
        std::shared_lock<std::shared_mutex> read(lock);
        const int upto = written.load();
        const int n = upto == 0 ? 0 : static_cast<int>(rng() % static_cast<unsigned>(upto));
        const std::string word = std::string("w").append(std::to_string(n));
        auto unique = s.search_text(word, 10);
        auto common = s.search_text("common", 100);
        if (!unique.ok() || !common.ok()) {
          failures[t].push_back("search failed");
          return;
        }
        // The unique word: the id, if its live record holds this text.
        auto record = s.get(id_of(n));
        const bool holds = record && record->second.value("text", std::string()) == text_of(n);
        std::vector<std::string> want;
        if (holds) want.push_back(id_of(n));
        std::vector<std::string> got;
        for (const auto& h : unique.value()) got.push_back(h.id);
        if (got != want) failures[t].push_back(word);
        // The shared word: every live id once, each with tf 1 in a
        // two-token text among only such texts.
        std::set<std::string> live, found;
        for (int i = 0; i < IDS; ++i) {
          if (s.get(id_of(i))) live.insert(id_of(i));
        }
        const double N = static_cast<double>(live.size());
        const float score = static_cast<float>(text::bm25_term(text::bm25_idf(N, N), 1.0, 2.0, 2.0));
        for (const auto& h : common.value()) {
          found.insert(h.id);
          if (h.score != score) failures[t].push_back(std::string("score of ").append(h.id));
        }
        if (found != live || common->size() != live.size()) failures[t].push_back("common");
        checked.fetch_add(1);
        read.unlock();
        // The lock prefers readers: leave the writer a gap.
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    });
  }
  std::mt19937 rng(99);
  for (int n = 0; n < WRITES; ++n) {
    std::unique_lock<std::shared_mutex> write(lock);
    if (rng() % 5 == 0) {
      const std::vector<std::string> gone = {id_of(static_cast<int>(rng() % IDS))};
      ok(s.delete_batch(gone));
    }
    ok(s.set_with_text(id_of(n), Vector({static_cast<float>(n), 0.0f}), text_of(n), with_text(text_of(n))));
    if (n % 100 == 0) ok(s.flush());
    written.store(n + 1);
  }
  done.store(true);
  for (auto& t : searchers) t.join();
  for (const auto& f : failures) EXPECT_TRUE(f.empty()) << f.size() << " wrong answers, first: " << f.front();
  EXPECT_GT(checked.load(), 0);
}

TEST(StoreHybrid, FilterRestrictsTextListBeforeRanking) {
  VectorStore s = memory_store_with_text();
  ok(s.set_with_text("x", Vector({5.0f, 0.0f}), "word", Json{{"lang", "de"}, {"text", "word"}}));
  ok(s.set_with_text("y", Vector({6.0f, 0.0f}), "word filler filler filler",
                     Json{{"lang", "en"}, {"text", "word filler filler filler"}}));
  ok(s.flush());
  const std::vector<float> q = {0.0f, 0.0f};
  ASSERT_EQ(text_ids(s, "word"), (std::vector<std::string>{"x", "y"})) << "fixture: x outranks y";
  MetadataFilter en = MetadataFilter::eq("lang", Json("en"));
  auto got = ok(s.search_hybrid(q, "word", 5, &en, 0.0f, std::nullopt));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::get<0>(got[0]), "y");
  EXPECT_EQ(std::get<1>(got[0]), 1.0f / 61.0f);
}

// 3,000 records, 200 of them in group "pass", 50 of those about "shared
// topic" in longer texts; the 2,800 others hold just "shared topic", so
// every failing record outranks every passing one. The text side must rank
// among the passing records: with alpha 0 every hit is a passing text
// match, in the order and with the scores of the whole index's ranking.
TEST(StoreHybrid, FilteredTextSideRanksAmongPassingRecords) {
  VectorStore s = memory_store_with_text();
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> coord(-1.0f, 1.0f);
  for (int i = 0; i < 3000; ++i) {
    const bool pass = i % 15 == 0;
    const std::string text = !pass ? "shared topic" : i % 60 == 0 ? "shared topic in a longer passing note" : "other words";
    std::string id = "d";
    id += std::to_string(i);
    ok(s.set_with_text(id, Vector({coord(rng), coord(rng), coord(rng), coord(rng)}), text,
                       Json{{"group", pass ? "pass" : "fail"}, {"text", text}}));
  }
  ok(s.flush());
  const std::vector<float> q = {0.1f, 0.2f, 0.3f, 0.4f};
  const struct {
    const char* name;
    MetadataFilter filter;  // the metadata index answers the first, not the second
  } filters[] = {{"eq", MetadataFilter::eq("group", Json("pass"))},
                 {"contains", MetadataFilter::contains("group", "pas")}};
  // An OR of terms (ranked with pruning), a phrase and required terms.
  for (const char* query : {"shared topic", "\"shared topic\"", "+shared +topic"}) {
    // The whole index's ranking restricted to the passing records.
    std::vector<text::TextHit> expected;
    for (text::TextHit& h : ok(s.search_text(query, 3000))) {
      if (std::stoi(h.id.substr(1)) % 15 == 0) expected.push_back(std::move(h));
    }
    ASSERT_EQ(expected.size(), 50u) << query;
    for (const auto& [name, filter] : filters) {
      auto got = ok(s.search_hybrid_with_subscores(q, query, 10, &filter, 0.0f, std::nullopt));
      ASSERT_EQ(got.size(), 10u) << query << " " << name;
      for (std::size_t i = 0; i < got.size(); ++i) {
        const text::HybridResult& r = got[i].first;
        EXPECT_EQ(r.id, expected[i].id) << query << " " << name << " hit " << i;
        EXPECT_EQ(r.keyword_score, expected[i].score) << query << " " << name << " hit " << i;
        EXPECT_EQ(r.score, 1.0f / static_cast<float>(61 + i)) << query << " " << name << " hit " << i;
        EXPECT_EQ(got[i].second["group"], "pass");
      }
    }
  }
}

TEST(StoreHybrid, DeadGraphAnswerFallsBackToExactScan) {
  // One record rewritten many times: the graph fills with dead nodes around
  // its position; the vector side must still find the live record.
  VectorStore s = memory_store_with_text();
  ok(s.set_with_text("far", Vector({100.0f, 100.0f}), "far", with_text("far")));
  for (int i = 0; i < 300; ++i) ok(s.set("hot", Vector({0.0f, 0.0f}), Json::object()));
  ok(s.set("hot", Vector({50.0f, 50.0f}), Json::object()));
  ok(s.flush());
  const std::vector<float> q = {0.0f, 0.0f};
  auto got = ok(s.search_hybrid_with_subscores(q, "", 1, nullptr, 1.0f, std::nullopt));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].first.semantic_score.has_value());
  EXPECT_EQ(got[0].first.id, "hot");
}

TEST(StoreHybrid, DeletedRecordsAndTextOnlyHits) {
  VectorStore s = fruit_store();
  const std::vector<std::string> gone = {"a"};
  ok(s.delete_batch(gone));
  ok(s.flush());
  const std::vector<float> q = {0, 0, 0, 0};
  auto got = ok(s.search_hybrid(q, "apple", 10, nullptr, std::nullopt, std::nullopt));
  for (const auto& [id, score, meta] : got) EXPECT_NE(id, "a");
  EXPECT_EQ(got.size(), 2u);
}

}  // namespace
}  // namespace kelvara::store
