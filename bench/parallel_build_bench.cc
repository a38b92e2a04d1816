// Parallel graph build benchmark of kelvara: builds the graph with the
// parallel builder on the worker pool (all processors of the process), then
// measures recall@10 per ef and batch search throughput with a fixed number
// of search threads. Human-readable lines go to stderr; the last stdout line
// is JSON for bench/parallel_build_compare.py, which runs hnswlib's
// multi-threaded build and batch search on the same files in the same run.
//
//   bench_parallel_build --data PREFIX [--n N] [--gt FILE] [--m 16] [--ef-construction 200]
//                        [--ef 10,16,32,64,128,256] [--search-threads 8[,1...]] [--repeat 1]
// --gt: the true neighbours of the queries among the first N base vectors
// (int32 .npy, one row per query); the shipped truth holds for the whole set.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "bench_util.h"
#include "npy.h"
#include "vector/hnsw/parallel.h"
#include "vector/hnsw/worker_pool.h"

using kelvara::Metric;
using kelvara::bench::parse_list;
using kelvara::bench::seconds_since;
using namespace kelvara::vector::hnsw;

namespace {

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  std::string prefix = "/work/bench-data/synth1m";
  std::size_t n = 0;
  std::uint64_t m = 16, ef_construction = 200;
  std::vector<std::uint64_t> thread_counts = {8};
  std::string gt_path;
  std::size_t repeat = 1;  // passes over the query set per timed search
  std::vector<std::uint64_t> efs = {10, 16, 32, 64, 128, 256};
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--data") prefix = argv[i + 1];
    else if (key == "--n") n = std::strtoull(argv[i + 1], nullptr, 10);
    else if (key == "--m") m = std::strtoull(argv[i + 1], nullptr, 10);
    else if (key == "--ef-construction") ef_construction = std::strtoull(argv[i + 1], nullptr, 10);
    else if (key == "--ef") efs = parse_list(argv[i + 1]);
    else if (key == "--search-threads") thread_counts = parse_list(argv[i + 1]);
    else if (key == "--gt") gt_path = argv[i + 1];
    else if (key == "--repeat") repeat = std::max<std::size_t>(1, std::strtoull(argv[i + 1], nullptr, 10));
  }
  auto base = kelvara::bench::load_npy<float>(prefix + ".base.npy");
  const auto queries = kelvara::bench::load_npy<float>(prefix + ".query.npy");
  const auto gt = kelvara::bench::load_npy<std::int32_t>(gt_path.empty() ? prefix + ".gt.npy" : gt_path);
  if (n == 0 || n > base.rows) n = base.rows;
  const std::size_t dims = base.cols;
  std::fprintf(stderr, "kelvara parallel build: %zu x %zu, M %llu, ef_construction %llu, %zu pool threads\n", n, dims,
               (unsigned long long)m, (unsigned long long)ef_construction, pool::concurrency());

  const HNSWParams params{m, ef_construction, DEFAULT_ML, 42, 8};
  const auto t0 = std::chrono::steady_clock::now();
  auto builder = ParallelBuilder::create(dims, params, Metric::L2, false);
  if (!builder.ok()) {
    std::fprintf(stderr, "%s\n", builder.error().message().c_str());
    return 1;
  }
  auto built = std::move(builder).value().build_flat(std::span<const float>(base.data.data(), n * dims));
  if (!built.ok()) {
    std::fprintf(stderr, "%s\n", built.error().message().c_str());
    return 1;
  }
  const double build_seconds = seconds_since(t0);
  const long build_rss = peak_rss_kib();
  const HNSWIndex index = std::move(built).value();
  std::fprintf(stderr, "build %.2f s, peak RSS %.0f MiB\n", build_seconds, build_rss / 1024.0);

  // Ground truth: the shipped top-100 applies to the whole set only.
  if (n != base.rows && gt_path.empty()) {
    std::fprintf(stderr, "--n below the set size: recall is measured against the full set's truth\n");
  }
  const std::size_t nq = queries.rows;
  std::string curves = "{";
  for (std::size_t t = 0; t < thread_counts.size(); ++t) {
    const std::size_t search_threads = thread_counts[t];
    std::string curve = "[";
    for (std::size_t e = 0; e < efs.size(); ++e) {
      const std::uint64_t ef = efs[e];
      std::vector<std::vector<SearchResult>> found(nq);
      std::atomic<std::size_t> next{0};
      const auto s0 = std::chrono::steady_clock::now();
      std::vector<std::thread> threads;
      for (std::size_t i = 0; i < search_threads; ++i) {
        threads.emplace_back([&] {
          for (;;) {
            const std::size_t k = next.fetch_add(1);
            if (k >= nq * repeat) return;
            const std::size_t q = k % nq;
            auto r = index.search(std::span<const float>(queries.row(q), dims), 10, std::max<std::uint64_t>(ef, 10));
            if (r.ok()) found[q] = std::move(r).value();
          }
        });
      }
      for (auto& th : threads) th.join();
      const double elapsed = seconds_since(s0);
      std::size_t hits = 0;
      for (std::size_t q = 0; q < nq; ++q) {
        std::unordered_set<std::int32_t> truth(gt.row(q), gt.row(q) + 10);
        for (const auto& r : found[q]) hits += truth.count(static_cast<std::int32_t>(r.id));
      }
      const double recall = static_cast<double>(hits) / static_cast<double>(10 * nq);
      const double qps = static_cast<double>(nq * repeat) / elapsed;
      std::fprintf(stderr, "ef %4llu  recall@10 %.4f  %.0f QPS (%zu threads)\n", (unsigned long long)ef, recall, qps,
                   search_threads);
      char buf[160];
      std::snprintf(buf, sizeof buf, "%s{\"ef\": %llu, \"recall\": %.5f, \"qps\": %.1f}", e ? ", " : "",
                    (unsigned long long)ef, recall, qps);
      curve += buf;
    }
    curves += (t ? ", \"" : "\"") + std::to_string(search_threads) + "\": " + curve + "]";
  }
  curves += "}";
  std::printf("{\"build_seconds\": %.3f, \"peak_rss_kib\": %ld, \"threads\": %zu, \"curves\": %s}\n", build_seconds,
              build_rss, pool::concurrency(), curves.c_str());
  return 0;
}
