// The store's filtered search (VectorStore::search with the
// filter held as metadata: a numeric range, or the passing clusters) and the
// graph's filtered search with a plain slot predicate (what filters the
// metadata index cannot answer get), against the exact answers measured in
// the same run: the exact scan that tests every record
// against the filter, and the exact ranking of a ready list of the passing
// slots (what the store does with a small bitmap from its metadata index).
// Filters pass 50 %, 10 %, 1 % and 0.1 % of the records, either independent
// of position or anti-correlated with the query (the data's clusters farthest
// from the query pass). Prints one row per cell: recall@10 against the exact
// answer, results returned, single-thread queries per second.
//
//   bench_filtered [--data PREFIX] [--n N] [--queries Q] [--ef EF[,EF...]]
//                  [--kinds uniform,near,far] [--sels 0.5,0.1,0.01,0.001]
//
// PREFIX.base.npy, PREFIX.query.npy as written by make_dataset.py; only the
// first N base vectors are indexed (graph cached beside the data as a segment
// directory), and the ground truth is computed here.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "graph_cache.h"
#include "npy.h"
#include "distance/distance.h"
#include "types/slot_predicate.h"
#include "vector/hnsw/acorn.h"
#include "vector/hnsw/filtered_search.h"
#include "vector/hnsw/index.h"
#include "store/vector_store.h"
#include "store/store_inspector.h"

namespace {

using kelvara::SlotPredicate;
using kelvara::vector::hnsw::Candidate;
using kelvara::vector::hnsw::CandidateLess;
using kelvara::vector::hnsw::FilteredSearchStats;
using kelvara::vector::hnsw::FilterStrategy;
using kelvara::vector::hnsw::HNSWIndex;
using kelvara::vector::hnsw::HNSWParams;
using kelvara::vector::hnsw::NodeId;
using kelvara::vector::hnsw::SearchResult;
using kelvara::store::Json;
using kelvara::store::MetadataFilter;
using kelvara::store::SearchRequest;
using kelvara::store::VectorStore;
using kelvara::store::VectorStoreOptions;
using Clock = std::chrono::steady_clock;

constexpr std::size_t K = 10;
constexpr std::size_t CENTRES = 1000;  // clusters of the correlated field

using kelvara::bench::seconds_since;

// Runs f(i) for i in [0, n) on `threads` threads.
template <typename F>
void parallel_for(std::size_t n, unsigned threads, F f) {
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      for (std::size_t i; (i = next.fetch_add(1)) < n;) f(i);
    });
  for (std::thread& th : pool) th.join();
}

// Top-k of the passing records by squared L2, ascending (NaN last).
std::vector<Candidate> exact_scan(const float* base, std::size_t n, std::size_t d, std::span<const float> q,
                                  SlotPredicate pred, std::size_t k) {
  std::vector<Candidate> heap;  // max-heap of the best k
  heap.reserve(k + 1);
  for (std::size_t i = 0; i < n; ++i) {
    if (!pred(static_cast<std::uint32_t>(i))) continue;
    const float dist = kelvara::distance::l2_distance_squared(q, {base + i * d, d});
    const Candidate c{dist, static_cast<std::uint32_t>(i)};
    if (heap.size() < k) {
      heap.push_back(c);
      std::push_heap(heap.begin(), heap.end(), CandidateLess{});
    } else if (c < heap.front()) {
      std::pop_heap(heap.begin(), heap.end(), CandidateLess{});
      heap.back() = c;
      std::push_heap(heap.begin(), heap.end(), CandidateLess{});
    }
  }
  std::sort(heap.begin(), heap.end(), CandidateLess{});
  return heap;
}

struct Method {
  std::size_t hits = 0, truth = 0, returned = 0, expected = 0, short_queries = 0;
  double seconds = 0;
  void add(const std::vector<std::uint32_t>& got, const std::vector<Candidate>& exact, std::size_t passing) {
    for (const std::uint32_t id : got)
      for (const Candidate& e : exact) hits += e.node_id == id;
    truth += exact.size();
    returned += got.size();
    const std::size_t want = std::min(K, passing);
    expected += want;
    short_queries += got.size() < want;
  }
  double recall() const { return truth ? static_cast<double>(hits) / static_cast<double>(truth) : 1.0; }
};

}  // namespace

int main(int argc, char** argv) {
  std::string prefix = "/work/bench-data/synth1m";
  std::size_t n = 200000, nq = 1000;
  std::vector<std::size_t> efs = {100};
  std::vector<std::string> kinds = {"uniform", "far"};
  std::vector<double> selectivities = {0.5, 0.1, 0.01, 0.001};
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--data") prefix = argv[i + 1];
    else if (a == "--n") n = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--queries") nq = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--sels") {  // fractions, comma-separated
      selectivities.clear();
      for (char* p = argv[i + 1]; *p;) {
        selectivities.push_back(std::strtod(p, &p));
        if (*p == ',') ++p;
      }
    }
    else if (a == "--kinds") {
      kinds.clear();
      for (std::string rest = argv[i + 1]; !rest.empty();) {
        const std::size_t comma = rest.find(',');
        kinds.push_back(rest.substr(0, comma));
        rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
      }
    }
    else if (a == "--ef") {  // one value or a comma-separated list
      efs.clear();
      for (char* p = argv[i + 1]; *p;) {
        efs.push_back(std::strtoull(p, &p, 10));
        if (*p == ',') ++p;
      }
    }
  }
  auto base_m = kelvara::bench::load_npy<float>(prefix + ".base.npy");
  auto query_m = kelvara::bench::load_npy<float>(prefix + ".query.npy");
  const std::size_t d = base_m.cols;
  n = std::min(n, base_m.rows);
  nq = std::min(nq, query_m.rows);
  const float* base = base_m.data.data();
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency() / 2);
  std::printf("data %s: %zu of %zu vectors, d %zu, %zu queries, k %zu\n", prefix.c_str(), n, base_m.rows, d, nq,
              K);

  // ---- store: records, the cached graph (parallel build, M 16,
  // ef_construction 200); metadata further down ----
  VectorStoreOptions options;
  options.dimensions = d;
  VectorStore store = options.build().value();
  for (std::size_t i = 0; i < n; ++i)
    if (!test_hooks(store).put_record(std::to_string(i), std::vector<float>(base + i * d, base + (i + 1) * d), std::nullopt).ok())
      return 1;
  test_hooks(store).install_graph(kelvara::bench::load_or_build_graph(prefix, {base, n * d}, n, d, 16, 200));
  const auto& manager = *inspect(store).segments;
  const HNSWIndex& index = manager.frozen_segments().empty() ? manager.mutable_segment().index()
                                                             : manager.frozen_segments().front()->index();

  // ---- metadata, slot-indexed ----
  // uniform: seeded value in [0, 1000), uncorrelated with the vectors.
  // cluster: the nearest of CENTRES seeded sample records (follows the data).
  std::mt19937_64 rng(7);
  std::vector<std::uint16_t> uniform(n), cluster(n);
  for (auto& u : uniform) u = static_cast<std::uint16_t>(rng() % 1000);
  std::vector<std::uint32_t> centre_ids(CENTRES);
  for (auto& c : centre_ids) c = static_cast<std::uint32_t>(rng() % n);
  parallel_for(n, threads, [&](std::size_t i) {
    float best = INFINITY;
    for (std::size_t c = 0; c < CENTRES; ++c) {
      const float dist = kelvara::distance::l2_distance_squared({base + i * d, d}, {base + centre_ids[c] * d, d});
      if (dist < best) best = dist, cluster[i] = static_cast<std::uint16_t>(c);
    }
  });
  std::vector<std::size_t> cluster_size(CENTRES, 0);
  for (const auto c : cluster) ++cluster_size[c];
  for (std::size_t i = 0; i < n; ++i)
    test_hooks(store).index_metadata(static_cast<std::uint32_t>(i), Json{{"u", uniform[i]}, {"c", cluster[i]}});

  std::printf("\n%-8s %6s %7s %4s | %-26s | %-26s | %-26s | %-17s | %6s %6s\n", "filter", "target", "actual", "ef",
              "store: recall  ret  qps", "graph+predicate: rec ret qps", "exact scan: recall ret qps",
              "scan of list: qps", "acorn", "fallbk");
  for (const std::string& kind_name : kinds) {
    const char* kind = kind_name.c_str();
    for (const double sel : selectivities) {
      // Per-query cluster sets for the correlated kinds: the clusters whose
      // centres are nearest to (near) or farthest from (far) the query, until
      // they hold sel * n records.
      std::vector<std::vector<std::uint8_t>> in_set(nq);
      const bool correlated = std::strcmp(kind, "uniform") != 0;
      if (correlated) {
        parallel_for(nq, threads, [&](std::size_t qi) {
          const std::span<const float> q(query_m.row(qi), d);
          std::vector<Candidate> order;
          for (std::size_t c = 0; c < CENTRES; ++c)
            order.push_back(
                {kelvara::distance::l2_distance_squared(q, {base + centre_ids[c] * d, d}), static_cast<std::uint32_t>(c)});
          std::sort(order.begin(), order.end(), CandidateLess{});
          if (std::strcmp(kind, "far") == 0) std::reverse(order.begin(), order.end());
          in_set[qi].assign(CENTRES, 0);
          std::size_t total = 0;
          for (const Candidate& c : order) {
            if (static_cast<double>(total) >= sel * static_cast<double>(n)) break;
            in_set[qi][c.node_id] = 1;
            total += cluster_size[c.node_id];
          }
        });
      }
      const std::uint16_t below = static_cast<std::uint16_t>(std::lround(sel * 1000));

      Method scan, list_scan;
      std::size_t acorn = 0, fallback = 0, passing_total = 0;
      std::vector<std::vector<Candidate>> exact(nq);
      std::vector<std::size_t> passing(nq);
      std::vector<std::uint32_t> passing_list;
      auto make_pred = [&](std::size_t qi) {
        const std::uint8_t* set = correlated ? in_set[qi].data() : nullptr;
        return [&, set](std::uint32_t slot) { return set ? set[cluster[slot]] != 0 : uniform[slot] < below; };
      };
      for (std::size_t qi = 0; qi < nq; ++qi) {
        const auto pred = make_pred(qi);
        std::size_t count = 0;
        for (std::size_t i = 0; i < n; ++i) count += pred(static_cast<std::uint32_t>(i));
        passing[qi] = count;
        passing_total += count;
      }

      // Exact scan of the passing records (tests every slot): also the truth.
      auto t = Clock::now();
      for (std::size_t qi = 0; qi < nq; ++qi)
        exact[qi] = exact_scan(base, n, d, {query_m.row(qi), d}, make_pred(qi), K);
      scan.seconds = seconds_since(t);
      for (std::size_t qi = 0; qi < nq; ++qi) {
        std::vector<std::uint32_t> got;
        for (const Candidate& c : exact[qi]) got.push_back(c.node_id);
        scan.add(got, exact[qi], passing[qi]);
      }

      // Exact scan over a ready list of the passing slots (a bitmap's members).
      for (std::size_t qi = 0; qi < nq; ++qi) {
        const auto pred = make_pred(qi);
        passing_list.clear();
        for (std::uint32_t i = 0; i < n; ++i)
          if (pred(i)) passing_list.push_back(i);
        const std::span<const float> q(query_m.row(qi), d);
        t = Clock::now();
        std::vector<Candidate> heap;
        for (const std::uint32_t i : passing_list) {
          const Candidate c{kelvara::distance::l2_distance_squared(q, {base + std::size_t{i} * d, d}), i};
          if (heap.size() < K) {
            heap.push_back(c);
            std::push_heap(heap.begin(), heap.end(), CandidateLess{});
          } else if (c < heap.front()) {
            std::pop_heap(heap.begin(), heap.end(), CandidateLess{});
            heap.back() = c;
            std::push_heap(heap.begin(), heap.end(), CandidateLess{});
          }
        }
        list_scan.seconds += seconds_since(t);
      }

      for (const std::size_t ef : efs) {
        Method filtered, in_store;
        acorn = fallback = 0;
        // The store's filtered search: the filter as metadata (a numeric
        // range, or the passing clusters), answered through the index.
        std::vector<std::vector<std::uint32_t>> got_store(nq);
        std::vector<MetadataFilter> filters;
        for (std::size_t qi = 0; qi < nq; ++qi) {
          if (!correlated) {
            filters.push_back(MetadataFilter::lt("u", static_cast<double>(below)));
          } else {
            std::vector<Json> clusters;
            for (std::size_t c = 0; c < CENTRES; ++c)
              if (in_set[qi][c]) clusters.push_back(c);
            filters.push_back(MetadataFilter::in("c", std::move(clusters)));
          }
        }
        t = Clock::now();
        for (std::size_t qi = 0; qi < nq; ++qi) {
          auto r = store.search(SearchRequest({query_m.row(qi), d}, K).with_filter(&filters[qi]).with_ef(ef));
          if (!r.ok()) return 1;
          for (const auto& res : r.value()) got_store[qi].push_back(static_cast<std::uint32_t>(std::stoul(res.id)));
        }
        in_store.seconds = seconds_since(t);
        for (std::size_t qi = 0; qi < nq; ++qi) in_store.add(got_store[qi], exact[qi], passing[qi]);

        // Filtered graph search.
        std::vector<std::vector<std::uint32_t>> got(nq);
        FilteredSearchStats stats;
        t = Clock::now();
        for (std::size_t qi = 0; qi < nq; ++qi) {
          const auto pred = make_pred(qi);
          auto r = index.search_with_filter({query_m.row(qi), d}, K, ef, pred, &stats);
          if (!r.ok()) return 1;
          for (const SearchResult& s : r.value()) got[qi].push_back(s.id);
          acorn += stats.strategy == FilterStrategy::Acorn;
          fallback += stats.acorn_fallback;
        }
        filtered.seconds = seconds_since(t);
        for (std::size_t qi = 0; qi < nq; ++qi) filtered.add(got[qi], exact[qi], passing[qi]);

        auto qps = [&](const Method& m) { return static_cast<double>(nq) / m.seconds; };
        auto cell = [&](const Method& m) {
          static char buf[64];
          std::snprintf(buf, sizeof buf, "%6.4f %5.2f%s %8.0f", m.recall(),
                        static_cast<double>(m.returned) / static_cast<double>(nq), m.short_queries ? "!" : " ",
                        qps(m));
          return std::string(buf);
        };
        std::printf("%-8s %5.1f%% %6.2f%% %4zu | %-26s | %-26s | %-26s | %17.0f | %5.1f%% %5.1f%%   store x%.2f vs scan, x%.2f vs list\n",
                    kind, sel * 100, 100.0 * static_cast<double>(passing_total) / static_cast<double>(nq * n), ef,
                    cell(in_store).c_str(), cell(filtered).c_str(), cell(scan).c_str(), qps(list_scan),
                    100.0 * static_cast<double>(acorn) / static_cast<double>(nq),
                    100.0 * static_cast<double>(fallback) / static_cast<double>(nq), qps(in_store) / qps(scan),
                    qps(in_store) / qps(list_scan));
        std::fflush(stdout);
      }
    }
  }
  std::printf("\nret: mean results per query; '!' marks a method that returned fewer than min(k, passing) "
              "for some query.\n");
  return 0;
}
