// Where a graph search should read its vectors: from the node records (each
// record holds its level-0 list and its vector side by side, as the graph
// stores them), or from the record table's slot-indexed array through a
// node -> slot map (the graph then holds no vector of its own). Both runs
// walk the same graph with the same search loop (greedy descent, then a
// beam of width ef at level 0, distances in groups of 8 with the next
// rows prefetched); only the vector accessor differs. The record table's
// slot order is a random permutation of the node order, as after merges
// and replacements. Prints QPS of each, their ratio and equal recall.
//
//   bench_vector_layout [prefix /work/data/synth1m] [n 1000000] [queries 2000] [ef 64]
#include <algorithm>
#include <cstdio>
#include <numeric>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "distance/distance.h"
#include "graph_cache.h"
#include "npy.h"

namespace kelvara::bench {
namespace {

using vector::hnsw::NodeId;
using vector::hnsw::NodeStorage;

struct Hit {
  float distance;
  NodeId node;
  bool operator<(const Hit& o) const { return distance < o.distance; }
  bool operator>(const Hit& o) const { return distance > o.distance; }
};

template <typename VectorAt>
std::vector<NodeId> search(const NodeStorage& g, NodeId entry, std::uint8_t top, const float* q, std::size_t d,
                           std::size_t k, std::size_t ef, const VectorAt& vector_at, std::vector<std::uint32_t>& seen,
                           std::uint32_t& epoch) {
  const auto dist = [&](NodeId n) { return distance::l2_distance_squared({q, d}, {vector_at(n), d}); };
  NodeId cur = entry;
  float cur_d = dist(cur);
  for (std::uint8_t level = top; level > 0; --level) {
    for (bool moved = true; moved;) {
      moved = false;
      for (const NodeId n : g.neighbors_at_level(cur, level)) {
        const float nd = dist(n);
        if (nd < cur_d) cur = n, cur_d = nd, moved = true;
      }
    }
  }
  ++epoch;
  std::priority_queue<Hit, std::vector<Hit>, std::greater<Hit>> frontier;
  std::priority_queue<Hit> best;
  frontier.push({cur_d, cur});
  best.push({cur_d, cur});
  seen[cur] = epoch;
  const float* rows[64];
  NodeId ids[64];
  float out[64];
  while (!frontier.empty()) {
    const Hit c = frontier.top();
    frontier.pop();
    if (best.size() >= ef && c.distance > best.top().distance) break;
    std::size_t count = 0;
    for (const NodeId n : g.neighbors(c.node)) {
      if (seen[n] == epoch) continue;
      seen[n] = epoch;
      ids[count] = n;
      rows[count] = vector_at(n);
      __builtin_prefetch(rows[count]);
      __builtin_prefetch(rows[count] + 16);
      ++count;
    }
    distance::l2_distance_squared_batch({q, d}, std::span<const float* const>(rows, count), std::span(out, count));
    for (std::size_t i = 0; i < count; ++i) {
      if (best.size() < ef || out[i] < best.top().distance) {
        frontier.push({out[i], ids[i]});
        best.push({out[i], ids[i]});
        if (best.size() > ef) best.pop();
      }
    }
  }
  std::vector<Hit> all;
  while (!best.empty()) all.push_back(best.top()), best.pop();
  std::sort(all.begin(), all.end());
  std::vector<NodeId> result;
  for (std::size_t i = 0; i < std::min(k, all.size()); ++i) result.push_back(all[i].node);
  return result;
}

int run(int argc, char** argv) {
  const std::string prefix = argc > 1 ? argv[1] : "/work/data/synth1m";
  const Matrix<float> base = load_npy<float>(prefix + ".base.npy");
  const Matrix<float> queries = load_npy<float>(prefix + ".query.npy");
  const Matrix<std::int32_t> gt = load_npy<std::int32_t>(prefix + ".gt.npy");
  const std::size_t n = argc > 2 ? std::stoul(argv[2]) : base.rows;
  const std::size_t nq = std::min<std::size_t>(argc > 3 ? std::stoul(argv[3]) : 2000, queries.rows);
  const std::size_t ef = argc > 4 ? std::stoul(argv[4]) : 64;
  const std::size_t d = base.cols;

  auto manager = load_or_build_graph("/tmp/kelvara-bench-graphs/" + std::filesystem::path(prefix).filename().string(),
                                     base.data, n, d, 16, 200);
  const vector::hnsw::HNSWIndex& index = manager.frozen_segments().empty()
                                             ? manager.mutable_segment().index()
                                             : manager.frozen_segments().front()->index();
  const NodeStorage& g = index.storage();
  const NodeId entry = *index.entry_point();
  const std::uint8_t top = g.level(entry);

  // Node v's vector at table row slot_of[v]; rows in a random order.
  std::vector<std::uint32_t> slot_of(g.len());
  std::iota(slot_of.begin(), slot_of.end(), 0u);
  std::shuffle(slot_of.begin(), slot_of.end(), std::mt19937(7));
  std::vector<float> table(g.len() * d);
  for (NodeId v = 0; v < g.len(); ++v) std::copy_n(g.vector(v).data(), d, table.data() + slot_of[v] * d);
  // The record slot of a node is the base set's row.
  const bool is_mutable = manager.frozen_segments().empty();
  const auto base_row = [&](NodeId v) -> std::int64_t {
    return is_mutable ? manager.mutable_segment().slot_or_id(v) : g.slot(v);
  };
  const auto in_record = [&](NodeId v) { return g.vector(v).data(); };
  const auto in_table = [&](NodeId v) { return table.data() + std::size_t{slot_of[v]} * d; };

  std::vector<std::uint32_t> seen(g.len(), 0);
  std::uint32_t epoch = 0;
  double best[2] = {1e30, 1e30};
  double recall[2] = {0, 0};
  for (int round = 0; round < 6; ++round) {
    for (int which = 0; which < 2; ++which) {
      std::size_t hits = 0;
      const auto t0 = Clock::now();
      for (std::size_t qi = 0; qi < nq; ++qi) {
        const auto found = which == 0 ? search(g, entry, top, queries.row(qi), d, 10, ef, in_record, seen, epoch)
                                      : search(g, entry, top, queries.row(qi), d, 10, ef, in_table, seen, epoch);
        for (const NodeId v : found)
          for (std::size_t j = 0; j < 10; ++j)
            if (base_row(v) == gt.row(qi)[j]) ++hits;
      }
      best[which] = std::min(best[which], seconds_since(t0));
      recall[which] = double(hits) / double(nq * 10);
    }
  }
  std::printf("%zu x %zu, M 16, ef %zu, %zu queries, one thread, best of 6 alternating rounds\n", g.len(), d, ef, nq);
  std::printf("| vectors read from | QPS | recall@10 |\n|---|---|---|\n");
  std::printf("| node records (two copies) | %.0f | %.4f |\n", nq / best[0], recall[0]);
  std::printf("| table by slot (one copy) | %.0f | %.4f |\n", nq / best[1], recall[1]);
  std::printf("one copy / two copies: %.2fx QPS\n", best[0] / best[1]);
  return 0;
}

}  // namespace
}  // namespace kelvara::bench

int main(int argc, char** argv) { return kelvara::bench::run(argc, argv); }
