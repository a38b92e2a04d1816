// Open, recovery and the checkpointing flush of a persistent store. Crashes
// are real: a child process (this binary re-run on one scenario) writes and
// then dies by SIGKILL, by its own hand or at an operation the file layer's
// fault seam stops; the parent reopens what it left.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "io/fault.h"
#include "kelv/format.h"
#include "store/filter.h"
#include "store/vector_store.h"
#include "store/store_test_util.h"
#include "store/store_inspector.h"

namespace kelvara::store {
namespace {

namespace fs = std::filesystem;
using namespace test_support;

constexpr std::uint32_t DIMS = 16;

std::vector<float> vector_for(std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::vector<float> v(DIMS);
  for (float& x : v) x = unit(rng);
  return v;
}

std::string id_of(std::uint32_t i) { return cat("r", std::to_string(i)); }

// Runs this binary's child scenario `scenario` on `path`, with extra
// environment; gives the wait status.
int run_child(const std::string& scenario, const std::string& path,
              const std::vector<std::string>& extra_env = {}) {
  std::vector<std::string> envs = {cat("KELVARA_CHILD=", scenario), cat("KELVARA_CHILD_PATH=", path)};
  envs.insert(envs.end(), extra_env.begin(), extra_env.end());
  return run_test_child("PersistChild.DISABLED_Run", std::move(envs));
}

// A store loaded from the segment directory starts with frozen segments; a
// rebuilt one holds everything in its mutable segment.
// Right after an open: the graph came from the segment directory.
bool graph_was_loaded(const VectorStore& store) {
  return inspect(store).segments.has_value() && !inspect(store).segments->saved_directory().empty();
}

constexpr std::uint32_t GRAPH_RECORDS = 2000;

// A flushed database of `count` records r0.. with a saved graph.
void make_flushed_database(const std::string& path, std::uint32_t count = GRAPH_RECORDS) {
  VectorStoreOptions options;
  options.dimensions = DIMS;
  auto store = VectorStore::open_with_options(path, options);
  ASSERT_TRUE(store.ok()) << store.error().message();
  std::vector<StoreItem> items;
  for (std::uint32_t i = 0; i < count; ++i)
    items.push_back(StoreItem{id_of(i), Vector(vector_for(i)), Json::object({{"i", i}})});
  ASSERT_TRUE(store->set_batch(std::move(items)).ok());
  ASSERT_TRUE(store->flush().ok());
}

// Where a child is killed: the nth operation of a kind on a path (nth 0:
// right after the call under test).
struct KillPoint {
  io::Op op;
  int nth;
  const char* path;
};

std::string describe(const KillPoint& p) {
  return cat(cat(io::op_name(p.op), " "), cat(std::to_string(p.nth), cat(" ", p.path)));
}

// Runs the child scenario `scenario` on `path` killed at `p`; gives the wait
// status.
int run_child_killed_at(const std::string& scenario, const std::string& path, const KillPoint& p) {
  return run_child(scenario, path,
                   {cat("CRASH_OP=", std::to_string(static_cast<int>(p.op))), cat("CRASH_NTH=", std::to_string(p.nth)),
                    cat("CRASH_PATH=", p.path)});
}

// ---- the child side ------------------------------------------------------------------

void child_main() {
  const std::string scenario = env("KELVARA_CHILD");
  const std::string path = env("KELVARA_CHILD_PATH");
  auto die = [] { ::kill(::getpid(), SIGKILL); };
  if (scenario == "settings") {
    VectorStoreOptions options;
    options.dimensions = 4;
    options.metric = env("METRIC") == "Cosine" ? Metric::Cosine : Metric::L2;
    options.m = std::stoul(env("M"));
    options.ef_search = std::stoul(env("EF_SEARCH"));
    options.quantization = env("SQ8") == "1";
    auto store = VectorStore::open_with_options(path, options);
    if (!store || !store->set("a", Vector({1, 2, 3, 4}), Json::object()).ok()) std::_Exit(3);
    die();
  } else if (scenario == "replay_filter") {
    auto store = VectorStore::open(path);
    if (!store || !store->set("x", Vector({1, 0}), Json::object({{"color", "red"}})).ok()) std::_Exit(3);
    if (!store->flush().ok()) std::_Exit(4);
    if (!store->set("y", Vector({0, 1}), Json::object({{"color", "red"}})).ok()) std::_Exit(5);
    die();
  } else if (scenario == "set_then_kill") {
    auto store = VectorStore::open(path);
    if (!store || !store->set("new", Vector(vector_for(900001)), Json::object()).ok()) std::_Exit(3);
    die();
  } else if (scenario == "delete_insert_then_kill") {
    auto store = VectorStore::open(path);
    const std::vector<std::string> gone = {id_of(3)};
    if (!store || !store->delete_batch(gone).ok()) std::_Exit(3);
    if (!store->set(id_of(3), Vector(vector_for(900003)), Json::object()).ok()) std::_Exit(4);
    die();
  } else if (scenario == "crash_in_flush") {
    auto store = VectorStore::open(path);
    if (!store) std::_Exit(3);
    // Changes that a stale graph would get wrong: a replacement, a delete
    // and new records.
    if (!store->set(id_of(1), Vector(vector_for(800001)), Json::object()).ok()) std::_Exit(4);
    const std::vector<std::string> gone = {id_of(2)};
    if (!store->delete_batch(gone).ok()) std::_Exit(5);
    std::vector<StoreItem> items;
    for (std::uint32_t i = 0; i < 50; ++i)
      items.push_back(StoreItem{cat("n", std::to_string(i)), Vector(vector_for(700000 + i)), Json::object()});
    if (!store->set_batch(std::move(items)).ok()) std::_Exit(6);
    static io::FaultInjector injector;
    injector.only_paths_containing(env("CRASH_PATH"));
    injector.crash_at(static_cast<io::Op>(std::stoi(env("CRASH_OP"))), std::stoul(env("CRASH_NTH")));
    injector.install();
    (void)store->flush();
    std::_Exit(7);  // the crash point was never reached
  } else if (scenario == "crash_in_checkpoint_beside_writes") {
    auto store = VectorStore::open(path);
    if (!store) std::_Exit(3);
    // Before the cut: what the checkpoint appends.
    if (!store->set(id_of(1), Vector(vector_for(800001)), Json::object()).ok()) std::_Exit(4);
    if (!store->update_metadata(id_of(4), Json::object({{"v", 1}})).ok()) std::_Exit(4);
    // After it, while the checkpoint writes its files: what the restarted
    // log keeps.
    test_hooks(*store).during_checkpoint_files([&] {
      std::thread writer([&] {
        const auto write = [&](const auto& body) {
          auto access = store->write_access();
          if (!access.ok() || !body()) std::_Exit(5);
        };
        write([&] { return store->set(id_of(1), Vector(vector_for(800002)), Json::object()).ok(); });
        write([&] { return store->delete_batch(std::vector<std::string>{id_of(2)}).ok(); });
        write([&] { return store->update_metadata(id_of(4), Json::object({{"v", 2}})).ok(); });
        std::vector<StoreItem> items;
        for (std::uint32_t i = 0; i < 50; ++i)
          items.push_back(StoreItem{cat("n", std::to_string(i)), Vector(vector_for(700000 + i)), Json::object()});
        write([&] { return store->set_batch(std::move(items)).ok(); });
      });
      writer.join();
      static io::FaultInjector injector;
      const std::uint64_t nth = std::stoul(env("CRASH_NTH"));
      if (nth == 0) return;
      injector.only_paths_containing(env("CRASH_PATH"));
      injector.crash_at(static_cast<io::Op>(std::stoi(env("CRASH_OP"))), nth);
      injector.install();
    });
    {
      auto access = store->maintenance_access();
      if (!access.ok() || !store->flush().ok()) std::_Exit(6);
    }
    if (std::stoul(env("CRASH_NTH")) == 0) die();
    std::_Exit(7);  // the crash point was never reached
  } else if (scenario == "lock_probe") {
    // Opens until the parent leaves a stop file; every attempt must meet the
    // lock. Exit 0 when all did.
    const std::string stop = cat(path, ".stop");
    int attempts = 0;
    while (!fs::exists(stop) || attempts == 0) {
      auto store = VectorStore::open(path);
      if (store.ok()) std::_Exit(10);
      if (store.error().message() != "Database is locked by another process") std::_Exit(11);
      ++attempts;
    }
    std::_Exit(0);
  }
  std::_Exit(2);
}

TEST(PersistChild, DISABLED_Run) {
  if (!env("KELVARA_CHILD").empty()) child_main();
}

// ---- the parent side -----------------------------------------------------------------

TEST(StoreOpenTest, ANewDatabaseKeepsItsSettingsFromTheFirstInstant) {
  struct Case {
    const char* metric;
    const char* m;
    const char* ef_search;
    const char* sq8;
  };
  for (const Case& c : {Case{"Cosine", "32", "200", "0"}, Case{"L2", "24", "150", "1"}}) {
    SCOPED_TRACE(c.metric);
    TempDir dir;
    const int status = run_child("settings", dir.db(),
                                 {cat("METRIC=", c.metric), cat("M=", c.m), cat("EF_SEARCH=", c.ef_search),
                                  cat("SQ8=", c.sq8)});
    ASSERT_TRUE(killed(status)) << status;
    VectorStore store = open_ok(dir.db());
    EXPECT_EQ(store.metric(), std::string(c.metric) == "Cosine" ? Metric::Cosine : Metric::L2);
    EXPECT_EQ(inspect(store).hnsw_m, std::stoul(c.m));
    EXPECT_EQ(store.ef_search(), std::stoul(c.ef_search));
    EXPECT_EQ(inspect(store).pending_quantization, std::string(c.sq8) == "1");
    EXPECT_EQ(store.dimensions(), 4u);
    ASSERT_TRUE(store.get("a").has_value());
    ASSERT_TRUE(inspect(store).segments.has_value());
    EXPECT_EQ(inspect(store).segments->config().quantization, std::string(c.sq8) == "1");
    EXPECT_EQ(inspect(store).segments->config().distance_fn, store.metric());
  }
}

TEST(StoreOpenTest, SettingsStoredInSixteenBitsAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    std::function<void(VectorStoreOptions&)> set;
    const char* message;
  };
  const std::vector<Case> cases = {
      {[](VectorStoreOptions& o) { o.m = 65536; o.ef_construction = 70000; }, "m must be between 1 and 65535, got 65536"},
      {[](VectorStoreOptions& o) { o.ef_construction = 65536; }, "ef_construction must be between 1 and 65535, got 65536"},
      {[](VectorStoreOptions& o) { o.ef_search = 65536; }, "ef_search must be between 1 and 65535, got 65536"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    VectorStoreOptions options;
    options.dimensions = 4;
    c.set(options);
    auto store = VectorStore::open_with_options(dir.db(), options);
    ASSERT_FALSE(store.ok());
    EXPECT_EQ(store.error().message(), c.message);
    EXPECT_FALSE(fs::exists(dir.db() + ".kelv"));
  }
  // 0 is refused where a value is asked for; a store's own settings may be
  // 0 (files written before 0 was refused hold it) and still flush.
  EXPECT_EQ(VectorStore::check_graph_settings(std::nullopt, std::nullopt, 0).error().message(),
            "ef_search must be between 1 and 65535, got 0");
  EXPECT_TRUE(VectorStore::check_graph_settings(0, 0, 0, /*stored=*/true).ok());
  EXPECT_FALSE(VectorStore::check_graph_settings(0, 0, 65536, /*stored=*/true).ok());
  // The largest stored value round-trips.
  TempDir dir;
  VectorStoreOptions options;
  options.dimensions = 4;
  options.ef_search = 65535;
  ASSERT_TRUE(VectorStore::open_with_options(dir.db(), options).ok());
  EXPECT_EQ(open_ok(dir.db()).ef_search(), 65535u);
}

// Closing checkpoints the store and lets go of its files: the data file can
// be opened again at once and holds every write; discarding lets go without
// a checkpoint.
TEST(StoreOpenTest, CloseCheckpointsAndReleasesTheFilesDiscardOnlyReleases) {
  TempDir dir;
  VectorStore s = open_ok(dir.db());
  ASSERT_TRUE(s.set("a", Vector({1.0f, 2.0f}), Json::object()).ok());
  ASSERT_TRUE(s.close().ok());
  EXPECT_FALSE(s.is_persistent());
  EXPECT_EQ(s.len(), 0u);
  EXPECT_EQ(s.dimensions(), 2u);
  VectorStore again = open_ok(dir.db());
  EXPECT_TRUE(again.contains("a"));
  EXPECT_EQ(inspect(again).disk->log().entry_count(), 1u);  // the checkpoint record only

  ASSERT_TRUE(again.set("b", Vector({3.0f, 4.0f}), Json::object()).ok());
  again.discard();
  EXPECT_FALSE(again.is_persistent());
  VectorStore third = open_ok(dir.db());
  EXPECT_TRUE(third.contains("b"));  // from the log: nothing was checkpointed
  EXPECT_EQ(inspect(third).disk->log().entry_count(), 2u);
}

// A close whose flush fails (a full disk at any of its writes) still lets
// go of every file and lock, and reports the failure: the store ends closed,
// and the next open finds every acknowledged write (from the log where the
// checkpoint did not get through).
TEST(StoreOpenTest, ACloseWhoseFlushFailsStillReleasesEverything) {
  struct Case {
    const char* name;
    io::Op op;
    const char* path;  // the failing operation's file
    bool whole;        // the checkpoint rewrites the data file (else appends to it)
  };
  const Case cases[] = {
      {"appended data file write", io::Op::Write, ".kelv", false},
      {"appended data file sync", io::Op::Sync, ".kelv", false},
      {"data file write", io::Op::Write, ".kelv.tmp", true},
      {"data file rename", io::Op::Rename, ".kelv.tmp", true},
      {"log truncation", io::Op::Truncate, ".wal", false},
      {"segment file write", io::Op::Write, ".segments/mutable_", false},
      {"manifest write", io::Op::Write, "manifest.json", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    {
      // A store attached to its file by persist() writes it whole first.
      VectorStore s = c.whole ? std::move(VectorStoreOptions{}.with_dimensions(DIMS).build()).value() : open_ok(dir.db());
      if (c.whole) {
        ASSERT_TRUE(s.persist(dir.db()).ok());
      }
      for (std::uint32_t i = 0; i < 150; ++i) ASSERT_TRUE(s.set(id_of(i), Vector(vector_for(i)), Json::object()).ok());
      io::FaultInjector full;
      full.only_paths_containing(c.path);
      full.fail_at(c.op, 1, ENOSPC, /*sticky=*/true);
      full.install();
      auto closed = s.close();
      full.uninstall();
      ASSERT_FALSE(closed.ok());
      EXPECT_EQ(closed.error().kind(), ErrorKind::Io) << closed.error().message();
      EXPECT_NE(closed.error().message().find("No space left on device"), std::string::npos)
          << closed.error().message();
      EXPECT_FALSE(s.is_persistent());
      EXPECT_EQ(s.len(), 0u);
    }
    VectorStore again = open_ok(dir.db());
    EXPECT_EQ(again.len(), 150u);
    for (const std::uint32_t i : {0u, 77u, 149u}) {
      auto got = again.get(id_of(i));
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->first, vector_for(i));
    }
  }
}

// A new database in a directory that does not exist is refused by name on
// every route that creates a data file, and nothing is created.
TEST(StoreOpenTest, AMissingDirectoryIsNamed) {
  TempDir dir;
  const std::string parent = dir.db("no") + "/such";
  const std::string path = parent + "/db";
  VectorStoreOptions options;
  options.dimensions = 4;
  VectorStore in_memory = options.build().value();
  auto opened = VectorStore::open(path);
  auto created = VectorStore::open_with_options(path, options);
  auto attached = in_memory.persist(path + ".kelv");
  ASSERT_FALSE(opened.ok());
  ASSERT_FALSE(created.ok());
  ASSERT_FALSE(attached.ok());
  const std::string expected = "Directory '" + parent + "' does not exist";
  EXPECT_EQ(opened.error().message(), expected);
  EXPECT_EQ(created.error().message(), expected);
  EXPECT_EQ(attached.error().message(), expected);
  EXPECT_FALSE(fs::exists(dir.db("no")));
}

TEST(StoreOpenTest, ReplayedWritesReachTheMetadataIndex) {
  TempDir dir;
  ASSERT_TRUE(killed(run_child("replay_filter", dir.db())));
  VectorStore store = open_ok(dir.db());
  const auto red = MetadataFilter::eq("color", "red").evaluate_bitmap(inspect(store).metadata_index);
  ASSERT_TRUE(red.has_value());
  EXPECT_TRUE(red->contains(*inspect(store).records.slot_of("x")));
  EXPECT_TRUE(red->contains(*inspect(store).records.slot_of("y")));
  // The next flush persists the rebuilt index, not the stale one.
  ASSERT_TRUE(store.flush().ok());
  store = VectorStore();
  VectorStore again = open_ok(dir.db());
  const auto after = MetadataFilter::eq("color", "red").evaluate_bitmap(inspect(again).metadata_index);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->cardinality(), 2u);
}

TEST(StoreOpenTest, RecoveryGivesEveryAcknowledgedWriteAndNothingElse) {
  TempDir dir;
  {
    VectorStore store = open_ok(dir.db());
    ASSERT_TRUE(store.set("a", Vector({1, 2}), Json::object({{"k", 1}})).ok());
    ASSERT_TRUE(store.flush().ok());
    const std::vector<std::string> gone = {"a"};
    ASSERT_TRUE(store.delete_batch(gone).ok());
    ASSERT_TRUE(store.set("b", Vector({3, 4}), Json::object()).ok());
    ASSERT_TRUE(store.set("b", Vector({5, 6}), Json::object({{"k", 2}})).ok());
  }  // dropped without a flush: the log holds the writes since the checkpoint
  for (int round = 0; round < 2; ++round) {
    VectorStore store = open_ok(dir.db());
    EXPECT_FALSE(store.get("a").has_value());
    ASSERT_TRUE(store.get("b").has_value());
    EXPECT_EQ(store.get("b")->first, (std::vector<float>{5, 6}));
    EXPECT_EQ(store.get("b")->second, Json::object({{"k", 2}}));
    EXPECT_EQ(store.len(), 1u);
    EXPECT_EQ(inspect(store).records.slots().size(), 3u);  // a's and the first b's slots stay tombstoned
  }
  // A log beside a deleted data file is refused, and kept as it was: it
  // holds writes that only the data file gives a meaning.
  fs::rename(dir.db() + ".kelv", dir.db() + ".saved");
  const auto log_size = fs::file_size(dir.db() + ".wal");
  auto refused = VectorStore::open(dir.db());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Corruption);
  EXPECT_TRUE(refused.error().message().starts_with("The data file '" + dir.db() + ".kelv' is missing, but '" +
                                                    dir.db() + ".wal'"))
      << refused.error().message();
  EXPECT_FALSE(fs::exists(dir.db() + ".kelv"));
  EXPECT_EQ(fs::file_size(dir.db() + ".wal"), log_size);
  // Restored, it answers as before.
  fs::rename(dir.db() + ".saved", dir.db() + ".kelv");
  VectorStore store = open_ok(dir.db());
  EXPECT_FALSE(store.get("a").has_value());
  EXPECT_EQ(store.get("b")->first, (std::vector<float>{5, 6}));
}

TEST(StoreOpenTest, ASavedGraphIsReusedWhileItIsCurrent) {
  TempDir dir;
  make_flushed_database(dir.db());
  {
    // Close and reopen: loaded, and the next save goes one generation on.
    VectorStore store = open_ok(dir.db());
    EXPECT_TRUE(graph_was_loaded(store));
    expect_graph_serves_every_record(store);
    const std::uint64_t generation = inspect(store).segments->generation();
    // One replacement, flush, reopen: still loaded.
    ASSERT_TRUE(store.set(id_of(5), Vector(vector_for(500005)), Json::object()).ok());
    ASSERT_TRUE(store.flush().ok());
    EXPECT_EQ(inspect(store).segments->generation(), generation + 1);
  }
  VectorStore store = open_ok(dir.db());
  EXPECT_TRUE(graph_was_loaded(store));
  expect_graph_serves_every_record(store);
  EXPECT_EQ(store.get(id_of(5))->first, vector_for(500005));
}

// The graph reads every vector from the record table's rows, whichever way
// it came to be: loaded, grown by writes, rebuilt by compaction.
TEST(StoreOpenTest, EveryVectorIsHeldOnce) {
  TempDir dir;
  make_flushed_database(dir.db());
  {
    VectorStore store = open_ok(dir.db());
    ASSERT_TRUE(graph_was_loaded(store));
    expect_vectors_held_once(*inspect(store).segments, inspect(store).records);
    std::vector<StoreItem> items;
    for (std::uint32_t i = 0; i < 1500; ++i)
      items.push_back(StoreItem{id_of(GRAPH_RECORDS + i), Vector(vector_for(GRAPH_RECORDS + i)), Json::object()});
    ASSERT_TRUE(store.set_batch(std::move(items)).ok());
    ASSERT_TRUE(store.set(id_of(4), Vector(vector_for(400004)), Json::object()).ok());
    expect_vectors_held_once(*inspect(store).segments, inspect(store).records);
    std::vector<std::string> gone;
    for (std::uint32_t i = 0; i < 300; ++i) gone.push_back(id_of(i * 7));
    ASSERT_TRUE(store.delete_batch(gone).ok());
    ASSERT_TRUE(store.compact().ok());  // rows move down in place; the graph follows
    expect_vectors_held_once(*inspect(store).segments, inspect(store).records);
    expect_graph_serves_every_record(store);
  }
  VectorStore store = open_ok(dir.db());
  ASSERT_TRUE(graph_was_loaded(store));
  expect_vectors_held_once(*inspect(store).segments, inspect(store).records);
  expect_graph_serves_every_record(store);
}

// A tombstoned record's vector stays in the data file until compaction: the
// graph still routes through its node, which reads that row after a reopen.
TEST(StoreOpenTest, ATombstonedRecordKeepsItsVectorUntilCompaction) {
  TempDir dir;
  make_flushed_database(dir.db(), 300);
  std::uint32_t dead_slot = 0;
  {
    VectorStore store = open_ok(dir.db());
    dead_slot = *inspect(store).records.slot_of(id_of(7));
    ASSERT_TRUE(store.delete_batch(std::vector<std::string>{id_of(7)}).ok());
    ASSERT_TRUE(store.flush().ok());
  }
  VectorStore store = open_ok(dir.db());
  ASSERT_TRUE(graph_was_loaded(store));
  EXPECT_FALSE(inspect(store).records.is_live(dead_slot));
  EXPECT_TRUE(std::ranges::equal(inspect(store).records.vectors().row(dead_slot), vector_for(7)));
  expect_vectors_held_once(*inspect(store).segments, inspect(store).records);
  ASSERT_TRUE(store.compact().ok());
  EXPECT_EQ(inspect(store).records.vectors().size(), 299u);
}

TEST(StoreOpenTest, WritesAfterTheCheckpointAreFoundAfterAKill) {
  for (const char* scenario : {"set_then_kill", "delete_insert_then_kill"}) {
    SCOPED_TRACE(scenario);
    TempDir dir;
    make_flushed_database(dir.db());
    ASSERT_TRUE(killed(run_child(scenario, dir.db())));
    VectorStore store = open_ok(dir.db());
    EXPECT_TRUE(graph_was_loaded(store));  // the replayed records joined the saved graph
    expect_graph_serves_every_record(store);
    const std::string id = std::string(scenario) == "set_then_kill" ? "new" : id_of(3);
    const std::vector<float> v = vector_for(std::string(scenario) == "set_then_kill" ? 900001 : 900003);
    EXPECT_EQ(store.get(id)->first, v);
    const auto live = [&](std::uint32_t slot) { return inspect(store).records.is_live(slot); };
    auto hits = inspect(store).segments->search_with_filter(v, 1, 64, live);
    ASSERT_TRUE(hits.ok());
    EXPECT_EQ(hits->front().slot, *inspect(store).records.slot_of(id));
  }
}

// A log longer than REPLAY_NOTICE_RECORDS (left by a build without the log
// bound, or a process that died inside a larger write) is replayed into the
// graph in one batch, and the open says so.
TEST(StoreOpenTest, ALongReplayIsReported) {
  TempDir dir;
  const std::uint64_t n = REPLAY_NOTICE_RECORDS + 1;
  {
    // A cheap graph: the test is about the log.
    VectorStoreOptions options;
    options.dimensions = 2;
    options.m = 4;
    options.ef_construction = 8;
    auto store = VectorStore::open_with_options(dir.db(), options);
    ASSERT_TRUE(store.ok());
    store->set_log_bound_for_testing(UINT64_MAX, UINT64_MAX);
    std::vector<std::string> ids;
    std::vector<float> rows;
    for (std::uint64_t i = 0; i < n; ++i) {
      ids.push_back(id_of(static_cast<std::uint32_t>(i)));
      rows.push_back(static_cast<float>(i % 1000));
      rows.push_back(static_cast<float>(i / 1000));
    }
    ASSERT_TRUE(store->set_rows(std::move(ids), rows, 2, {}).ok());
    store->discard();  // as a process that never closes
  }
  VectorStore store = open_ok(dir.db());
  EXPECT_EQ(store.len(), n);
  ASSERT_TRUE(inspect(store).segments.has_value());
  EXPECT_EQ(inspect(store).segments->len(), n);
  ASSERT_TRUE(store.replayed_log().has_value());
  EXPECT_EQ(*store.replayed_log(), "Replayed 50001 records from the write-ahead log '" + dir.db() +
                                       ".wal': the database was not closed after its last writes, so this open "
                                       "took a while");
  ASSERT_TRUE(store.flush().ok());
  store.discard();
  EXPECT_FALSE(open_ok(dir.db()).replayed_log().has_value());
}

// Writes past the log's bound checkpoint by themselves; a checkpoint that
// fails (a full disk) never fails the write, which the log holds, and the
// next write tries again.
TEST(StoreOpenTest, TheLogBoundCheckpointsAndAFailedCheckpointNeverFailsTheWrite) {
  TempDir dir;
  VectorStore store = open_ok(dir.db());
  store.set_log_bound_for_testing(5, UINT64_MAX);
  const std::string data = storage::DatabasePaths::of(dir.db()).data_file;
  const auto log_entries = [&] { return inspect(store).disk->log().entry_count(); };
  for (std::uint32_t i = 0; i < 4; ++i) ASSERT_TRUE(store.set(id_of(i), Vector(vector_for(i)), Json::object()).ok());
  EXPECT_EQ(log_entries(), 5u);  // the stamp and four writes: at the bound
  ASSERT_TRUE(store.set(id_of(4), Vector(vector_for(4)), Json::object()).ok());
  EXPECT_EQ(log_entries(), 1u) << "past the bound the write checkpointed";
  {
    io::FaultInjector full;
    full.only_paths_containing(".kelv");
    full.fail_at(io::Op::Write, 1, ENOSPC, /*sticky=*/true);
    full.install();
    for (std::uint32_t i = 5; i < 13; ++i)
      ASSERT_TRUE(store.set(id_of(i), Vector(vector_for(i)), Json::object()).ok()) << i;
    full.uninstall();
  }
  EXPECT_EQ(log_entries(), 9u) << "every failed checkpoint left the log as it was";
  ASSERT_TRUE(store.delete_batch(std::vector<std::string>{id_of(0)}).ok());
  EXPECT_EQ(log_entries(), 1u);
  store.discard();
  VectorStore reopened = open_ok(dir.db());
  EXPECT_EQ(reopened.len(), 12u);
  EXPECT_FALSE(reopened.contains(id_of(0)));
  EXPECT_EQ(reopened.get(id_of(12))->first, vector_for(12));
}

// A data file cut back to an earlier checkpoint after the log moved on
// (damage, not a crash) is refused by name; cut before the log moved on (a
// crash inside the append) it opens with every write.
TEST(StoreOpenTest, ADataFileCutBackToAnEarlierCheckpointIsRefusedOnceTheLogMovedOn) {
  TempDir dir;
  make_flushed_database(dir.db(), 200);
  const std::string data = storage::DatabasePaths::of(dir.db()).data_file;
  const auto before_append = fs::file_size(data);
  {
    VectorStore store = open_ok(dir.db());
    ASSERT_TRUE(store.set("extra", Vector(vector_for(1)), Json::object()).ok());
    ASSERT_TRUE(store.flush().ok());
  }
  ASSERT_GT(fs::file_size(data), before_append);
  fs::resize_file(data, fs::file_size(data) - 10);
  auto refused = VectorStore::open(dir.db());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Corruption);
  EXPECT_EQ(refused.error().message(),
            "The data file '" + data + "' ends in a damaged or incomplete checkpoint, and its last whole one "
            "(checkpoint 1) is older than its write-ahead log '" + dir.db() + ".wal' (checkpoint 2): restore the "
            "latest data file; opening this one would answer from stale data");
  // Without the log nothing shows which checkpoint is the latest.
  fs::remove(dir.db() + ".wal");
  refused = VectorStore::open(dir.db());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "The data file '" + data + "' ends in a damaged or incomplete checkpoint, and no write-ahead log at '" +
                dir.db() + ".wal' shows that its last whole one (checkpoint 1) is the latest: restore the "
                "database's files; opening it could answer from stale data");
}

TEST(StoreOpenTest, AKillAnywhereInAFlushNeverLeavesAStaleGraph) {
  // Inside the segment save (files, manifest, directory syncs), then inside
  // the checkpoint appended to the data file (its records, their sync, the
  // footer, its sync), then after it.
  const std::vector<KillPoint> points = {
      {io::Op::Write, 1, ".segments"},   {io::Op::Sync, 1, ".segments"},   {io::Op::Rename, 1, ".segments"},
      {io::Op::SyncDir, 1, ".segments"}, {io::Op::Rename, 2, ".segments"}, {io::Op::SyncDir, 2, ".segments"},
      {io::Op::Write, 1, "db.kelv"},     {io::Op::Sync, 1, "db.kelv"},     {io::Op::Write, 3, "db.kelv"},
      {io::Op::Sync, 2, "db.kelv"},      {io::Op::Write, 1, "db.wal.tmp"}, {io::Op::Rename, 1, "db.wal.tmp"},
  };
  for (const KillPoint& p : points) {
    SCOPED_TRACE(describe(p));
    TempDir dir;
    make_flushed_database(dir.db());
    const int status = run_child_killed_at("crash_in_flush", dir.db(), p);
    ASSERT_TRUE(killed(status)) << status;
    VectorStore store = open_ok(dir.db());
    EXPECT_EQ(store.len(), GRAPH_RECORDS - 1 + 50);
    EXPECT_FALSE(store.get(id_of(2)).has_value());
    EXPECT_EQ(store.get(id_of(1))->first, vector_for(800001));
    expect_graph_serves_every_record(store);
  }
}

// The durable order of storage/disk_database.h, for a checkpoint appended
// to the data file and for one that rewrites it (after a compaction).
TEST(StoreFlushTest, DurableEffectsHappenInOrder) {
  for (const bool whole : {false, true}) {
    SCOPED_TRACE(whole ? "rewritten" : "appended");
    TempDir dir;
    make_flushed_database(dir.db());
    VectorStore store = open_ok(dir.db());
    ASSERT_TRUE(store.set("extra", Vector(vector_for(1)), Json::object()).ok());
    if (whole) {
      ASSERT_TRUE(store.delete_batch(std::vector<std::string>{id_of(5)}).ok());
    }
    io::FaultInjector recorder;
    recorder.install();
    // A compaction renumbers the slots, and its flush rewrites the file.
    if (whole) {
      ASSERT_TRUE(store.compact().ok());
    } else {
      ASSERT_TRUE(store.flush().ok());
    }
    recorder.uninstall();
    const std::vector<io::OpEvent> events = recorder.events();

    const std::string segments = storage::DatabasePaths::of(dir.db()).segments_dir;
    const std::string data = dir.db() + ".kelv";
    auto first = [&](const std::function<bool(const io::OpEvent&)>& match, long after = -1) {
      for (std::size_t i = static_cast<std::size_t>(after + 1); i < events.size(); ++i)
        if (match(events[i])) return static_cast<long>(i);
      return -1L;
    };
    auto last = [&](const std::function<bool(const io::OpEvent&)>& match) {
      for (std::size_t i = events.size(); i-- > 0;)
        if (match(events[i])) return static_cast<long>(i);
      return -1L;
    };
    auto is = [](io::Op op, const std::string& path) {
      return [op, path](const io::OpEvent& e) { return e.op == op && e.path == path; };
    };
    auto segment_file_synced = [&](const io::OpEvent& e) {
      return e.op == io::Op::Sync &&
             (e.path.rfind(segments + "/segment_", 0) == 0 || e.path.rfind(segments + "/mutable_", 0) == 0);
    };
    const long manifest_synced = last(is(io::Op::Sync, segments + "/manifest.json.tmp"));
    const long manifest_renamed = last(is(io::Op::Rename, segments + "/manifest.json.tmp"));
    const long segments_dir_synced = last(is(io::Op::SyncDir, segments));
    const std::string log = dir.db() + ".wal";
    const long log_written = first(is(io::Op::Write, log + ".tmp"));
    const long log_synced = last(is(io::Op::Sync, log + ".tmp"));
    const long log_renamed = first(is(io::Op::Rename, log + ".tmp"));
    const long log_dir_synced = first(is(io::Op::SyncDir, io::parent_dir(log)), log_renamed);

    ASSERT_GE(first(segment_file_synced), 0);
    EXPECT_LT(last(segment_file_synced), manifest_synced);
    EXPECT_LT(manifest_synced, manifest_renamed);
    EXPECT_LT(manifest_renamed, segments_dir_synced);
    long checkpoint_durable = -1;
    if (whole) {
      const long temp_synced = last(is(io::Op::Sync, data + ".tmp"));
      const long renamed = first(is(io::Op::Rename, data + ".tmp"));
      const long dir_synced = first(is(io::Op::SyncDir, io::parent_dir(data)), renamed);
      // Written beside the directory's save; in place only after it.
      EXPECT_LT(segments_dir_synced, renamed);
      EXPECT_LT(temp_synced, renamed);
      EXPECT_LT(renamed, dir_synced);
      ASSERT_GE(renamed, 0);
      EXPECT_EQ(events[static_cast<std::size_t>(renamed)].target, data);
      EXPECT_EQ(first(is(io::Op::Write, data)), -1) << "a rewrite never writes into the old file";
      checkpoint_durable = dir_synced;
    } else {
      // Records and manifest, synced; then the footer (the last 64 bytes),
      // synced. Nothing is renamed.
      const long records_written = first(is(io::Op::Write, data));
      const long records_synced = first(is(io::Op::Sync, data));
      const long footer_written = last(is(io::Op::Write, data));
      const long footer_synced = last(is(io::Op::Sync, data));
      EXPECT_LT(segments_dir_synced, records_written);
      EXPECT_LT(records_written, records_synced);
      EXPECT_LT(records_synced, footer_written);
      EXPECT_LT(footer_written, footer_synced);
      ASSERT_GE(footer_written, 0);
      EXPECT_EQ(events[static_cast<std::size_t>(footer_written)].length, kelv::FOOTER_SIZE);
      EXPECT_EQ(first(is(io::Op::Rename, data + ".tmp")), -1);
      checkpoint_durable = footer_synced;
    }
    // The log restarted: a new one written beside it, synced, renamed over
    // it, the directory synced; the old one is never written.
    EXPECT_LT(checkpoint_durable, log_written);
    EXPECT_LT(log_written, log_synced);
    EXPECT_LT(log_synced, log_renamed);
    EXPECT_LT(log_renamed, log_dir_synced);
    ASSERT_GE(log_renamed, 0);
    EXPECT_EQ(events[static_cast<std::size_t>(log_renamed)].target, log);
    EXPECT_EQ(first(is(io::Op::Write, log)), -1);
    EXPECT_EQ(first(is(io::Op::Truncate, log)), -1);
  }
}

// A kill anywhere in a checkpoint that lets writes go on (its segment save,
// its append to the data file, every operation of its log's restart, or
// right after it) loses no write made before its cut or while it wrote its
// files (a replacement, a delete, a metadata update, new records), and the
// graph it saved serves every record.
TEST(StoreOpenTest, AKillAnywhereInACheckpointBesideWritesLosesNoWrite) {
  const std::vector<KillPoint> points = {
      {io::Op::Write, 1, ".segments"},      {io::Op::Rename, 1, ".segments"},    {io::Op::Write, 1, "db.kelv"},
      {io::Op::Sync, 2, "db.kelv"},         {io::Op::Create, 1, "db.wal.tmp"},   {io::Op::Truncate, 1, "db.wal.tmp"},
      {io::Op::Write, 1, "db.wal.tmp"},     {io::Op::Write, 2, "db.wal.tmp"},    {io::Op::Write, 3, "db.wal.tmp"},
      {io::Op::Sync, 1, "db.wal.tmp"},      {io::Op::Rename, 1, "db.wal.tmp"},   {io::Op::Write, 0, ""},
  };
  for (const KillPoint& p : points) {
    SCOPED_TRACE(describe(p));
    TempDir dir;
    make_flushed_database(dir.db());
    const int status = run_child_killed_at("crash_in_checkpoint_beside_writes", dir.db(), p);
    ASSERT_TRUE(killed(status)) << status;
    VectorStore store = open_ok(dir.db());
    EXPECT_EQ(store.len(), GRAPH_RECORDS - 1 + 50);
    EXPECT_FALSE(store.get(id_of(2)).has_value());
    EXPECT_EQ(store.get(id_of(1))->first, vector_for(800002));
    EXPECT_EQ(store.get(id_of(4))->second, Json::object({{"v", 2}}));
    ASSERT_TRUE(store.get("n49").has_value());
    EXPECT_EQ(store.rebuilt_graph(), std::nullopt);
    expect_graph_serves_every_record(store);
  }
}

// A log restart that fails at any of its operations fails the flush and
// loses nothing: before the rename the old log stays in use, after it the
// new one; later writes land in whichever it is, and a reopen without
// close() holds them all.
TEST(StoreFlushTest, AFailedLogRestartLosesNoWrite) {
  // (A failed sync of the directory after the rename is the same as a
  // kill there, which the test above makes.)
  const std::vector<io::Op> ops = {io::Op::Create, io::Op::Truncate, io::Op::Write, io::Op::Sync, io::Op::Rename};
  for (const io::Op op : ops) {
    SCOPED_TRACE(io::op_name(op));
    TempDir dir;
    make_flushed_database(dir.db(), 200);
    VectorStore store = open_ok(dir.db());
    ASSERT_TRUE(store.set("before", Vector(vector_for(1)), Json::object()).ok());
    io::FaultInjector failing;
    failing.only_paths_containing("db.wal.tmp");
    test_hooks(store).during_checkpoint_files([&] {
      std::thread writer([&] {
        auto access = store.write_access();
        EXPECT_TRUE(store.set("during", Vector(vector_for(2)), Json::object()).ok());
      });
      writer.join();
      failing.fail_at(op, 1, EIO);
      failing.install();
    });
    {
      auto access = store.maintenance_access();
      auto flushed = store.flush();
      ASSERT_FALSE(flushed.ok());
      EXPECT_EQ(flushed.error().kind(), ErrorKind::Io);
    }
    failing.uninstall();
    ASSERT_TRUE(store.set("after", Vector(vector_for(3)), Json::object()).ok());
    store.discard();
    VectorStore reopened = open_ok(dir.db());
    EXPECT_EQ(reopened.len(), 203u);
    for (const char* id : {"before", "during", "after"}) EXPECT_TRUE(reopened.contains(id)) << id;
    ASSERT_TRUE(reopened.flush().ok());
  }
}

TEST(StoreFlushTest, AnotherProcessNeverGetsInWhileFlushesRun) {
  TempDir dir;
  make_flushed_database(dir.db(), 200);
  VectorStore store = open_ok(dir.db());
  int status = -1;
  std::thread probe([&] { status = run_child("lock_probe", dir.db()); });
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(store.set(cat("f", std::to_string(i)), Vector(vector_for(i)), Json::object()).ok());
    auto flushed = store.flush();
    ASSERT_TRUE(flushed.ok()) << flushed.error().message();
  }
  { std::ofstream(cat(dir.db(), ".stop")) << "stop"; }
  probe.join();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(StoreFlushTest, PersistAttachesAFileAndTheFlushWritesTheRecords) {
  TempDir dir;
  VectorStoreOptions options;
  options.metric = Metric::Cosine;
  options.m = 12;
  auto built = options.build();
  ASSERT_TRUE(built.ok());
  VectorStore store = std::move(built).value();
  ASSERT_TRUE(store.set("a", Vector({1, 2, 3}), Json::object({{"t", "x"}})).ok());
  ASSERT_TRUE(store.persist(dir.db()).ok());
  auto again = store.persist(dir.db());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "Store already has persistence enabled");
  ASSERT_TRUE(store.flush().ok());
  store = VectorStore();
  VectorStore reopened = open_ok(dir.db());
  EXPECT_EQ(reopened.metric(), Metric::Cosine);
  EXPECT_EQ(inspect(reopened).hnsw_m, 12u);
  EXPECT_EQ(reopened.get("a")->second, Json::object({{"t", "x"}}));
}

TEST(StoreOpenTest, OpenWithDimensionsAdoptsACountOnlyWhenNoneIsSet) {
  TempDir dir;
  {
    auto store = VectorStore::open_with_dimensions(dir.db(), 8);
    ASSERT_TRUE(store.ok());
    EXPECT_EQ(store->dimensions(), 8u);
    ASSERT_TRUE(store->flush().ok());
  }
  auto store = VectorStore::open_with_dimensions(dir.db(), 5);
  ASSERT_TRUE(store.ok());
  EXPECT_EQ(store->dimensions(), 8u);
  auto wrong = store->set("v", Vector({1, 2, 3}), Json::object());
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(), "Vector dimension mismatch: expected 8, got 3");
  store = VectorStore();
  // A second open while the first lives is refused.
  auto first = VectorStore::open(dir.db());
  ASSERT_TRUE(first.ok());
  auto second = VectorStore::open(dir.db() + ".kelv");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind(), ErrorKind::Locked);
  EXPECT_EQ(second.error().message(),
            "Database is already open in this process (close() the other database object first): '" + dir.db() +
                ".kelv'");
}

}  // namespace
}  // namespace kelvara::store
