// The shape of a finished graph beside its recall curve: how a graph was
// built (the parallel builder over all vectors, single inserts, or batches
// into a growing store as the store sends them) decides what a search can
// reach. Per segment it reports list lengths per level, the share of
// one-way links, nodes no list points to, the share of level-0 nodes
// reachable from the entry point, and, for the true neighbours a search at
// the largest ef still misses, how often they are unreachable or hardly
// linked. Then recall@10 per ef over all segments (the store's merge of
// per-segment results), with single-thread QPS (load-dependent: structure
// and recall are the point here). Benchmarks only.
//
//   bench_graph_structure --data PREFIX [--n N] [--metric l2|cosine|ip]
//       [--build parallel|sequential|batches] [--batch 10000] [--capacity 100000]
//       [--m 16] [--efc 200] [--ef 10,16,32,64,128,256,512] [--queries 1000]
//
// PREFIX.base.npy and PREFIX.query.npy are float32 .npy; the exact top 10 of
// every query among the first N vectors is computed here (in parallel) and
// cached as PREFIX.n<N>.<metric>.top10.bin.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "bench_util.h"
#include "npy.h"
#include "vector/hnsw/segment_manager.h"
#include "vector/hnsw/worker_pool.h"

using kelvara::Metric;
using kelvara::bench::Clock;
using kelvara::bench::parse_list;
using kelvara::bench::seconds_since;
using namespace kelvara::vector::hnsw;

namespace {

std::vector<std::uint32_t> exact_top10(const std::vector<float>& base, std::size_t n, std::size_t d,
                                       const std::vector<float>& queries, std::size_t nq, Metric metric,
                                       const std::string& cache) {
  std::vector<std::uint32_t> top(nq * 10);
  if (std::ifstream in(cache, std::ios::binary); in) {
    in.read(reinterpret_cast<char*>(top.data()), static_cast<std::streamsize>(top.size() * 4));
    if (in) return top;
  }
  pool::parallel_for(nq, 1, [&](std::size_t begin, std::size_t end) {
    std::vector<std::pair<float, std::uint32_t>> all(n);
    for (std::size_t q = begin; q < end; ++q) {
      const std::span<const float> qv(queries.data() + q * d, d);
      for (std::size_t i = 0; i < n; ++i)
        all[i] = {metric.distance_for_comparison(qv, std::span<const float>(base.data() + i * d, d)),
                  static_cast<std::uint32_t>(i)};
      std::partial_sort(all.begin(), all.begin() + 10, all.end());
      for (std::size_t j = 0; j < 10; ++j) top[q * 10 + j] = all[j].second;
    }
  });
  std::ofstream(cache, std::ios::binary)
      .write(reinterpret_cast<const char*>(top.data()), static_cast<std::streamsize>(top.size() * 4));
  return top;
}

// In-degree at level 0 of every node, and per node whether the entry point
// reaches it through level-0 lists.
struct Reach {
  std::vector<std::uint32_t> in_degree;
  std::vector<bool> reachable;
};

Reach describe(const HNSWIndex& index, const char* name) {
  const NodeStorage& s = index.storage();
  const std::size_t n = index.len();
  const std::size_t m = index.params().m;
  Reach r{std::vector<std::uint32_t>(n, 0), std::vector<bool>(n, false)};
  std::uint8_t top = 0;
  for (NodeId v = 0; v < n; ++v) top = std::max(top, s.level(v));
  std::printf("%s: %zu nodes, %u levels, entry point %u at level %u\n", name, n, top + 1u,
              index.entry_point().value_or(0), index.entry_point() ? s.level(*index.entry_point()) : 0u);
  for (std::uint8_t l = 0; l <= top; ++l) {
    const std::size_t limit = l == 0 ? 2 * m : m;
    std::size_t nodes = 0, links = 0, one_way = 0, full = 0, no_in = 0;
    std::vector<std::size_t> hist(limit + 1, 0);
    std::vector<std::uint32_t> in(n, 0);
    for (NodeId v = 0; v < n; ++v) {
      if (s.level(v) < l) continue;
      ++nodes;
      const auto list = s.neighbors_at_level(v, l);
      links += list.size();
      hist[std::min(list.size(), limit)]++;
      if (list.size() >= limit) ++full;
      for (const NodeId x : list) {
        ++in[x];
        const auto back = s.neighbors_at_level(x, l);
        if (std::find(back.begin(), back.end(), v) == back.end()) ++one_way;
      }
    }
    for (NodeId v = 0; v < n; ++v)
      if (s.level(v) >= l && in[v] == 0) ++no_in;
    std::printf("  level %u: %zu nodes, mean list %.2f (limit %zu, %.1f %% full), one-way links %.1f %%, "
                "nodes no list points to %zu\n",
                l, nodes, nodes ? double(links) / nodes : 0.0, limit, nodes ? 100.0 * full / nodes : 0.0,
                links ? 100.0 * one_way / links : 0.0, no_in);
    if (l == 0) {
      std::printf("    list length histogram:");
      for (std::size_t k = 0; k <= limit; k += std::max<std::size_t>(1, limit / 16))
        std::printf(" %zu:%.1f%%", k, 100.0 * hist[k] / std::max<std::size_t>(1, nodes));
      std::printf("\n");
      r.in_degree = in;
    }
  }
  if (index.entry_point()) {
    std::deque<NodeId> queue{*index.entry_point()};
    r.reachable[*index.entry_point()] = true;
    std::size_t seen = 1;
    while (!queue.empty()) {
      const NodeId v = queue.front();
      queue.pop_front();
      for (const NodeId x : s.neighbors(v))
        if (!r.reachable[x]) {
          r.reachable[x] = true;
          ++seen;
          queue.push_back(x);
        }
    }
    std::printf("  reachable from the entry point at level 0: %zu of %zu (%.4f %%)\n", seen, n,
                100.0 * seen / std::max<std::size_t>(1, n));
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::string prefix, build = "parallel", metric_name = "l2";
  std::size_t n = 0, batch = 10000, capacity = DEFAULT_SEGMENT_CAPACITY, nq = 1000;
  std::uint64_t m = 16, efc = 200;
  std::vector<std::uint64_t> efs = {10, 16, 32, 64, 128, 256, 512};
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const char* val = argv[i + 1];
    if (key == "--data") prefix = val;
    else if (key == "--n") n = std::strtoull(val, nullptr, 10);
    else if (key == "--metric") metric_name = val;
    else if (key == "--build") build = val;
    else if (key == "--batch") batch = std::strtoull(val, nullptr, 10);
    else if (key == "--capacity") capacity = std::strtoull(val, nullptr, 10);
    else if (key == "--m") m = std::strtoull(val, nullptr, 10);
    else if (key == "--efc") efc = std::strtoull(val, nullptr, 10);
    else if (key == "--ef") efs = parse_list(val);
    else if (key == "--queries") nq = std::strtoull(val, nullptr, 10);
  }
  const auto parsed = Metric::parse(metric_name);
  if (prefix.empty() || !parsed.ok()) {
    std::fprintf(stderr, "usage: bench_graph_structure --data PREFIX [--n N] [--metric l2|cosine|ip] ...\n");
    return 2;
  }
  const Metric metric = parsed.value();
  auto base_m = kelvara::bench::load_npy<float>(prefix + ".base.npy");
  auto query_m = kelvara::bench::load_npy<float>(prefix + ".query.npy");
  const std::size_t d = base_m.cols;
  if (n == 0 || n > base_m.rows) n = base_m.rows;
  nq = std::min(nq, query_m.rows);
  base_m.data.resize(n * d);
  const std::vector<float>& base = base_m.data;
  const std::vector<float>& queries = query_m.data;
  const auto truth = exact_top10(base, n, d, queries, nq, metric,
                                 prefix + ".n" + std::to_string(n) + "." + metric_name + ".top10.bin");

  SegmentConfig config = SegmentConfig(d)
                             .with_params(HNSWParams{m, efc, DEFAULT_ML, 42, 8})
                             .with_distance(metric)
                             .with_capacity(capacity);
  std::vector<std::uint32_t> slots(n);
  for (std::size_t i = 0; i < n; ++i) slots[i] = static_cast<std::uint32_t>(i);
  std::printf("%zu x %zu %s, M %llu, ef_construction %llu, build %s", n, d, metric_name.c_str(),
              static_cast<unsigned long long>(m), static_cast<unsigned long long>(efc), build.c_str());
  if (build != "parallel") std::printf(" (segment capacity %zu, batch %zu)", capacity, batch);
  std::printf("\n");
  const auto t0 = Clock::now();
  auto made = build == "parallel" ? SegmentManager::build_parallel_with_slots_flat(config, base, slots)
                                  : SegmentManager::create(config);
  if (!made.ok()) {
    std::fprintf(stderr, "build failed: %s\n", made.error().message().c_str());
    return 1;
  }
  SegmentManager manager = std::move(made).value();
  std::size_t merges = 0;
  if (build == "sequential" || build == "batches") {
    const std::size_t step = build == "sequential" ? 1 : batch;
    for (std::size_t i = 0; i < n; i += step) {
      const std::size_t k = std::min(step, n - i);
      const auto before = manager.last_merge_stats() ? manager.last_merge_stats()->total_duration.count() : 0;
      kelvara::Result<void, HNSWError> inserted = {};
      if (step == 1) {
        auto node = manager.insert_with_slot(std::span<const float>(base.data() + i * d, d), slots[i]);
        if (!node.ok()) inserted = kelvara::Err(std::move(node).error());
      } else {
        inserted = manager.insert_batch_with_slots(std::span<const float>(base.data() + i * d, k * d),
                                                   std::span<const std::uint32_t>(slots.data() + i, k));
      }
      if (!inserted.ok()) {
        std::fprintf(stderr, "insert failed: %s\n", inserted.error().message().c_str());
        return 1;
      }
      if (manager.last_merge_stats() && manager.last_merge_stats()->total_duration.count() != before) ++merges;
    }
  }
  std::printf("built in %.1f s (%.0f vectors/s), %zu merges; %zu frozen segment(s) + mutable of %zu\n",
              seconds_since(t0), n / seconds_since(t0), merges, manager.frozen_segments().size(),
              manager.mutable_segment().len());

  // Structure per segment; reachability and in-degree by record slot.
  std::vector<std::uint32_t> in_degree(n, 0);
  std::vector<bool> reachable(n, false);
  auto take = [&](const Reach& r, auto slot_of) {
    for (std::size_t v = 0; v < r.in_degree.size(); ++v) {
      in_degree[slot_of(v)] = r.in_degree[v];
      reachable[slot_of(v)] = r.reachable[v];
    }
  };
  if (!manager.mutable_segment().is_empty())
    take(describe(manager.mutable_segment().index(), "mutable segment"),
         [&](std::size_t v) { return manager.mutable_segment().slot_or_id(static_cast<NodeId>(v)); });
  for (const auto& frozen : manager.frozen_segments())
    take(describe(frozen->index(), ("frozen segment " + std::to_string(frozen->id())).c_str()),
         [&](std::size_t v) { return frozen->index().storage().slot(static_cast<NodeId>(v)); });

  std::printf("%6s %9s %9s\n", "ef", "recall@10", "QPS(1t)");
  std::vector<std::uint32_t> missed;
  for (const std::uint64_t ef : efs) {
    std::size_t hits = 0;
    const auto t1 = Clock::now();
    std::vector<std::vector<std::uint32_t>> found(nq);
    for (std::size_t q = 0; q < nq; ++q) {
      auto r = manager.search(std::span<const float>(queries.data() + q * d, d), 10, std::max<std::uint64_t>(ef, 10));
      for (const auto& hit : r.value()) found[q].push_back(hit.slot);
    }
    const double secs = seconds_since(t1);
    if (ef == efs.back()) missed.clear();
    std::size_t lost_queries = 0;  // queries that found at most half their true neighbours
    for (std::size_t q = 0; q < nq; ++q) {
      const std::unordered_set<std::uint32_t> got(found[q].begin(), found[q].end());
      std::size_t mine = 0;
      for (std::size_t j = 0; j < 10; ++j) {
        if (got.count(truth[q * 10 + j])) ++mine;
        else if (ef == efs.back()) missed.push_back(truth[q * 10 + j]);
      }
      hits += mine;
      lost_queries += mine <= 5;
    }
    std::printf("%6llu %9.4f %9.0f   queries with recall <= 0.5: %zu\n", static_cast<unsigned long long>(ef),
                double(hits) / (10.0 * nq), nq / secs, lost_queries);
    std::fflush(stdout);
  }
  double mean_in = 0;
  for (const auto x : in_degree) mean_in += x;
  mean_in /= std::max<std::size_t>(1, n);
  std::size_t unreachable = 0, weak = 0;
  double missed_in = 0;
  for (const auto x : missed) {
    unreachable += !reachable[x];
    weak += in_degree[x] <= 2;
    missed_in += in_degree[x];
  }
  std::printf("true neighbours missed at ef %llu: %zu; of them unreachable at level 0 %zu, with <= 2 in-links %zu, "
              "mean in-degree %.1f (all nodes %.1f)\n",
              static_cast<unsigned long long>(efs.back()), missed.size(), unreachable, weak,
              missed.empty() ? 0.0 : missed_in / missed.size(), mean_in);
  return 0;
}
