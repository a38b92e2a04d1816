// Batch ingest, batch delete and compaction of a persistent store; run
// through bench/ingest_compare.py, which measures hnswlib's add_items on the
// same data in the same run. Each mode prints one JSON line on stdout (human
// lines on stderr); peak memory is the process's VmHWM over the phase
// (reset before it through /proc/self/clear_refs), input data included.
//
//   bench_ingest ingest  --data PREFIX --db PATH [--n N] [--batch B] [--flush-every F]
//       records r0.. with metadata {"i": i}, in batches of B, a flush after
//       every F records and at the end; records/s including the flushes,
//       merges of frozen segments and their seconds.
//   bench_ingest compact --data PREFIX --db PATH [--n N] [--deletes D]
//       one batch of N records, a flush, then D ids deleted in one batch
//       (timed), then compaction of the whole store (timed, peak memory).
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "npy.h"
#include "store/vector_store.h"
#include "store/store_inspector.h"

using kelvara::bench::Clock;
using kelvara::bench::seconds_since;
using namespace kelvara::store;
namespace fs = std::filesystem;

namespace {

struct Args {
  std::string mode, data, db;
  std::size_t n = 1000000, batch = 10000, flush_every = 100000, deletes = 10000;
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
    else if (k == "--batch") a.batch = std::stoul(next());
    else if (k == "--flush-every") a.flush_every = std::stoul(next());
    else if (k == "--deletes") a.deletes = std::stoul(next());
  }
  return a;
}

// A /proc/self/status figure ("VmHWM:" peak since the last reset, "VmRSS:"
// now), in MiB.
double status_mib(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::size_t len = std::char_traits<char>::length(key);
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(len)) / 1024.0;
  }
  return 0;
}
double peak_mib() { return status_mib("VmHWM:"); }
double rss_mib() { return status_mib("VmRSS:"); }
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// "r" followed by i (built without operator+ on a literal, which GCC 12
// misreads under -Wrestrict).
std::string id_of(std::size_t i) { return std::string("r").append(std::to_string(i)); }

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

void fresh_db(const std::string& db) {
  for (const char* suffix : {"", ".kelv", ".wal", ".kelv.wal", ".segments"}) fs::remove_all(std::string(db).append(suffix));
}

// Merges the graph has run since `seen` (count, seconds).
struct MergeCounter {
  std::size_t count = 0;
  double seconds = 0;
  std::optional<std::pair<std::uint64_t, std::int64_t>> last;
  void observe(const VectorStore& s) {
    if (!inspect(s).segments || !inspect(s).segments->last_merge_stats()) return;
    const auto& m = *inspect(s).segments->last_merge_stats();
    const std::pair<std::uint64_t, std::int64_t> key{m.vectors_merged, m.total_duration.count()};
    if (last == key) return;
    last = key;
    ++count;
    seconds += std::chrono::duration<double>(m.total_duration).count();
  }
};

}  // namespace

int main(int argc, char** argv) {
  const Args a = parse(argc, argv);
  const auto base = kelvara::bench::load_npy<float>(a.data + ".base.npy");
  const std::size_t n = std::min(a.n, base.rows);
  auto row = [&](std::size_t i) { return Vector(std::vector<float>(base.row(i), base.row(i) + base.cols)); };
  fresh_db(a.db);
  auto opened = VectorStore::open(a.db);
  if (!opened) fail(opened.error().message());
  VectorStore s = std::move(opened).value();

  if (a.mode == "ingest") {
    MergeCounter merges;
    std::size_t flushes = 0;
    double batch_secs = 0, flush_secs = 0;
    reset_peak();
    const double baseline = rss_mib();
    const auto t0 = Clock::now();
    std::size_t since_flush = 0;
    for (std::size_t start = 0; start < n; start += a.batch) {
      const std::size_t end = std::min(n, start + a.batch);
      std::vector<StoreItem> items;
      items.reserve(end - start);
      for (std::size_t i = start; i < end; ++i) items.push_back({id_of(i), row(i), Json{{"i", i}}});
      const auto tb = Clock::now();
      if (auto r = s.set_batch(std::move(items)); !r) fail(r.error().message());
      batch_secs += seconds_since(tb);
      merges.observe(s);
      since_flush += end - start;
      if (since_flush >= a.flush_every || end == n) {
        const auto tf = Clock::now();
        if (auto r = s.flush(); !r) fail(r.error().message());
        flush_secs += seconds_since(tf);
        merges.observe(s);
        since_flush = 0;
        ++flushes;
      }
    }
    const double secs = seconds_since(t0);
    std::fprintf(stderr, "kelvara ingest: %zu records, batch %zu: %.2f s (batches %.2f s, flushes %.2f s), %zu flushes, %zu merges (%.2f s)\n",
                 n, a.batch, secs, batch_secs, flush_secs, flushes, merges.count, merges.seconds);
    std::printf("{\"n\": %zu, \"batch\": %zu, \"seconds\": %.4f, \"rps\": %.1f, \"batch_seconds\": %.4f, \"flush_seconds\": %.4f, \"flushes\": %zu, \"merges\": %zu, "
                "\"merge_seconds\": %.4f, \"peak_mib\": %.1f, \"growth_mib\": %.1f}\n",
                n, a.batch, secs, static_cast<double>(n) / secs, batch_secs, flush_secs, flushes, merges.count, merges.seconds, peak_mib(),
                peak_mib() - baseline);
  } else if (a.mode == "compact") {
    {
      std::vector<StoreItem> items;
      items.reserve(n);
      for (std::size_t i = 0; i < n; ++i) items.push_back({id_of(i), row(i), Json{{"i", i}}});
      if (auto r = s.set_batch(std::move(items)); !r) fail(r.error().message());
      if (auto r = s.flush(); !r) fail(r.error().message());
    }
    std::vector<std::string> ids;
    std::mt19937_64 rng(7);
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    // The timed delete batch, then the rest of the 10 % tombstones.
    for (std::size_t k = 0; k < std::min(a.deletes, n); ++k) ids.push_back(id_of(order[k]));
    auto t0 = Clock::now();
    auto deleted = s.delete_batch(ids);
    if (!deleted) fail(deleted.error().message());
    const double delete_secs = seconds_since(t0);
    ids.clear();
    for (std::size_t k = std::min(a.deletes, n); k < n / 10; ++k) ids.push_back(id_of(order[k]));
    if (auto r = s.delete_batch(ids); !r) fail(r.error().message());
    const std::size_t tombstones = inspect(s).records.deleted().cardinality();

    reset_peak();
    const double before_mib = rss_mib();
    t0 = Clock::now();
    auto removed = s.compact();
    if (!removed) fail(removed.error().message());
    const double compact_secs = seconds_since(t0);
    const double peak = peak_mib();
    std::fprintf(stderr, "kelvara: delete %zu in one batch %.3f s; compact %zu of %zu slots %.2f s, peak %.0f MiB\n",
                 *deleted, delete_secs, *removed, n, compact_secs, peak);
    std::printf("{\"n\": %zu, \"deleted\": %zu, \"delete_seconds\": %.4f, \"tombstones\": %zu, "
                "\"compact_seconds\": %.4f, \"rss_before_mib\": %.1f, \"compact_peak_mib\": %.1f}\n",
                n, *deleted, delete_secs, tombstones, compact_secs, before_mib, peak);
  } else {
    fail("mode: ingest | compact");
  }
  fresh_db(a.db);
  return 0;
}
