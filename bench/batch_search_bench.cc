// The store's batch search (VectorStore::search_batch on the
// global worker pool) over the first n vectors of a benchmark set: recall@10
// against the set's ground truth and queries per second for each ef. The
// graph comes from the shared cache (parallel build, M 16, ef_construction
// 200); the records are written straight into the record table. Run through
// batch_search_compare.py, which measures hnswlib in the same run.
//
//   bench_batch_search [--data PREFIX] [--n N] [--ef 10,16,...] [--rounds R]
//                      [--overhead 1] [--filter FRACTION]
//
// Prints one JSON line: {"threads": T, "curve": [{"ef", "recall", "qps"}...]}.
// With --overhead 1 it instead times, on one thread and alternating, the
// graph search alone (SegmentManager::search) and the store's single search
// (search) over the same queries, and prints microseconds per
// query for each and the store's own share (the difference). With --filter,
// record i carries {"b": i % 1000} in the metadata index and every query
// of the batch passes the filter b < FRACTION * 1000; recall is then still
// measured against the unfiltered truth (only the QPS is meaningful).
#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "bench_util.h"
#include "graph_cache.h"
#include "npy.h"
#include "vector/hnsw/worker_pool.h"
#include "store/vector_store.h"
#include "store/store_inspector.h"

using kelvara::bench::seconds_since;
using kelvara::store::SearchRequest;
using kelvara::store::SearchResult;
using kelvara::store::Vector;
using kelvara::store::VectorStore;
using kelvara::store::VectorStoreOptions;

int main(int argc, char** argv) {
  std::string prefix = "/work/bench-data/synth1m";
  std::size_t n = 0, rounds = 3;
  bool overhead = false;
  double filter_fraction = 0;
  std::vector<std::uint64_t> efs = {10, 16, 32, 64, 128, 256};
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--data") prefix = argv[i + 1];
    else if (key == "--n") n = std::strtoull(argv[i + 1], nullptr, 10);
    else if (key == "--ef") efs = kelvara::bench::parse_list(argv[i + 1]);
    else if (key == "--rounds") rounds = std::strtoull(argv[i + 1], nullptr, 10);
    else if (key == "--overhead") overhead = std::strtoull(argv[i + 1], nullptr, 10) != 0;
    else if (key == "--filter") filter_fraction = std::strtod(argv[i + 1], nullptr);
  }
  const auto base = kelvara::bench::load_npy<float>(prefix + ".base.npy");
  const auto query_m = kelvara::bench::load_npy<float>(prefix + ".query.npy");
  const auto gt = kelvara::bench::load_npy<std::int32_t>(prefix + ".gt.npy");
  if (n == 0 || n > base.rows) n = base.rows;
  const std::size_t d = base.cols;

  VectorStoreOptions options;
  options.dimensions = d;
  VectorStore store = options.build().value();
  for (std::size_t i = 0; i < n; ++i) {
    const float* row = base.row(i);
    auto meta = filter_fraction > 0 ? kelvara::store::Json{{"b", i % 1000}}
                                    : kelvara::store::Json::object();
    if (filter_fraction > 0) test_hooks(store).index_metadata(static_cast<std::uint32_t>(i), meta);
    if (!test_hooks(store).put_record(std::to_string(i), std::vector<float>(row, row + d), std::move(meta)).ok()) return 1;
  }
  test_hooks(store).install_graph(kelvara::bench::load_or_build_graph(prefix, {base.data.data(), n * d}, n, d, 16, 200));

  std::vector<Vector> queries;
  for (std::size_t q = 0; q < query_m.rows; ++q) queries.emplace_back(std::vector<float>(query_m.row(q), query_m.row(q) + d));
  if (n != base.rows) std::fprintf(stderr, "--n below the set size: recall is against the full set's truth\n");

  std::optional<kelvara::store::MetadataFilter> filter;
  if (filter_fraction > 0) filter = kelvara::store::MetadataFilter::lt("b", filter_fraction * 1000);

  if (overhead && filter) {
    // What one filtered search pays before searching: the filter's bitmap.
    double best = 1e30;
    std::size_t sink = 0;
    for (std::size_t r = 0; r < rounds; ++r) {
      const auto t0 = kelvara::bench::Clock::now();
      for (int i = 0; i < 100; ++i) sink += filter->evaluate_bitmap(inspect(store).metadata_index)->cardinality();
      best = std::min(best, seconds_since(t0) / 100);
    }
    std::printf("filter bitmap (%zu passing): %.2f us per evaluation\n", sink / (100 * rounds), best * 1e6);
  }
  if (overhead) {
    std::printf("%5s | %12s | %12s | %12s\n", "ef", "graph us/q", "store us/q", "store own us");
    for (const std::uint64_t ef : efs) {
      double graph_best = 1e30, store_best = 1e30;
      std::size_t sink = 0;
      for (std::size_t r = 0; r < rounds; ++r) {
        auto t0 = kelvara::bench::Clock::now();
        for (const Vector& q : queries) sink += inspect(store).segments->search(q.view(), 10, ef).value().size();
        graph_best = std::min(graph_best, seconds_since(t0) / static_cast<double>(queries.size()));
        t0 = kelvara::bench::Clock::now();
        for (const Vector& q : queries)
          sink += store.search(SearchRequest(q.view(), 10).with_ef(ef)).value().size();
        store_best = std::min(store_best, seconds_since(t0) / static_cast<double>(queries.size()));
      }
      if (sink == 0) return 1;
      std::printf("%5llu | %12.2f | %12.2f | %12.2f\n", (unsigned long long)ef, graph_best * 1e6, store_best * 1e6,
                  (store_best - graph_best) * 1e6);
    }
    return 0;
  }

  std::string curve = "[";
  for (std::size_t e = 0; e < efs.size(); ++e) {
    const std::uint64_t ef = efs[e];
    double best = 0;
    std::vector<kelvara::StoreResult<std::vector<SearchResult>>> found;
    for (std::size_t r = 0; r < rounds; ++r) {
      const auto t0 = kelvara::bench::Clock::now();
      found = store.search_batch(queries, SearchRequest({}, 10).with_filter(filter ? &*filter : nullptr).with_ef(ef));
      const double qps = static_cast<double>(queries.size()) / seconds_since(t0);
      if (qps > best) best = qps;
    }
    std::size_t hits = 0;
    for (std::size_t q = 0; q < queries.size(); ++q) {
      if (!found[q].ok()) return 1;
      std::unordered_set<std::int32_t> truth(gt.row(q), gt.row(q) + 10);
      for (const SearchResult& res : found[q].value()) hits += truth.count(std::stoi(res.id));
    }
    const double recall = static_cast<double>(hits) / static_cast<double>(10 * queries.size());
    std::fprintf(stderr, "ef %4llu  recall@10 %.4f  %.0f QPS\n", (unsigned long long)ef, recall, best);
    char buf[160];
    std::snprintf(buf, sizeof buf, "%s{\"ef\": %llu, \"recall\": %.5f, \"qps\": %.1f}", e ? ", " : "",
                  (unsigned long long)ef, recall, best);
    curve += buf;
  }
  curve += "]";
  std::printf("{\"threads\": %zu, \"curve\": %s}\n", kelvara::vector::hnsw::pool::concurrency(), curve.c_str());
  return 0;
}
