// HNSWIndex: one hierarchical navigable small-world graph over the nodes of a
// NodeStorage, with its parameters, metric, entry point and level generator.
// Insert adds one vector (sequential inserts); search answers k nearest
// neighbours. The layer search is generic at compile time over the metric
// (`distance::Distance` markers) and the neighbour source (`NeighborCollector`).
//
// Thread safety: search only reads and may run on any number of threads at
// once (each with its own QUERY_BUFFERS); insert needs exclusive access.
//
// Invariants:
//   1. entry_point is absent exactly while the graph has no linked node; it
//      is a node of the highest level reached so far.
//   2. params and distance_fn never change after construction.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "distance/distance.h"
#include "types/metric.h"
#include "types/result.h"
#include "types/slot_predicate.h"
#include "vector/hnsw/distance_context.h"
#include "vector/hnsw/error.h"
#include "vector/hnsw/filtered_search.h"
#include "vector/hnsw/node_storage.h"
#include "vector/hnsw/types.h"
#include "vector/hnsw/visited_list.h"

namespace kelvara::vector::hnsw {

struct FilteredSearchStats;  // filtered_search.h

// The neighbour source of the layer loop, resolved at compile time.
//   prepare_entry_points: fills `output` with the layer's starting set from
//     the caller's entry nodes, marking what it takes in `visited`.
//   collect: fills `output` with the neighbours of `node_id` at `level` to
//     evaluate; reads `visited` but marks nothing. Or, instead,
//   collect_marking: the same list, each id marked as it is taken (so each
//     appears once); the layer loop then skips its own marking pass.
template <typename C>
concept NeighborCollector =
    requires(C& c, std::span<const NodeId> entry_points, NodeId node, std::uint8_t level, VisitedList& visited,
             const VisitedList& visited_ro, std::vector<NodeId>& output) {
      c.prepare_entry_points(entry_points, level, visited, output);
      requires requires { c.collect(node, level, visited_ro, output); } ||
                   requires { c.collect_marking(node, level, visited, output); };
    };

// The plain collector: every unmarked neighbour, in list order.
struct StandardCollector {
  const NodeStorage* storage;  // borrowed; outlives the collector

  void prepare_entry_points(std::span<const NodeId> entry_points, std::uint8_t /*level*/, VisitedList& visited,
                            std::vector<NodeId>& output) const {
    for (const NodeId id : entry_points) {
      if (visited.contains(id)) continue;
      visited.insert(id);
      output.push_back(id);
    }
  }

  // Inlined always: once per expanded node of every search. One pass over
  // the list tests and marks; all marks are requested first, so their cache
  // misses overlap.
  [[gnu::always_inline]] void collect_marking(NodeId node_id, std::uint8_t level, VisitedList& visited,
                                              std::vector<NodeId>& output) const {
    const std::span<const NodeId> list = storage->neighbors_at_level_cow(node_id, level);
    for (const NodeId id : list) visited.prefetch(id);
    for (const NodeId id : list)
      if (visited.test_and_insert(id)) output.push_back(id);
  }
};
static_assert(NeighborCollector<StandardCollector>);

class HNSWIndex {
 public:
  // Validates the parameters (and, with quantization, that the metric is
  // L2) and creates an empty graph over a float or SQ8 storage.
  static Result<HNSWIndex, HNSWError> create(std::uint64_t dimensions, const HNSWParams& params,
                                             Metric distance_fn, bool use_quantization);
  // A copy of the whole graph (its generator state included), which takes
  // inserts without touching this one.
  HNSWIndex clone() const { return HNSWIndex(storage_.clone(), entry_point_, params_, distance_fn_, rng_state_); }
  // Validates params, then refuses a metric other than L2 with
  // "{mode_name} only supports L2 distance function".
  static Result<void, HNSWError> validate_l2_required(const HNSWParams& params, Metric distance_fn,
                                                      std::string_view mode_name);
  // Assembles an index from parts (rebuilt or loaded graphs).
  static HNSWIndex build(NodeStorage storage, std::optional<NodeId> entry_point, const HNSWParams& params,
                         Metric distance_fn, std::uint64_t rng_state);
  // One graph over all `vectors` at once, built on the worker pool
  // (ParallelBuilder in parallel.h; defined in parallel.cc).
  static Result<HNSWIndex, HNSWError> build_parallel(std::uint64_t dimensions, const HNSWParams& params,
                                                     Metric distance_fn, bool use_quantization,
                                                     std::vector<std::vector<float>> vectors);

  HNSWIndex(HNSWIndex&&) noexcept = default;
  HNSWIndex& operator=(HNSWIndex&&) noexcept = default;

  // ---- read accessors ----
  std::size_t len() const { return storage_.len(); }
  bool is_empty() const { return storage_.is_empty(); }
  std::size_t dimensions() const { return storage_.dimensions(); }
  std::optional<NodeId> entry_point() const { return entry_point_; }
  const HNSWParams& params() const { return params_; }
  Metric distance_function() const { return distance_fn_; }
  std::uint64_t rng_state() const { return rng_state_; }
  void set_rng_state(std::uint64_t state) { rng_state_ = state; }
  const NodeStorage& storage() const { return storage_; }
  // Mutable access for code that rebuilds a graph in place; callers keep
  // the graph's invariants.
  NodeStorage& storage_mut() { return storage_; }
  void set_entry_point(std::optional<NodeId> entry) { entry_point_ = entry; }

  std::uint8_t node_level(NodeId node) const { return storage_.level(node); }
  // The stored float vector (float storages, node < len); none otherwise.
  std::optional<std::span<const float>> get_vector(NodeId node) const;
  std::optional<std::vector<float>> get_vector_dequantized(NodeId node) const {
    if (node >= storage_.len()) return std::nullopt;
    return storage_.get_dequantized(node);
  }
  std::vector<NodeId> get_neighbors_level0(NodeId node) const;
  std::vector<NodeId> get_neighbors(NodeId node, std::uint8_t level) const;

  // ---- search ----
  // At most k results ascending by reported distance.
  Result<std::vector<SearchResult>, HNSWError> search(std::span<const float> query, std::uint64_t k,
                                                      std::uint64_t ef) const;
  // The first `count` (node id, comparison distance) pairs as graph results:
  // slot words and reported distances (L2: sqrt(max(d, 0))).
  std::vector<SearchResult> to_search_results(std::span<const Candidate> found, std::size_t count) const;
  // Checks in order: k > 0, ef >= k, query length, finite components; then
  // Empty when there is nothing to search.
  Result<SearchValidation, HNSWError> validate_search_params(std::span<const float> query, std::uint64_t k,
                                                             std::uint64_t ef) const;
  // One layer search; ascending (node id, comparison distance) pairs.
  Result<std::vector<Candidate>, HNSWError> search_layer(std::span<const float> query,
                                                         std::span<const NodeId> entry_points, std::uint64_t ef,
                                                         std::uint8_t level) const;
  // The same without SQ8 query preparation (exact distances; used by insert).
  Result<std::vector<Candidate>, HNSWError> search_layer_full_precision(std::span<const float> query,
                                                                        std::span<const NodeId> entry_points,
                                                                        std::uint64_t ef,
                                                                        std::uint8_t level) const;
  template <distance::Distance M>
  Result<std::vector<Candidate>, HNSWError> search_layer_mono(std::span<const float> query,
                                                              std::span<const NodeId> entry_points,
                                                              std::uint64_t ef, std::uint8_t level,
                                                              bool full_precision) const;
  // The layer loop (defined in layer_search.h).
  template <distance::Distance M, NeighborCollector C>
  Result<std::vector<Candidate>, HNSWError> search_layer_internal(DistanceContext& ctx, C& collector,
                                                                  std::span<const NodeId> entry_points,
                                                                  std::uint64_t ef, std::uint8_t level) const;
  // The same, handing the ascending result to finish(std::span<const
  // Candidate>) while it still lies in the thread's query buffers (finish
  // must not start a layer search); allocates nothing once they have grown.
  template <distance::Distance M, NeighborCollector C, typename Finish>
  Result<void, HNSWError> search_layer_sorted(DistanceContext& ctx, C& collector,
                                              std::span<const NodeId> entry_points, std::uint64_t ef,
                                              std::uint8_t level, Finish&& finish) const;
  // From `entry` at level `top` down to level 1, moving to the nearest
  // neighbour while it is strictly nearer: the node a layer search of ef 1
  // finds at each level, without its heaps or marks. Returns the level-1
  // node (entry itself when top is 0).
  template <distance::Distance M>
  Result<NodeId, HNSWError> descend_greedy(const DistanceContext& ctx, NodeId entry, std::uint8_t top) const;
  // search() for the metric marker M.
  template <distance::Distance M>
  Result<std::vector<SearchResult>, HNSWError> search_mono(std::span<const float> query, std::uint64_t k,
                                                           std::uint64_t ef) const;

  // ---- filtered search (filtered_search.cc; layer search in acorn.h) ----
  // At most k results whose stored slot word passes filter_fn, ascending by
  // reported distance: widened post-filtering or ACORN-1 by the share of
  // nodes that pass, `share` when it lies in [0, 1] (the caller knows it),
  // else a sampled estimate. `stats`, when given, records what the call did.
  Result<std::vector<SearchResult>, HNSWError> search_with_filter(std::span<const float> query, std::uint64_t k,
                                                                  std::uint64_t ef, SlotPredicate filter_fn,
                                                                  FilteredSearchStats* stats = nullptr,
                                                                  float share = UNKNOWN_SHARE) const;
  // Share of up to 100 evenly spread nodes (from node 0) that pass
  // node_filter; 1.0 for an empty graph.
  float estimate_selectivity(FunctionRef<bool(NodeId)> node_filter) const;
  // Whether neither `node` nor anything within two level-0 hops of it
  // passes while the estimate expects at least ANTI_CORRELATION_MIN_EXPECTED
  // of them to.
  bool is_anti_correlated(NodeId node, float estimate, FunctionRef<bool(NodeId)> node_filter) const;
  // Of up to ACORN_ENTRY_SAMPLE nodes spread evenly over the graph, those
  // that pass node_filter: at most `count`, nearest to the query first (ties
  // by node id).
  Result<std::vector<NodeId>, HNSWError> nearest_sampled_passing(std::span<const float> query,
                                                                 FunctionRef<bool(NodeId)> node_filter,
                                                                 std::size_t count) const;
  // One ACORN-1 layer search: only nodes passing filter_fn (a NodePredicate
  // on node ids) are evaluated and returned. Defined in acorn.h.
  template <typename F>
  Result<std::vector<Candidate>, HNSWError> search_layer_with_filter(std::span<const float> query,
                                                                     std::span<const NodeId> entry_points,
                                                                     std::uint64_t ef, std::uint8_t level,
                                                                     const F& filter_fn) const;
  template <distance::Distance M, typename F>
  Result<std::vector<Candidate>, HNSWError> search_layer_with_filter_mono(std::span<const float> query,
                                                                          std::span<const NodeId> entry_points,
                                                                          std::uint64_t ef, std::uint8_t level,
                                                                          const F& filter_fn) const;

  // ---- insert ----
  // Adds one vector; returns its node id. Everything that can refuse the
  // vector is checked before a node is allocated.
  Result<NodeId, HNSWError> insert(std::span<const float> vector);
  Result<void, HNSWError> validate_insert_vector(std::span<const float> vector) const;
  // Advances rng_state once and draws a level in [0, max_level - 1].
  std::uint8_t random_level();
  Result<void, HNSWError> insert_into_graph(NodeId node, std::span<const float> vector, std::uint8_t level);
  // At most m ids from candidates sorted ascending by distance to the base:
  // each one nearer the base than every id kept before it, nearest first.
  Result<std::vector<NodeId>, HNSWError> select_neighbors_heuristic_with_distances(
      std::span<const Candidate> candidates, std::size_t m) const;
  Result<std::vector<NodeId>, HNSWError> select_neighbors_heuristic(NodeId node_id, std::span<const NodeId> candidates,
                                                                    std::size_t m, std::uint8_t level,
                                                                    std::span<const float> query_vector) const;
  Result<void, HNSWError> reconcile_node_neighbors(NodeId node, const std::vector<NodeId>& neighbors,
                                                   std::uint8_t level);
  Result<void, HNSWError> maybe_update_entry_point(NodeId node, std::uint8_t level);
  Result<float, HNSWError> distance_between_cmp(NodeId a, NodeId b) const;
  Result<float, HNSWError> distance_cmp(std::span<const float> query, NodeId id) const;

 private:
  HNSWIndex(NodeStorage storage, std::optional<NodeId> entry_point, const HNSWParams& params, Metric distance_fn,
            std::uint64_t rng_state)
      : storage_(std::move(storage)),
        entry_point_(entry_point),
        params_(params),
        distance_fn_(distance_fn),
        rng_state_(rng_state) {
    storage_.set_keeps_norms(distance_fn == Metric::Cosine);
  }

  NodeStorage storage_;
  std::optional<NodeId> entry_point_;
  HNSWParams params_;
  Metric distance_fn_;
  std::uint64_t rng_state_ = 0;
};

// Level drawn from a generator state that has just been advanced.
std::uint8_t level_from_state(std::uint64_t state, float ml, std::uint8_t max_level);
// One step of the level generator: state * 6364136223846793005 + 1 mod 2^64.
inline std::uint64_t advance_level_state(std::uint64_t state) { return state * 6364136223846793005ull + 1; }

}  // namespace kelvara::vector::hnsw

#include "vector/hnsw/layer_search.h"  // IWYU pragma: export
