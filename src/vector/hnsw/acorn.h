// ACORN-1 filtered layer search: the layer loop of the graph run with a
// neighbour collector that evaluates only nodes passing a node predicate and
// bridges failing neighbours by looking one hop further through them. The
// stored graph is never changed by a filter.
//
// Thread safety: only reads the index; runs on the calling thread's
// QUERY_BUFFERS. The node predicate is called while those buffers are
// borrowed, so it must never start a graph search itself.
//
// Invariants:
//   1. Every node of a starting set or collection passes the predicate.
//   2. A collection returns at most m nodes (repeats counted) and never marks
//      a node; the layer loop marks each node before evaluating it, so a node
//      is evaluated and returned at most once.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <ranges>
#include <span>
#include <vector>

#include "vector/hnsw/index.h"
#include "vector/hnsw/node_storage.h"
#include "vector/hnsw/visited_list.h"

namespace kelvara::vector::hnsw {

// A callable from a node id (below the storage's node count) to whether that
// node may be evaluated and returned.
template <typename F>
concept NodePredicate = std::predicate<const F&, NodeId>;

namespace acorn {

// Where the filtered collection reads neighbour lists: the node's list at
// `level`, lent by the storage where it can be and owned otherwise. Empty
// when the node has no list at that level.
template <typename S>
concept NeighborStorage = requires(const S& s, NodeId node, std::uint8_t level) {
  { s.neighbors_at_level_cow(node, level) } -> std::ranges::forward_range;
  requires std::convertible_to<std::ranges::range_value_t<decltype(s.neighbors_at_level_cow(node, level))>,
                               NodeId>;
};
static_assert(NeighborStorage<NodeStorage>);

// Appends to `output` the matching neighbours of `source_node` at `level`:
// each unmarked neighbour that passes, and for each neighbour that fails,
// the unmarked passing entries of its own list (the second hop). Stops as
// soon as m nodes were appended by this call; repeats are appended (and
// counted) each time they are met. Marks nothing.
template <NeighborStorage S, NodePredicate F>
void append_matching_neighbors(const S& storage, NodeId source_node, std::uint8_t level, const VisitedList& visited,
                               const F& filter_fn, std::size_t m, std::vector<NodeId>& output) {
  const std::size_t start = output.size();
  const auto& list = storage.neighbors_at_level_cow(source_node, level);
  for (const NodeId neighbor : list) {
    if (visited.contains(neighbor)) continue;
    if (filter_fn(neighbor)) {
      output.push_back(neighbor);
      if (output.size() - start >= m) return;
      continue;
    }
    const auto& second = storage.neighbors_at_level_cow(neighbor, level);
    for (const NodeId hop : second) {
      if (visited.contains(hop) || !filter_fn(hop)) continue;
      output.push_back(hop);
      if (output.size() - start >= m) return;
    }
  }
}

// Replaces the content of `output` by the matching neighbours of
// `source_node` (append_matching_neighbors).
template <NeighborStorage S, NodePredicate F>
void collect_matching_neighbors(const S& storage, NodeId source_node, std::uint8_t level,
                                const VisitedList& visited, const F& filter_fn, std::size_t m,
                                std::vector<NodeId>& output) {
  output.clear();
  append_matching_neighbors(storage, source_node, level, visited, filter_fn, m, output);
}

}  // namespace acorn

// The ACORN-1 neighbour source of the layer loop. Built afresh for every
// layer search; holds no state between calls.
template <NodePredicate F>
struct AcornCollector {
  const NodeStorage* storage;  // borrowed; outlives the collector
  const F* filter_fn;          // borrowed node predicate
  std::size_t m;               // most nodes one collection returns: HNSWParams::m, also at level 0

  // Each unmarked entry node is marked; a passing one joins the starting
  // set, a failing one is replaced by its unmarked matching one- and two-hop
  // neighbours (each marked as it joins, so each joins once).
  void prepare_entry_points(std::span<const NodeId> entry_points, std::uint8_t level, VisitedList& visited,
                            std::vector<NodeId>& output) const {
    for (const NodeId id : entry_points) {
      if (visited.contains(id)) continue;
      visited.insert(id);
      if ((*filter_fn)(id)) {
        output.push_back(id);
        continue;
      }
      // The collection is appended in place and then compacted: it sees the
      // marks made before it, never its own, exactly as a separate scratch
      // list would, without one.
      const std::size_t start = output.size();
      acorn::append_matching_neighbors(*storage, id, level, visited, *filter_fn, m, output);
      std::size_t kept = start;
      for (std::size_t i = start; i < output.size(); ++i) {
        const NodeId node = output[i];
        if (visited.contains(node)) continue;
        visited.insert(node);
        output[kept++] = node;
      }
      output.resize(kept);
    }
  }

  void collect(NodeId node_id, std::uint8_t level, const VisitedList& visited, std::vector<NodeId>& output) const {
    acorn::collect_matching_neighbors(*storage, node_id, level, visited, *filter_fn, m, output);
  }
};

template <distance::Distance M, typename F>
Result<std::vector<Candidate>, HNSWError> HNSWIndex::search_layer_with_filter_mono(
    std::span<const float> query, std::span<const NodeId> entry_points, std::uint64_t ef, std::uint8_t level,
    const F& filter_fn) const {
  static_assert(NodePredicate<F>);
  // The filtered search always uses the SQ8 query when the storage has one.
  DistanceContext ctx = DistanceContext::create(query, storage_, /*full_precision=*/false);
  AcornCollector<F> collector{&storage_, &filter_fn, static_cast<std::size_t>(params_.m)};
  return search_layer_internal<M>(ctx, collector, entry_points, ef, level);
}

template <typename F>
Result<std::vector<Candidate>, HNSWError> HNSWIndex::search_layer_with_filter(std::span<const float> query,
                                                                              std::span<const NodeId> entry_points,
                                                                              std::uint64_t ef, std::uint8_t level,
                                                                              const F& filter_fn) const {
  switch (distance_fn_) {
    case Metric::Cosine:
      return search_layer_with_filter_mono<distance::Cosine>(query, entry_points, ef, level, filter_fn);
    case Metric::InnerProduct:
      return search_layer_with_filter_mono<distance::NegDot>(query, entry_points, ef, level, filter_fn);
    case Metric::L2: break;
  }
  return search_layer_with_filter_mono<distance::L2>(query, entry_points, ef, level, filter_fn);
}

}  // namespace kelvara::vector::hnsw
