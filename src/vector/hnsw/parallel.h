// Parallel graph construction: ParallelBuilder builds one HNSW graph over a
// whole set of vectors at once, and insert_batch_parallel adds a batch of
// vectors to a graph that already holds nodes. Both check their input first,
// draw every new node's level up front from the graph's generator (the same
// sequence single inserts draw), insert the nodes whose id is below
// PARALLEL_SEQUENTIAL_PREFIX one by one on the calling thread and the rest
// concurrently on the global worker pool, then prune every list that outgrew
// its limit and write the lists into the graph's node storage.
//
// The insertion is the graph's own: the layer search of layer_search.h (with
// a collector that reads the lists under construction) and the neighbour
// selection of insert.cc. Only the bookkeeping of concurrent lists lives here.
//
// A build stops between two nodes, with HNSWError::interrupted(), once the
// calling thread's Interrupt (types/interrupt.h) is requested.
//
// Thread safety: the caller has exclusive access to the graph; the builder
// runs its own tasks on the worker pool and returns when they have all
// finished. Worker threads share the neighbour tables (neighbor_storage.h),
// the ready and needs-pruning marks and the entry point.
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

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "types/metric.h"
#include "types/result.h"
#include "types/vector_rows.h"
#include "vector/hnsw/error.h"
#include "vector/hnsw/index.h"
#include "vector/hnsw/types.h"

namespace kelvara::vector::hnsw {

// Nodes below this id are inserted on the calling thread, in order.
inline constexpr std::size_t PARALLEL_SEQUENTIAL_PREFIX = 512;
// The entry point value that means none.
inline constexpr std::uint32_t NO_ENTRY_POINT = 0xFFFFFFFFu;
// A list under construction takes reverse links until it holds this many
// times its limit (2*M at level 0, M above); the next reverse link then
// re-selects it down to the limit under its node's mutex. The build's
// searches read whole rows, so every link is visible as soon as it is made.
// At one, every overflow is re-selected as a single insert does: on 1M x 128
// (M 16, ef_construction 200) twice the limit gave recall 0.8926 / 0.9508 /
// 0.9798 at ef 32 / 64 / 128 against 0.8974 / 0.9534 / 0.9894, and rows of
// twice the size for the whole build.
inline constexpr std::size_t BUILD_ROW_FACTOR = 1;

// Ids a build row holds at a level of limit `limit`.
inline std::size_t build_row_capacity(std::size_t limit) { return BUILD_ROW_FACTOR * limit; }

class ParallelBuilder {
 public:
  // Checks the parameters (first) and, with quantization, that the metric
  // is L2.
  static Result<ParallelBuilder, HNSWError> create(std::uint64_t dimensions, const HNSWParams& params,
                                                   Metric distance_fn, bool use_quantization);

  // Checks every vector in input order (length, then finite values), then
  // builds. Node v is vectors[v]; its slot word is v.
  Result<HNSWIndex, HNSWError> build(std::vector<std::vector<float>> vectors) &&;
  // The same over data.size() / dimensions row-major vectors; a trailing
  // partial row is a dimension mismatch.
  Result<HNSWIndex, HNSWError> build_flat(std::span<const float> data) &&;
  // A full-precision graph that borrows its vectors: node v reads
  // rows.row(slots[v]) (which must outlive the graph); its slot word is v.
  // Every row is checked first (finite values). With quantization the
  // graph is built over the rows and then coded, so no copy of the floats
  // is ever made.
  Result<HNSWIndex, HNSWError> build_rows(const VectorRows& rows, std::span<const std::uint32_t> slots) &&;

 private:
  ParallelBuilder(std::uint64_t dimensions, const HNSWParams& params, Metric distance_fn, bool use_quantization)
      : dimensions_(dimensions), params_(params), distance_fn_(distance_fn), use_quantization_(use_quantization) {}

  // Builds over n checked vectors given by at(v); with row_slots, over a
  // graph that borrows them (at(v) is row row_slots[v] of a lasting table).
  template <typename At>
  Result<HNSWIndex, HNSWError> build_checked(std::size_t n, At&& at, const std::uint32_t* row_slots = nullptr);

  std::uint64_t dimensions_;
  HNSWParams params_;
  Metric distance_fn_;
  bool use_quantization_;
};

// Adds the data.size() / dimensions row-major vectors of `data` to `index` as
// nodes len(), len() + 1, ... with the levels single inserts would draw,
// linked concurrently. Every row is checked first (length, then finite
// values; the first failing row decides) and a refused batch changes
// nothing. An SQ8 graph takes the rows by single inserts instead (its
// searches would need a dequantized copy per distance); there an error
// leaves the rows before the failing one inserted.
Result<void, HNSWError> insert_batch_parallel(HNSWIndex& index, std::span<const float> data);
// The same for a graph that borrows its vectors: the new nodes read
// rows.row(slots[i]) (rows that outlive the graph). A refused batch (a row
// past the table or not finite) changes nothing.
Result<void, HNSWError> insert_batch_rows(HNSWIndex& index, const VectorRows& rows,
                                          std::span<const std::uint32_t> slots);

}  // namespace kelvara::vector::hnsw
