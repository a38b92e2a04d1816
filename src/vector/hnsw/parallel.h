// ParallelBuilder: builds one HNSW graph over a whole set of vectors at once.
// It checks the parameters and vectors, draws every node's level up front,
// inserts the first PARALLEL_SEQUENTIAL_PREFIX vectors one by one on the
// calling thread, inserts the rest concurrently on the global worker pool
// (neighbour lists may overflow their limit meanwhile), prunes every
// overflowing list in a second parallel pass and copies the result into a new
// HNSWIndex of the same form as one built by single inserts.
// HNSWIndex::build_parallel is ParallelBuilder::create followed by build.
//
// Thread safety: a builder is used by one caller; it runs its own tasks on
// the worker pool and returns when they have all finished. Worker threads
// share the neighbour tables (neighbor_storage.h), the ready and
// needs-pruning marks and the entry point; each uses its own BUILD_BUFFERS.
//
// Invariants:
//   1. A node's ready mark is set only after its own lists at every level and
//      all its reverse links are written; searches of the parallel phase use
//      a node only once they have seen that mark.
//   2. The entry point is raised only to ready nodes, only to a strictly
//      higher level, and is never reset.
//   3. After the prune pass no level-0 list exceeds 2*M ids and no upper
//      list M ids.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "types/metric.h"
#include "types/result.h"
#include "vector/hnsw/atomic_bitvec.h"
#include "vector/hnsw/error.h"
#include "vector/hnsw/index.h"
#include "vector/hnsw/neighbor_storage.h"
#include "vector/hnsw/types.h"

namespace kelvara::vector::hnsw {

// Vectors inserted on the calling thread before the parallel phase.
inline constexpr std::size_t PARALLEL_SEQUENTIAL_PREFIX = 512;
// The entry point value that means none.
inline constexpr std::uint32_t NO_ENTRY_POINT = 0xFFFFFFFFu;
// A list under construction takes reverse links until it holds this many
// times its limit (2*M at level 0, M above); the next reverse link then
// re-selects it down to the limit under its node's mutex. The build's
// searches read whole rows, so every link is visible as soon as it is made.
inline constexpr std::size_t BUILD_ROW_FACTOR = 2;

// Ids a build row holds at a level of limit `limit`.
inline std::size_t build_row_capacity(std::size_t limit) { return BUILD_ROW_FACTOR * limit; }

class ParallelBuilder {
 public:
  // Checks the parameters (first) and, with quantization, that the metric
  // is L2.
  static Result<ParallelBuilder, HNSWError> create(std::uint64_t dimensions, const HNSWParams& params,
                                                   Metric distance_fn, bool use_quantization);

  // Moves only before build (no task is running).
  ParallelBuilder(ParallelBuilder&& other) noexcept;

  // Checks every vector in input order (length, then finite values), then
  // builds. Node v is vectors[v]; its slot word is v.
  Result<HNSWIndex, HNSWError> build(std::vector<std::vector<float>> vectors) &&;
  // The same over data.size() / dimensions row-major vectors; a trailing
  // partial row is a dimension mismatch.
  Result<HNSWIndex, HNSWError> build_flat(std::span<const float> data) &&;

 private:
  ParallelBuilder(std::uint64_t dimensions, const HNSWParams& params, Metric distance_fn, bool use_quantization)
      : dimensions_(dimensions),
        row_bytes_(static_cast<std::size_t>(std::min<std::uint64_t>(dimensions * sizeof(float), 1024))),
        neighbors_(static_cast<std::size_t>(params.m), params.max_level,
                   build_row_capacity(2 * static_cast<std::size_t>(params.m)),
                   build_row_capacity(static_cast<std::size_t>(params.m))),
        params_(params),
        distance_fn_(distance_fn),
        rng_state_(params.seed),
        use_quantization_(use_quantization) {}

  template <typename D>
  friend class BuildPass;

  std::size_t count() const { return levels_.size(); }
  std::span<const float> row(std::uint32_t node) const {
    return {vectors_.data() + static_cast<std::size_t>(node) * dimensions_, static_cast<std::size_t>(dimensions_)};
  }

  std::uint8_t random_level();
  void allocate_all_nodes(std::size_t n);
  Result<HNSWIndex, HNSWError> run();
  template <typename D>
  Result<void, HNSWError> insert_all();
  Result<HNSWIndex, HNSWError> into_index();

  std::uint64_t dimensions_;
  std::size_t row_bytes_ = 0;                   // prefetched bytes of one vector, at most 1024
  std::vector<float> vectors_;                  // node v: vectors_[v * dimensions_ .. (v + 1) * dimensions_)
  std::vector<float> norms_sq_;                 // cosine only: dot(v, v) of every node
  neighbor_storage::NeighborStorage neighbors_; // lists under construction
  std::vector<std::uint8_t> levels_;            // levels_[v]: top level of node v
  AtomicBitVec ready_bitmap_;                   // bit v: node v fully inserted
  AtomicBitVec needs_pruning_;                  // bit v: a list of v outgrew its limit
  std::atomic<std::uint32_t> entry_point_{NO_ENTRY_POINT};
  HNSWParams params_;
  Metric distance_fn_;
  std::atomic<std::uint64_t> rng_state_;        // level generator; used on the calling thread only
  bool use_quantization_;
};

}  // namespace kelvara::vector::hnsw
