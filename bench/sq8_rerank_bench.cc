// The rerank depth of SQ8 search: how many of the graph's candidates the
// store ranks again by full-precision vectors. For each ef, one SQ8 store is
// searched with depths k, 2k, 4k, 8k and ef (graph candidates ranked by
// rerank_exact), beside the store's own search (its default depth) and the
// float store's, one query thread, the variants alternating by pass over all queries.
// Prints recall@10 against the exact L2 ranking and QPS per variant, and the
// machine load. Run by sq8_compare.py's --depth step or by hand:
//
//   bench_sq8_rerank --data PREFIX [--n N] [--queries Q] [--efs 32,64,...]
//
// PREFIX.base.npy (float32) and PREFIX.query.npy; the ground truth is
// computed here by the store's exact scan (L2), so it is L2 whatever metric
// PREFIX.gt.npy was made for.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "bench_util.h"
#include "npy.h"
#include "store/search.h"
#include "store/vector_store.h"
#include "store/store_inspector.h"

using kelvara::bench::Clock;
using kelvara::bench::seconds_since;
using namespace kelvara::vector;
using namespace kelvara::store;
using kelvara::Metric;

namespace {

constexpr std::size_t K = 10;

VectorStore build(const kelvara::bench::Matrix<float>& base, std::size_t n, bool sq8) {
  VectorStoreOptions options;
  options.dimensions = base.cols;
  options.quantization = sq8;
  VectorStore store = options.build().value();
  std::vector<StoreItem> items;
  items.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    items.push_back({std::to_string(i), Vector(std::vector<float>(base.row(i), base.row(i) + base.cols)), Json()});
  auto written = store.set_batch(std::move(items));
  if (!written.ok()) {
    std::fprintf(stderr, "%s\n", written.error().message().c_str());
    std::exit(1);
  }
  return store;
}

}  // namespace

int main(int argc, char** argv) {
  std::string prefix;
  std::size_t n = 0, queries = 300;
  std::vector<std::uint64_t> efs = {32, 64, 128, 256, 512};
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--data") prefix = argv[i + 1];
    else if (a == "--n") n = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--queries") queries = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--efs") efs = kelvara::bench::parse_list(argv[i + 1]);
  }
  if (prefix.empty()) {
    std::fprintf(stderr, "usage: bench_sq8_rerank --data PREFIX [--n N] [--queries Q] [--efs 32,64]\n");
    return 2;
  }
  const auto base = kelvara::bench::load_npy<float>(prefix + ".base.npy");
  const auto qs = kelvara::bench::load_npy<float>(prefix + ".query.npy");
  if (n == 0 || n > base.rows) n = base.rows;
  queries = std::min(queries, qs.rows);

  auto t0 = Clock::now();
  const VectorStore flat = build(base, n, false);
  const double flat_build = seconds_since(t0);
  t0 = Clock::now();
  const VectorStore sq8 = build(base, n, true);
  const double sq8_build = seconds_since(t0);

  std::vector<std::set<std::size_t>> truth(queries);
  for (std::size_t q = 0; q < queries; ++q) {
    const std::span<const float> query(qs.row(q), qs.cols);
    for (const SlotDistance& p : brute_force_search(inspect(flat).records, query, K, Metric::L2)) truth[q].insert(p.slot);
  }

  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) < 0) load[0] = -1;
  std::printf("%zu x %zu, %zu queries, k %zu, L2; build: float %.1f s, SQ8 %.1f s; load %.2f %.2f %.2f\n", n,
              base.cols, queries, K, flat_build, sq8_build, load[0], load[1], load[2]);
  std::printf("%5s  %-16s %8s %9s %8s\n", "ef", "variant", "recall", "QPS", "vs float");

  struct Variant {
    std::string name;
    std::size_t depth;  // 0: the store's own search
    bool float_store;
  };
  for (const std::uint64_t ef : efs) {
    std::vector<Variant> variants = {{"float graph", 0, true}, {"SQ8 store", 0, false}};
    for (const std::size_t m : {1, 2, 4, 8})
      if (m * K <= ef) variants.push_back({"SQ8 depth " + std::to_string(m) + "k", m * K, false});
    variants.push_back({"SQ8 depth ef", ef, false});
    // Each variant runs over every query in one pass (a query repeated at
    // once would find its nodes in cache); passes alternate between the
    // variants, best of three, recall from the last.
    std::vector<double> seconds(variants.size(), 1e300);
    std::vector<std::size_t> hits(variants.size(), 0);
    for (int pass = 0; pass < 3; ++pass) {
      for (std::size_t v = 0; v < variants.size(); ++v) {
        const Variant& var = variants[v];
        std::size_t found_true = 0;
        const auto start = Clock::now();
        for (std::size_t q = 0; q < queries; ++q) {
          const std::span<const float> query(qs.row(q), qs.cols);
          if (var.depth == 0) {
            const VectorStore& s = var.float_store ? flat : sq8;
            auto r = inspect(s).knn_search_ef(query, K, ef);
            for (const SlotDistance& p : r.value()) found_true += truth[q].count(p.slot);
          } else {
            auto r = inspect(sq8).segments->search(query, var.depth, ef);
            for (const SlotDistance& p : rerank_exact(inspect(sq8).records, query, r.value(), K, Metric::L2))
              found_true += truth[q].count(p.slot);
          }
        }
        seconds[v] = std::min(seconds[v], seconds_since(start));
        hits[v] = found_true;
      }
    }
    for (std::size_t v = 0; v < variants.size(); ++v) {
      const double qps = static_cast<double>(queries) / seconds[v];
      std::printf("%5llu  %-16s %8.4f %9.0f %7.2fx\n", static_cast<unsigned long long>(ef), variants[v].name.c_str(),
                  static_cast<double>(hits[v]) / static_cast<double>(queries * K), qps,
                  qps / (static_cast<double>(queries) / seconds[0]));
    }
  }
  return 0;
}
