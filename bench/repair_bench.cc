// Graph repair alone: the graph over the first N base vectors (built once
// and cached beside the data, graph_cache.h) loses a share of its nodes
// (shuffled, --seed, 7 by default) and repair_graph() mends it, timed over
// --reps runs; then recall@10 of the repaired graph against the exact
// neighbours among the survivors at ef 16, 32 and 64 (the data's first Q
// queries), and with --fresh 1 that of a graph built anew over the
// survivors. The graph is built with M 16 and --efc (200 by default; the
// store's default is 100). For profiling the repair without loading a store
// (perf record on this binary).
//
//   bench_repair --data PREFIX [--n N] [--share 0.1] [--queries Q] [--reps R] [--fresh 0|1]
//       [--efc E] [--seed S]
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bench_util.h"
#include "distance/distance.h"
#include "graph_cache.h"
#include "npy.h"
#include "vector/hnsw/repair.h"

using kelvara::bench::Clock;
using kelvara::bench::seconds_since;
using namespace kelvara::vector::hnsw;

int main(int argc, char** argv) {
  std::string data;
  std::size_t n = 1000000, nq = 200, reps = 1, efc = 200;
  std::uint64_t seed = 7;
  double share = 0.1;
  bool fresh = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--data") data = argv[i + 1];
    else if (k == "--n") n = std::stoul(argv[i + 1]);
    else if (k == "--share") share = std::stod(argv[i + 1]);
    else if (k == "--queries") nq = std::stoul(argv[i + 1]);
    else if (k == "--reps") reps = std::max<std::size_t>(1, std::stoul(argv[i + 1]));
    else if (k == "--fresh") fresh = std::stoul(argv[i + 1]) != 0;
    else if (k == "--efc") efc = std::stoul(argv[i + 1]);
    else if (k == "--seed") seed = std::stoull(argv[i + 1]);
  }
  const auto base = kelvara::bench::load_npy<float>(data + ".base.npy");
  const auto queries = kelvara::bench::load_npy<float>(data + ".query.npy");
  n = std::min(n, base.rows);
  nq = std::min(nq, queries.rows);
  const std::size_t d = base.cols;
  const std::span<const float> rows(base.row(0), base.rows * d);
  SegmentManager manager = kelvara::bench::load_or_build_graph(data, rows, n, d, 16, efc);
  const HNSWIndex* graph = &manager.mutable_segment().index();
  for (const FrozenSegmentPtr& segment : manager.frozen_segments())
    if (segment->index().len() > graph->len()) graph = &segment->index();
  if (graph->len() != n) {
    std::fprintf(stderr, "the cached graph holds %zu of %zu nodes in one segment\n", graph->len(), n);
    return 1;
  }

  // Node v carries slot v (the cache builds so): removing by node id.
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::shuffle(order.begin(), order.end(), std::mt19937_64(seed));
  const auto removed_count = static_cast<std::size_t>(share * static_cast<double>(n));
  std::vector<bool> removed(n, false);
  for (std::size_t k = 0; k < removed_count; ++k) removed[order[k]] = true;
  std::vector<NodeId> new_ids(n, REMOVED_NODE);
  std::vector<std::size_t> old_of;
  for (std::size_t v = 0; v < n; ++v) {
    if (removed[v]) continue;
    new_ids[v] = static_cast<NodeId>(old_of.size());
    old_of.push_back(v);
  }

  // CPU seconds of the process (all threads): on a shared machine the wall
  // time says more about the neighbours than about the repair.
  const auto cpu_seconds = [] {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  };
  std::vector<double> secs, cpu;
  std::optional<HNSWIndex> repaired;
  for (std::size_t r = 0; r < reps; ++r) {
    repaired.reset();
    const auto t0 = Clock::now();
    const double c0 = cpu_seconds();
    auto made = repair_graph(*graph, new_ids);
    secs.push_back(seconds_since(t0));
    cpu.push_back(cpu_seconds() - c0);
    if (!made.ok()) {
      std::fprintf(stderr, "repair failed: %s\n", made.error().message().c_str());
      return 1;
    }
    repaired.emplace(std::move(made).value());
    std::fprintf(stderr, "repair %zu: %.2f s, %.1f CPU s\n", r + 1, secs.back(), cpu.back());
  }

  // The exact 10 nearest survivors of each query, in new ids.
  std::vector<std::set<std::uint32_t>> truth(nq);
  std::vector<std::pair<float, std::uint32_t>> dist;
  for (std::size_t q = 0; q < nq; ++q) {
    dist.clear();
    for (std::size_t i = 0; i < old_of.size(); ++i)
      dist.push_back({kelvara::distance::l2_distance_squared({queries.row(q), d}, {base.row(old_of[i]), d}),
                      static_cast<std::uint32_t>(i)});
    std::partial_sort(dist.begin(), dist.begin() + 10, dist.end());
    for (std::size_t i = 0; i < 10; ++i) truth[q].insert(dist[i].second);
  }
  const auto recall = [&](const HNSWIndex& index, std::size_t ef) {
    std::size_t hits = 0;
    for (std::size_t q = 0; q < nq; ++q) {
      auto found = index.search({queries.row(q), d}, 10, ef);
      if (!found.ok()) return -1.0;
      for (const auto& hit : found.value()) hits += truth[q].count(hit.id);
    }
    return static_cast<double>(hits) / static_cast<double>(10 * nq);
  };
  const double r16 = recall(*repaired, 16), r32 = recall(*repaired, 32), r64 = recall(*repaired, 64);
  double f16 = 0, f32 = 0, f64 = 0;
  if (fresh) {
    std::vector<float> kept;
    kept.reserve(old_of.size() * d);
    for (const std::size_t v : old_of) kept.insert(kept.end(), base.row(v), base.row(v) + d);
    std::vector<std::uint32_t> slots(old_of.size());
    std::iota(slots.begin(), slots.end(), 0u);
    auto built = SegmentManager::build_parallel_with_slots_flat(manager.config(), kept, std::move(slots));
    if (!built.ok()) return 1;
    const HNSWIndex& index = built.value().mutable_segment().index();
    f16 = recall(index, 16);
    f32 = recall(index, 32);
    f64 = recall(index, 64);
  }
  std::sort(secs.begin(), secs.end());
  std::sort(cpu.begin(), cpu.end());
  std::printf("{\"n\": %zu, \"removed\": %zu, \"repair_seconds\": %.3f, \"repair_cpu_seconds\": %.1f, \"seed\": %llu, "
              "\"recall_ef16\": %.4f, \"recall_ef32\": %.4f, \"recall_ef64\": %.4f, "
              "\"fresh_ef16\": %.4f, \"fresh_ef32\": %.4f, \"fresh_ef64\": %.4f}\n",
              n, removed_count, secs[secs.size() / 2], cpu[cpu.size() / 2], static_cast<unsigned long long>(seed),
              r16, r32, r64, f16, f32, f64);
  return 0;
}
