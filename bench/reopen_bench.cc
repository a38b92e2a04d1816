// Reopen and flush costs of a persistent store; run through
// bench/reopen_compare.py, which measures hnswlib's load_index of the same
// data in the same run. Each mode prints one JSON line on stdout (human
// lines on stderr):
//
//   bench_reopen build  --data PREFIX --db PATH [--n N] [--m 16] [--ef-construction 200]
//       creates the database, inserts the vectors in one batch (one parallel
//       build), flushes; build and flush seconds, bytes written.
//   bench_reopen reopen --data PREFIX --db PATH [--ef 64] [--rebuild] [--gt FILE]
//       opens the flushed database and answers the first query; with
//       --rebuild the saved graph is moved aside first, so the open must
//       rebuild it. Open and first-query seconds, recall@10 of all queries.
//   bench_reopen phases --data PREFIX --db PATH
//       the steps of an open timed one by one, and the two ways to the
//       metadata index: decoding the stored one, or indexing every live
//       record's metadata.
//   bench_reopen flush  --data PREFIX --db PATH [--n N]
//       flush after no change, after one insert and after 1 % new records:
//       seconds and bytes written each.
//   bench_reopen whole  --data PREFIX --db PATH [--n N]
//       an in-memory store of N records and their graph (from the graph
//       cache beside the data), then persist() and flush(): the whole-file
//       checkpoint a compaction also ends with; then
//       one insert and a flush, twice (the first flush after the load and a
//       later one). Seconds and bytes written each. With WAIT_FILE set, the
//       whole-file flush waits until that file exists (to attach a profiler).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "bench_util.h"
#include "graph_cache.h"
#include "kelv/format.h"
#include "storage/database_paths.h"
#include "npy.h"
#include "storage/segment_directory.h"
#include "store/vector_store.h"
#include "store/store_inspector.h"

using kelvara::bench::Clock;
using kelvara::bench::seconds_since;
using namespace kelvara::store;
namespace fs = std::filesystem;

namespace {

struct Args {
  std::string mode, data, db, gt;
  std::size_t n = 0, m = 16, ef_construction = 200, ef = 64;
  bool rebuild = false;
};

Args parse(int argc, char** argv) {
  Args a;
  if (argc > 1) a.mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string k = argv[i];
    auto next = [&] { return std::string(i + 1 < argc ? argv[++i] : ""); };
    if (k == "--data") a.data = next();
    else if (k == "--db") a.db = next();
    else if (k == "--n") a.n = std::stoul(next());
    else if (k == "--m") a.m = std::stoul(next());
    else if (k == "--ef-construction") a.ef_construction = std::stoul(next());
    else if (k == "--ef") a.ef = std::stoul(next());
    else if (k == "--gt") a.gt = next();
    else if (k == "--rebuild") a.rebuild = true;
  }
  return a;
}

// Bytes this process has passed to write(2) and friends so far.
std::uint64_t bytes_written() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == "wchar:") return value;
  return 0;
}

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

std::vector<StoreItem> items_of(const kelvara::bench::Matrix<float>& base, std::size_t from, std::size_t to,
                                const char* prefix) {
  std::vector<StoreItem> items;
  items.reserve(to - from);
  for (std::size_t i = from; i < to; ++i)
    items.push_back(StoreItem{prefix + std::to_string(i),
                              Vector(std::vector<float>(base.row(i), base.row(i) + base.cols)), Json::object()});
  return items;
}

// Removes the database's files and gives the options of a fresh one.
VectorStoreOptions fresh_database(const Args& a, std::size_t dimensions) {
  fs::remove(a.db + ".kelv");
  fs::remove(a.db + ".wal");
  fs::remove_all(a.db + ".segments");
  VectorStoreOptions options;
  options.dimensions = dimensions;
  options.m = a.m;
  options.ef_construction = a.ef_construction;
  return options;
}

int build(const Args& a) {
  auto base = kelvara::bench::load_npy<float>(a.data + ".base.npy");
  const std::size_t n = a.n ? std::min(a.n, base.rows) : base.rows;
  const VectorStoreOptions options = fresh_database(a, base.cols);
  auto store = VectorStore::open_with_options(a.db, options);
  if (!store) fail(store.error().message());
  auto t0 = Clock::now();
  auto set = store->set_batch(items_of(base, 0, n, ""));
  if (!set) fail(set.error().message());
  const double build_s = seconds_since(t0);
  const std::uint64_t before = bytes_written();
  t0 = Clock::now();
  auto flushed = store->flush();
  if (!flushed) fail(flushed.error().message());
  const double flush_s = seconds_since(t0);
  std::fprintf(stderr, "kelvara: %zu records, insert+build %.2f s, first flush %.2f s\n", n, build_s, flush_s);
  std::printf("{\"n\": %zu, \"build_seconds\": %.4f, \"flush_seconds\": %.4f, \"flush_bytes\": %llu}\n", n, build_s,
              flush_s, static_cast<unsigned long long>(bytes_written() - before));
  return 0;
}

int reopen(const Args& a) {
  auto queries = kelvara::bench::load_npy<float>(a.data + ".query.npy");
  auto gt = kelvara::bench::load_npy<std::int32_t>(a.gt.empty() ? a.data + ".gt.npy" : a.gt);
  const std::string dir = kelvara::storage::DatabasePaths::of(a.db).segments_dir;
  const std::string aside = dir + ".aside";
  if (a.rebuild) fs::rename(dir, aside);

  auto t0 = Clock::now();
  auto store = VectorStore::open(a.db);
  if (!store) fail(store.error().message());
  const double open_s = seconds_since(t0);
  if (!inspect(*store).segments) fail("no graph after open");
  t0 = Clock::now();
  auto first = inspect(*store).segments->search(std::span<const float>(queries.row(0), queries.cols), 10, a.ef);
  if (!first) fail(first.error().message());
  const double query_s = seconds_since(t0);
  // The next query, for the cost the first one alone pays.
  t0 = Clock::now();
  auto second = inspect(*store).segments->search(std::span<const float>(queries.row(1 % queries.rows), queries.cols), 10,
                                                 a.ef);
  if (!second) fail(second.error().message());
  const double second_s = seconds_since(t0);
  const bool loaded = !inspect(*store).segments->frozen_segments().empty();

  // recall@10 over every query (not timed); ids are the record ids' numbers.
  std::size_t hits = 0;
  for (std::size_t q = 0; q < queries.rows; ++q) {
    auto found = inspect(*store).segments->search(std::span<const float>(queries.row(q), queries.cols), 10, a.ef);
    if (!found) fail(found.error().message());
    std::unordered_set<std::int32_t> truth(gt.row(q), gt.row(q) + 10);
    for (const auto& r : *found) {
      const Record* rec = inspect(*store).records.get_by_slot(r.slot);
      if (rec != nullptr && truth.contains(std::stoi(rec->id))) ++hits;
    }
  }
  const double recall = static_cast<double>(hits) / (10.0 * static_cast<double>(queries.rows));
  store = VectorStore();  // closes the data file before the graph moves back
  if (a.rebuild) {
    fs::remove_all(dir);
    fs::rename(aside, dir);
  }
  std::fprintf(stderr, "kelvara %s: open %.3f s, first query %.2f ms, second %.2f ms, recall@10 %.4f\n",
               loaded ? "reused graph" : "rebuilt graph", open_s, query_s * 1e3, second_s * 1e3, recall);
  std::printf("{\"loaded\": %s, \"open_seconds\": %.4f, \"first_query_seconds\": %.6f, "
              "\"second_query_seconds\": %.6f, \"recall\": %.4f, \"peak_rss_kib\": %ld}\n",
              loaded ? "true" : "false", open_s, query_s, second_s, recall, peak_rss_kib());
  return 0;
}

// Where an open spends its time, step by step, through the same calls.
int phases(const Args& a) {
  double open_s, snapshot_s, decode_s = 0;
  std::size_t slots, index_bytes = 0;
  {
    auto t0 = Clock::now();
    const auto paths = kelvara::storage::DatabasePaths::of(a.db);
    auto file = kelvara::kelv::KelvFile::open(paths.data_file);
    if (!file.ok()) fail(file.error().message());
    open_s = seconds_since(t0);
    t0 = Clock::now();
    auto snapshot = file->load_persisted_snapshot();
    if (!snapshot.ok()) fail(snapshot.error().message());
    snapshot_s = seconds_since(t0);
    slots = snapshot->vectors.size();
    if (snapshot->metadata_index_bytes) {
      index_bytes = snapshot->metadata_index_bytes->size();
      t0 = Clock::now();
      auto index = kelvara::vector::metadata::MetadataIndex::from_bytes(*snapshot->metadata_index_bytes);
      if (!index) fail(index.error().message());
      decode_s = seconds_since(t0);
    }
  }  // the data file and its lock are released here
  auto t0 = Clock::now();
  auto store = VectorStore::open(a.db);
  if (!store) fail(store.error().message());
  const double total_s = seconds_since(t0);
  // The graph loaded again on its own, over the open store's rows (a
  // segment may read its vectors from the record table's).
  t0 = Clock::now();
  auto graph = kelvara::storage::load_segment_directory(kelvara::storage::DatabasePaths::of(a.db).segments_dir, true,
                                                        &inspect(*store).records.vectors());
  if (!graph.ok()) fail(graph.error().message());
  const double graph_s = seconds_since(t0);
  t0 = Clock::now();
  kelvara::vector::metadata::MetadataIndex rebuilt;
  inspect(*store).records.for_each_live([&](std::uint32_t slot, const Record& r) {
    if (r.metadata) rebuilt.index_json(slot, *r.metadata);
  });
  const double rebuild_s = seconds_since(t0);
  std::fprintf(stderr,
               "%zu slots: data file open %.3f s, snapshot %.3f s, graph load %.3f s; whole open %.3f s; "
               "metadata index (%zu bytes): decoded %.3f s, rebuilt from the records %.3f s\n",
               slots, open_s, snapshot_s, graph_s, total_s, index_bytes, decode_s, rebuild_s);
  std::printf("{\"file_open\": %.4f, \"snapshot\": %.4f, \"graph_load\": %.4f, \"open\": %.4f, "
              "\"index_bytes\": %zu, \"index_decode\": %.4f, \"index_rebuild\": %.4f}\n",
              open_s, snapshot_s, graph_s, total_s, index_bytes, decode_s, rebuild_s);
  return 0;
}

int flush_costs(const Args& a) {
  auto base = kelvara::bench::load_npy<float>(a.data + ".base.npy");
  const std::size_t n = a.n ? std::min(a.n, base.rows) : base.rows;
  auto store = VectorStore::open(a.db);
  if (!store) fail(store.error().message());
  auto timed = [&](const char* what, auto&& change) {
    change();
    const std::uint64_t before = bytes_written();
    auto t0 = Clock::now();
    auto flushed = store->flush();
    if (!flushed) fail(flushed.error().message());
    const double s = seconds_since(t0);
    const std::uint64_t bytes = bytes_written() - before;
    std::fprintf(stderr, "flush after %s: %.3f s, %.1f MB written\n", what, s, static_cast<double>(bytes) / 1e6);
    return std::make_pair(s, bytes);
  };
  const auto none = timed("no change", [] {});
  const auto one = timed("one insert", [&] {
    auto set = store->set("extra", Vector(std::vector<float>(base.row(0), base.row(0) + base.cols)), Json::object());
    if (!set) fail(set.error().message());
  });
  const std::size_t extra = std::max<std::size_t>(1, n / 100);
  const auto percent = timed("1 % new records", [&] {
    // New vectors: the stored ones nudged, under new ids.
    std::vector<StoreItem> items = items_of(base, 0, extra, "new");
    for (auto& item : items)
      for (float& x : item.vector.data) x += 0.01f;
    auto set = store->set_batch(std::move(items));
    if (!set) fail(set.error().message());
  });
  std::printf("{\"no_change\": [%.4f, %llu], \"one_insert\": [%.4f, %llu], \"one_percent\": [%.4f, %llu], "
              "\"one_percent_records\": %zu}\n",
              none.first, static_cast<unsigned long long>(none.second), one.first,
              static_cast<unsigned long long>(one.second), percent.first,
              static_cast<unsigned long long>(percent.second), extra);
  return 0;
}

int whole_checkpoint(const Args& a) {
  auto base = kelvara::bench::load_npy<float>(a.data + ".base.npy");
  const std::size_t n = a.n ? std::min(a.n, base.rows) : base.rows;
  const VectorStoreOptions options = fresh_database(a, base.cols);
  auto store = options.build();
  if (!store) fail(store.error().message());
  // The records, then the graph over them from the benchmark's graph cache
  // (built once, in parallel): what one set() of N records leaves.
  auto t0 = Clock::now();
  auto hooks = test_hooks(*store);
  for (std::size_t i = 0; i < n; ++i) {
    auto put = hooks.put_record(std::to_string(i), std::span<const float>(base.row(i), base.cols), std::nullopt);
    if (!put) fail(put.error().message());
  }
  auto graph = kelvara::bench::load_or_build_graph(a.data, std::span<const float>(base.row(0), n * base.cols), n,
                                                   base.cols, a.m, a.ef_construction);
  // As the store's own graph: its vectors are the record table's rows.
  if (auto borrowed = graph.borrow_vectors(inspect(*store).records.vectors()); !borrowed.ok())
    fail(borrowed.error().message());
  hooks.install_graph(std::move(graph));
  const double build_s = seconds_since(t0);
  std::fprintf(stderr, "kelvara: %zu records and their graph in %.2f s\n", n, build_s);
  if (const char* wait = std::getenv("WAIT_FILE")) {
    std::fprintf(stderr, "waiting for %s (pid %d)\n", wait, static_cast<int>(getpid()));
    while (!fs::exists(wait)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const auto timed = [&](const char* what, auto&& step) {
    const std::uint64_t before = bytes_written();
    const auto start = Clock::now();
    step();
    const double s = seconds_since(start);
    const std::uint64_t bytes = bytes_written() - before;
    std::fprintf(stderr, "%s: %.3f s, %.1f MB written\n", what, s, static_cast<double>(bytes) / 1e6);
    return std::make_pair(s, bytes);
  };
  const auto whole = timed("whole-file checkpoint", [&] {
    auto persisted = store->persist(a.db);
    if (!persisted) fail(persisted.error().message());
    auto flushed = store->flush();
    if (!flushed) fail(flushed.error().message());
  });
  const auto insert_and_flush = [&](const char* id) {
    auto one = store->set(id, Vector(std::vector<float>(base.row(0), base.row(0) + base.cols)), Json::object());
    if (!one) fail(one.error().message());
    auto flushed = store->flush();
    if (!flushed) fail(flushed.error().message());
  };
  const auto first = timed("first flush after one insert", [&] { insert_and_flush("extra1"); });
  const auto later = timed("next flush after one insert", [&] { insert_and_flush("extra2"); });
  std::printf("{\"n\": %zu, \"build_seconds\": %.4f, \"whole\": [%.4f, %llu], \"first_flush\": [%.4f, %llu], "
              "\"next_flush\": [%.4f, %llu]}\n",
              n, build_s, whole.first, static_cast<unsigned long long>(whole.second), first.first,
              static_cast<unsigned long long>(first.second), later.first,
              static_cast<unsigned long long>(later.second));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Args a = parse(argc, argv);
  if (a.data.empty() || a.db.empty()) fail("usage: bench_reopen build|reopen|flush|phases|whole --data PREFIX --db PATH ...");
  if (a.mode == "build") return build(a);
  if (a.mode == "reopen") return reopen(a);
  if (a.mode == "flush") return flush_costs(a);
  if (a.mode == "phases") return phases(a);
  if (a.mode == "whole") return whole_checkpoint(a);
  fail("unknown mode " + a.mode);
}
