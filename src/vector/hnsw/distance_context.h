// DistanceContext: the per-query distance state of one layer search (the
// query, its norm, the optional SQ8-prepared query and the storage). It picks,
// per node, the SQ8 approximation when a prepared query exists, else the
// dequantized vector of an SQ8 storage, else the stored floats read in place.
//
// Lifetime: borrows the query and the storage; lives for one layer search.
#pragma once

#include <cmath>
#include <optional>
#include <span>
#include <type_traits>

#include "compression/sq8.h"
#include "distance/distance.h"
#include "types/result.h"
#include "vector/hnsw/error.h"
#include "vector/hnsw/node_storage.h"

namespace kelvara::vector::hnsw {

struct DistanceContext {
  std::optional<compression::QueryPrep> sq8_prep;  // absent for full-precision searches
  std::span<const float> query;
  const NodeStorage* storage = nullptr;
  float query_norm = 0.0f;  // Euclidean norm of the query

  static DistanceContext create(std::span<const float> query, const NodeStorage& storage, bool full_precision) {
    DistanceContext ctx;
    ctx.query = query;
    ctx.storage = &storage;
    ctx.query_norm = std::sqrt(distance::dot_product(query, query));
    if (!full_precision) ctx.sq8_prep = storage.prepare_query(query);
    return ctx;
  }

  // Comparison distance of `id` under metric M; false when an SQ8 storage
  // cannot produce the node's vector.
  template <distance::Distance M>
  bool try_compute(NodeId id, float& out) const {
    if (sq8_prep) {
      if (auto d = storage->distance_sq8(*sq8_prep, id)) {
        out = *d;
        return true;
      }
    }
    if (storage->is_sq8()) [[unlikely]] {
      const auto v = storage->get_dequantized(id);
      if (!v) return false;
      out = M::distance_precomputed(query, *v, query_norm);
      return true;
    }
    if constexpr (std::is_same_v<M, distance::Cosine>) {
      // The stored norm instead of recomputing dot(v, v): the same bits.
      if (const float* norm = storage->float_norm_squared(id)) {
        out = distance::cosine_from_parts(distance::dot_product(query, storage->vector(id)), *norm, query_norm);
        return true;
      }
    }
    out = M::distance_precomputed(query, storage->vector(id), query_norm);
    return true;
  }

  template <distance::Distance M>
  Result<float, HNSWError> compute(NodeId id) const {
    float d;
    if (!try_compute<M>(id, d)) return Err(HNSWError::vector_not_found(id));
    return d;
  }

  // distances[i] for each ids[i] (SQ8 distance, or compute() where that is
  // unavailable). Without a prepared query nothing is written.
  template <distance::Distance M>
  Result<void, HNSWError> compute_batch(std::span<const NodeId> ids, std::span<float> distances) const {
    if (!sq8_prep) return {};
    const std::size_t n = ids.size() < distances.size() ? ids.size() : distances.size();
    for (std::size_t i = 0; i < n; ++i) {
      if (i + 2 < n) storage->prefetch(ids[i + 2]);
      if (!try_compute<M>(ids[i], distances[i])) return Err(HNSWError::vector_not_found(ids[i]));
    }
    return {};
  }
};

}  // namespace kelvara::vector::hnsw
