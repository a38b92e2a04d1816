// The graph's own search loop on one saved graph (the shared cache: parallel
// build, L2, M 16, ef_construction 200), without the store around it. Two
// modes:
//
//   bench_search_loop --data PREFIX --n N --dump FILE [--ef 10,40,64]
//       [--threads 4] [--sq8 20000]
//     Writes the ids and distance bits of every query's search at each ef,
//     for L2, cosine and inner product over the same graph, searched one
//     query at a time and as a batch spread over `threads` threads, each
//     with k = 10 and with k = ef; with --sq8 S also the searches of an SQ8
//     graph built by inserting the first S vectors. Two builds' files are
//     equal exactly when they return the same results: `cmp` them.
//
//   bench_search_loop --data PREFIX --n N [--ef 10,40,64] [--reps 5]
//     Prints the thread CPU time per query (microseconds, the fastest of
//     `reps` passes over every query) and recall@10 at each ef, one thread.
//     Run two builds alternately and compare: CPU time is less disturbed by
//     a busy machine than wall time.
#include <time.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "bench_util.h"
#include "graph_cache.h"
#include "npy.h"
#include "vector/hnsw/index.h"

using namespace kelvara::vector::hnsw;

namespace {

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

const HNSWIndex& graph_of(const SegmentManager& manager, std::size_t n) {
  if (manager.mutable_segment().index().len() == n) return manager.mutable_segment().index();
  for (const auto& frozen : manager.frozen_segments())
    if (frozen->index().len() == n) return frozen->index();
  std::fprintf(stderr, "no segment holds all %zu nodes\n", n);
  std::exit(1);
}

// Appends the results' ids and distance bits.
void append(std::vector<std::uint32_t>& out, const std::vector<SearchResult>& found) {
  out.push_back(static_cast<std::uint32_t>(found.size()));
  for (const SearchResult& r : found) {
    std::uint32_t bits;
    std::memcpy(&bits, &r.distance, 4);
    out.push_back(r.id);
    out.push_back(bits);
  }
}

std::vector<SearchResult> search_or_exit(const HNSWIndex& index, const float* q, std::uint64_t k,
                                         std::uint64_t ef) {
  auto r = index.search({q, index.dimensions()}, k, ef);
  if (!r.ok()) {
    std::fprintf(stderr, "search failed: %s\n", r.error().message().c_str());
    std::exit(1);
  }
  return std::move(r).value();
}

// One query at a time, then all queries spread over `threads` threads.
void dump_index(const HNSWIndex& index, const kelvara::bench::Matrix<float>& queries,
                const std::vector<std::uint64_t>& efs, std::size_t threads, std::vector<std::uint32_t>& out) {
  for (const std::uint64_t ef : efs) {
    for (const std::uint64_t k : {std::uint64_t{10}, ef}) {
      if (k > ef) continue;
      for (std::size_t q = 0; q < queries.rows; ++q) append(out, search_or_exit(index, queries.row(q), k, ef));
      std::vector<std::vector<SearchResult>> found(queries.rows);
      std::vector<std::thread> pool;
      for (std::size_t t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
          for (std::size_t q = t; q < queries.rows; q += threads) found[q] = search_or_exit(index, queries.row(q), k, ef);
        });
      for (auto& th : pool) th.join();
      for (const auto& f : found) append(out, f);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string prefix = "/tmp/kelvara-bench/synth200k", dump;
  std::size_t n = 0, threads = 4, sq8 = 0;
  int reps = 5;
  std::vector<std::uint64_t> efs = {10, 40, 64};
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--data") prefix = argv[i + 1];
    else if (key == "--n") n = std::strtoull(argv[i + 1], nullptr, 10);
    else if (key == "--ef") efs = kelvara::bench::parse_list(argv[i + 1]);
    else if (key == "--dump") dump = argv[i + 1];
    else if (key == "--threads") threads = std::strtoull(argv[i + 1], nullptr, 10);
    else if (key == "--sq8") sq8 = std::strtoull(argv[i + 1], nullptr, 10);
    else if (key == "--reps") reps = std::max(1, std::atoi(argv[i + 1]));
  }
  const auto base = kelvara::bench::load_npy<float>(prefix + ".base.npy");
  const auto queries = kelvara::bench::load_npy<float>(prefix + ".query.npy");
  if (n == 0 || n > base.rows) n = base.rows;
  const std::size_t d = base.cols;
  SegmentManager manager = kelvara::bench::load_or_build_graph(
      prefix, std::span<const float>(base.data.data(), base.data.size()), n, d, 16, 200);
  const HNSWIndex& l2 = graph_of(manager, n);

  if (!dump.empty()) {
    std::vector<std::uint32_t> out;
    dump_index(l2, queries, efs, threads, out);
    for (const kelvara::Metric metric : {kelvara::Metric::Cosine, kelvara::Metric::InnerProduct}) {
      const HNSWIndex other =
          HNSWIndex::build(l2.storage().clone(), l2.entry_point(), l2.params(), metric, l2.rng_state());
      dump_index(other, queries, efs, threads, out);
    }
    if (sq8 > 0) {
      auto created = HNSWIndex::create(d, l2.params(), kelvara::Metric::L2, true);
      if (!created.ok()) return 1;
      HNSWIndex index = std::move(created).value();
      for (std::size_t i = 0; i < sq8 && i < n; ++i)
        if (!index.insert({base.row(i), d}).ok()) return 1;
      dump_index(index, queries, efs, threads, out);
    }
    std::FILE* f = std::fopen(dump.c_str(), "wb");
    if (!f || std::fwrite(out.data(), 4, out.size(), f) != out.size() || std::fclose(f) != 0) return 1;
    std::fprintf(stderr, "wrote %zu words to %s\n", out.size(), dump.c_str());
    return 0;
  }

  const auto truth = kelvara::bench::load_npy<std::int32_t>(prefix + ".gt.npy");
  const bool whole = n == base.rows;
  for (const std::uint64_t ef : efs) {
    double best = 0.0;
    std::size_t hits = 0;
    for (int rep = 0; rep < reps; ++rep) {
      const double t0 = thread_cpu_seconds();
      for (std::size_t q = 0; q < queries.rows; ++q) {
        const auto found = search_or_exit(l2, queries.row(q), 10, ef);
        if (rep == 0 && whole) {
          const std::unordered_set<std::int32_t> gt(truth.row(q), truth.row(q) + 10);
          for (const SearchResult& r : found) hits += gt.count(static_cast<std::int32_t>(r.id));
        }
      }
      const double pass = thread_cpu_seconds() - t0;
      if (rep == 0 || pass < best) best = pass;
    }
    std::printf("ef %4lu  cpu_us_per_query %.2f  recall@10 %.4f\n", static_cast<unsigned long>(ef),
                best * 1e6 / queries.rows, whole ? double(hits) / (10.0 * queries.rows) : -1.0);
  }
  return 0;
}
