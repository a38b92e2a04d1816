// Single-thread HNSW benchmark of kelvara: builds the graph by one-by-one
// inserts and searches every query one at a time for each ef. Human-readable
// lines go to stderr; the last stdout line is JSON for bench/hnsw_compare.py,
// which runs hnswlib on the same files in the same run.
//
//   bench_hnsw --data PREFIX [--n N] [--m 16] [--ef-construction 200]
//              [--ef 10,16,32,64,128,256] [--reps 3]
//
// Each ef is timed over `reps` passes of all queries and the fastest pass
// counts, so one disturbed pass on a shared machine does not decide it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "bench_util.h"
#include "npy.h"
#include "vector/hnsw/index.h"

using kelvara::Metric;
using kelvara::bench::parse_list;
using kelvara::bench::seconds_since;
using namespace kelvara::vector::hnsw;

namespace {

// Exact top-10 by squared L2 over the first n base vectors (for subsets,
// where the shipped ground truth does not apply).
std::vector<std::vector<std::uint32_t>> exact_top10(const kelvara::bench::Matrix<float>& base, std::size_t n,
                                                    const kelvara::bench::Matrix<float>& queries) {
  std::vector<std::vector<std::uint32_t>> gt(queries.rows);
  for (std::size_t q = 0; q < queries.rows; ++q) {
    std::vector<std::pair<float, std::uint32_t>> d(n);
    for (std::size_t i = 0; i < n; ++i)
      d[i] = {kelvara::distance::l2_distance_squared({queries.row(q), queries.cols}, {base.row(i), base.cols}),
              static_cast<std::uint32_t>(i)};
    std::partial_sort(d.begin(), d.begin() + 10, d.end());
    for (int j = 0; j < 10; ++j) gt[q].push_back(d[j].second);
  }
  return gt;
}

}  // namespace

int main(int argc, char** argv) {
  std::string prefix = "/tmp/kelvara-bench/synth1m";
  std::string gt_path;
  std::size_t n = 0;
  std::uint64_t m = 16, ef_construction = 200;
  std::vector<std::uint64_t> efs = {10, 16, 32, 64, 128, 256};
  int reps = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--data")) prefix = argv[i + 1];
    else if (!std::strcmp(argv[i], "--n")) n = std::strtoull(argv[i + 1], nullptr, 10);
    else if (!std::strcmp(argv[i], "--m")) m = std::strtoull(argv[i + 1], nullptr, 10);
    else if (!std::strcmp(argv[i], "--ef-construction")) ef_construction = std::strtoull(argv[i + 1], nullptr, 10);
    else if (!std::strcmp(argv[i], "--ef")) efs = parse_list(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--reps")) reps = std::max(1, std::atoi(argv[i + 1]));
    else if (!std::strcmp(argv[i], "--gt")) gt_path = argv[i + 1];
  }
  const auto base = kelvara::bench::load_npy<float>(prefix + ".base.npy");
  const auto queries = kelvara::bench::load_npy<float>(prefix + ".query.npy");
  if (n == 0 || n > base.rows) n = base.rows;

  // Ground truth: a file given by the caller (the comparison script passes the
  // one it scores hnswlib with), the shipped top-100 for the whole set, or an
  // exact scan of the subset.
  std::vector<std::vector<std::uint32_t>> gt;
  if (!gt_path.empty() || n == base.rows) {
    const auto truth = kelvara::bench::load_npy<std::int32_t>(gt_path.empty() ? prefix + ".gt.npy" : gt_path);
    for (std::size_t q = 0; q < truth.rows; ++q) gt.emplace_back(truth.row(q), truth.row(q) + 10);
  } else {
    gt = exact_top10(base, n, queries);
  }

  const HNSWParams params{m, ef_construction, 0.36067376f, 42, 8};
  auto created = HNSWIndex::create(base.cols, params, Metric::L2, false);
  if (!created.ok()) {
    std::fprintf(stderr, "create failed: %s\n", created.error().message().c_str());
    return 1;
  }
  HNSWIndex index = std::move(created).value();
  auto t0 = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < n; ++i) {
    auto r = index.insert({base.row(i), base.cols});
    if (!r.ok()) {
      std::fprintf(stderr, "insert %zu failed: %s\n", i, r.error().message().c_str());
      return 1;
    }
  }
  const double build_seconds = seconds_since(t0);
  std::fprintf(stderr, "kelvara: built %zu x %zu in %.1f s (%.0f inserts/s)\n", n, base.cols, build_seconds,
               n / build_seconds);

  std::string json = "{\"build_seconds\": " + std::to_string(build_seconds) + ", \"curve\": [";
  for (std::size_t e = 0; e < efs.size(); ++e) {
    std::size_t hits = 0;
    std::vector<std::vector<SearchResult>> found(queries.rows);
    double elapsed = 0.0;
    for (int rep = 0; rep < reps; ++rep) {
      t0 = std::chrono::steady_clock::now();
      for (std::size_t q = 0; q < queries.rows; ++q) {
        auto r = index.search({queries.row(q), queries.cols}, 10, efs[e]);
        if (r.ok()) found[q] = std::move(r).value();
      }
      const double pass = seconds_since(t0);
      if (rep == 0 || pass < elapsed) elapsed = pass;
    }
    for (std::size_t q = 0; q < queries.rows; ++q) {
      const std::unordered_set<std::uint32_t> truth(gt[q].begin(), gt[q].end());
      for (const SearchResult& hit : found[q]) hits += truth.count(hit.id);
    }
    const double recall = double(hits) / (10.0 * queries.rows);
    const double qps = queries.rows / elapsed;
    std::fprintf(stderr, "kelvara: ef %4lu recall@10 %.4f QPS %.0f\n", static_cast<unsigned long>(efs[e]),
                 recall, qps);
    json += (e ? ", " : "") + std::string("{\"ef\": ") + std::to_string(efs[e]) +
            ", \"recall\": " + std::to_string(recall) + ", \"qps\": " + std::to_string(qps) + "}";
  }
  std::printf("%s]}\n", json.c_str());
  return 0;
}
