// The one-layer beam search of the graph, generic over the metric marker M
// and the neighbour collector C. Included by index.h; other collectors (the
// filtered search) instantiate it with their own C.
//
// It runs on the thread's QUERY_BUFFERS: the frontier is a min-heap and the
// result set a max-heap of Candidate, so every tie is settled by the
// candidate total order (distance, then node id; NaN greatest).
#pragma once

#include <algorithm>
#include <vector>

#include "vector/hnsw/index.h"
#include "vector/hnsw/query_buffers.h"

namespace kelvara::vector::hnsw {

// Prefetch distance of the single form, in collected ids.
inline constexpr std::size_t LAYER_PREFETCH_AHEAD = 4;

template <distance::Distance M, NeighborCollector C>
Result<std::vector<Candidate>, HNSWError> HNSWIndex::search_layer_internal(DistanceContext& ctx, C& collector,
                                                                           std::span<const NodeId> entry_points,
                                                                           std::uint64_t ef,
                                                                           std::uint8_t level) const {
  using LayerResult = Result<std::vector<Candidate>, HNSWError>;
  const NodeStorage& storage = *ctx.storage;
  return with_buffers([&](QueryBuffers& buf) -> LayerResult {
    VisitedList& visited = buf.visited;
    visited.set_limit(storage.len());
    std::vector<NodeId>& unvisited = buf.unvisited;
    std::vector<Candidate>& candidates = buf.candidates;
    std::vector<Candidate>& working = buf.working;

    unvisited.clear();
    collector.prepare_entry_points(entry_points, level, visited, unvisited);
    for (const NodeId id : unvisited) {
      float d;
      if (!ctx.template try_compute<M>(id, d)) return Err(HNSWError::vector_not_found(id));
      candidates.push_back({d, id});
      std::push_heap(candidates.begin(), candidates.end(), CandidateGreater{});
      working.push_back({d, id});
      std::push_heap(working.begin(), working.end(), CandidateLess{});
    }
    if (candidates.empty()) return std::vector<Candidate>{};

    // Admits (d, id) when the result set has room or d beats its worst; on
    // overflow the greatest (larger id among equal distances) leaves.
    auto admit = [&](float d, NodeId id) {
      if (working.size() < ef || distance_less(d, working.front().distance)) {
        candidates.push_back({d, id});
        std::push_heap(candidates.begin(), candidates.end(), CandidateGreater{});
        working.push_back({d, id});
        std::push_heap(working.begin(), working.end(), CandidateLess{});
        if (working.size() > ef) {
          std::pop_heap(working.begin(), working.end(), CandidateLess{});
          working.pop_back();
        }
      }
    };

    while (!candidates.empty()) {
      std::pop_heap(candidates.begin(), candidates.end(), CandidateGreater{});
      const Candidate current = candidates.back();
      candidates.pop_back();
      if (!working.empty() && distance_less(working.front().distance, current.distance)) break;

      unvisited.clear();
      collector.collect(current.node_id, level, visited, unvisited);
      if (!candidates.empty()) storage.prefetch_neighbors(candidates.front().node_id);
      if (unvisited.empty()) continue;

      if (ctx.sq8_prep && unvisited.size() > 1) {
        if (buf.batch_distances.size() < unvisited.size()) buf.batch_distances.resize(unvisited.size(), 0.0f);
        auto batch = ctx.template compute_batch<M>(unvisited, buf.batch_distances);
        if (!batch.ok()) return Err(std::move(batch).error());
        for (std::size_t i = 0; i < unvisited.size(); ++i) {
          const NodeId id = unvisited[i];
          if (visited.contains(id)) continue;
          visited.insert(id);
          admit(buf.batch_distances[i], id);
        }
      } else {
        const std::size_t n = unvisited.size();
        const std::size_t head = n < LAYER_PREFETCH_AHEAD ? n : LAYER_PREFETCH_AHEAD;
        for (std::size_t i = 0; i < head; ++i) {
          storage.prefetch(unvisited[i]);
          visited.prefetch(unvisited[i]);
        }
        for (std::size_t i = 0; i < n; ++i) {
          if (i + LAYER_PREFETCH_AHEAD < n) {
            storage.prefetch(unvisited[i + LAYER_PREFETCH_AHEAD]);
            visited.prefetch(unvisited[i + LAYER_PREFETCH_AHEAD]);
          }
          const NodeId id = unvisited[i];
          if (visited.contains(id)) continue;
          visited.insert(id);
          float d;
          if (!ctx.template try_compute<M>(id, d)) return Err(HNSWError::vector_not_found(id));
          admit(d, id);
        }
      }
    }

    std::vector<Candidate> out(working.begin(), working.end());
    std::sort(out.begin(), out.end(), CandidateLess{});
    return out;
  });
}

template <distance::Distance M>
Result<std::vector<Candidate>, HNSWError> HNSWIndex::search_layer_mono(std::span<const float> query,
                                                                       std::span<const NodeId> entry_points,
                                                                       std::uint64_t ef, std::uint8_t level,
                                                                       bool full_precision) const {
  DistanceContext ctx = DistanceContext::create(query, storage_, full_precision);
  StandardCollector collector{&storage_};
  return search_layer_internal<M>(ctx, collector, entry_points, ef, level);
}

}  // namespace kelvara::vector::hnsw
