// Comparison distances from one vector to many stored nodes of a
// full-precision storage, through the batched kernels: what the insertion's
// neighbour selection and the graph repair compute, in one place.
//
// Thread safety: reads the storage only; safe beside other readers.
#pragma once

#include <cstddef>
#include <span>

#include "types/metric.h"
#include "vector/hnsw/node_storage.h"
#include "vector/hnsw/types.h"

namespace kelvara::vector::hnsw {

// Most stored nodes one float_distances call compares a vector with.
inline constexpr std::size_t FLOAT_DISTANCE_GROUP = 8;

// out[i] = metric.distance_for_comparison(base, vector(ids[i])) for the
// ids of a full-precision storage, bit for bit; cosine reads the stored
// squared norms (kernel-computed, so the same bits) instead of recomputing
// them. base_norm is sqrt(dot(base, base)) (cosine only). At most
// FLOAT_DISTANCE_GROUP ids.
void float_distances(const NodeStorage& storage, Metric metric, std::span<const float> base, float base_norm,
                     std::span<const NodeId> ids, float* out);

}  // namespace kelvara::vector::hnsw
