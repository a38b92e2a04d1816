// Segments: the store's vectors live in one mutable segment that takes every
// new vector and any number of frozen segments that never change again. A
// segment is an HNSW graph plus what ties its nodes to the store's record
// slots: the mutable segment keeps a slot table from node id to record slot;
// freezing writes each node's record slot into the node's slot word, so a
// frozen graph reports record slots directly.
//
// Thread safety: a MutableSegment is searched under the store's shared lock
// and written under its exclusive lock. A FrozenSegment is immutable and is
// shared through std::shared_ptr; any number of threads may search it.
//
// Invariants:
//   1. Node ids are dense from 0; slots holds one entry per node of the
//      mutable graph, appended in node order (a node without an entry is
//      reported under its node id).
//   2. Inside a mutable segment every node's slot word is its own node id;
//      inside a frozen segment it is the node's record slot.
//   3. A frozen segment's graph is of its mutable segment's kind: full
//      precision, or SQ8 (trained, every node coded); the exact distances
//      of an SQ8 graph's candidates come from the record table's rows (the
//      store reranks), and so do its codes when read back from a file.
//   4. A full-precision graph may borrow its vectors: node v reads the row
//      of its record slot in the store's record table instead of a copy in
//      its record (RowOfSlot gives the row; rows never move).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "types/metric.h"
#include "types/result.h"
#include "types/slot_predicate.h"
#include "types/vector_rows.h"
#include "vector/hnsw/error.h"
#include "vector/hnsw/index.h"
#include "vector/hnsw/types.h"

namespace kelvara::vector::hnsw {

// Bounds of a manager's configuration, applied at creation and at load, so
// that every configuration that saves also loads.
inline constexpr std::uint64_t MAX_SEGMENT_DIMENSIONS = 1048576;
inline constexpr std::uint64_t MAX_SEGMENT_CAPACITY = std::uint64_t{1} << 32;
// Vectors a full-precision mutable segment holds before it is frozen, unless
// configured otherwise: no limit (node ids are 32-bit), so writes and batches
// grow one graph and only flushes freeze it. A size limit made every vector
// go into two graphs (the mutable one, then the merge of the frozen ones) and
// every search visit two at 1M vectors.
inline constexpr std::uint64_t DEFAULT_SEGMENT_CAPACITY = MAX_SEGMENT_CAPACITY;
// The fixed capacity of SQ8 mutable segments, the least capacity of built
// segments, and the capacity of a saved directory whose manifest names none.
inline constexpr std::uint64_t SEGMENT_CAPACITY_FLOOR = 100000;

// The settings every segment of one manager is built with.
struct SegmentConfig {
  std::uint64_t dimensions = 0;
  HNSWParams params{16, 100, DEFAULT_ML, 42, 8};
  Metric distance_fn = Metric::L2;
  std::uint64_t segment_capacity = DEFAULT_SEGMENT_CAPACITY;  // non-quantized mutable segments only
  bool quantization = false;  // SQ8 mutable segments and merged graphs

  explicit SegmentConfig(std::uint64_t dims) : dimensions(dims) {}

  SegmentConfig with_params(const HNSWParams& p) const {
    SegmentConfig c = *this;
    c.params = p;
    return c;
  }
  SegmentConfig with_distance(Metric m) const {
    SegmentConfig c = *this;
    c.distance_fn = m;
    return c;
  }
  SegmentConfig with_quantization(bool q) const {
    SegmentConfig c = *this;
    c.quantization = q;
    return c;
  }
  SegmentConfig with_capacity(std::uint64_t capacity) const {
    SegmentConfig c = *this;
    c.segment_capacity = capacity;
    return c;
  }
};

// One hit of a segment search.
struct SegmentSearchResult {
  std::uint32_t id = 0;   // the graph result's id: node id (mutable) or record slot (frozen)
  float distance = 0.0f;  // as the graph reports it (square root for L2)
  std::uint32_t slot = 0; // record slot; what callers use
};

class FrozenSegment;

// The row of a record slot in the record table (dimensions floats that stay
// where they are while the graph lives), or null when the table has none.
using RowOfSlot = std::function<const float*(std::uint32_t slot)>;

class MutableSegment {
 public:
  // An empty full-precision segment; `slots` reserved for `capacity`.
  static Result<MutableSegment, HNSWError> with_capacity(std::uint64_t dimensions, const HNSWParams& params,
                                                         Metric distance_fn, std::uint64_t capacity);
  // An empty SQ8 segment of capacity SEGMENT_CAPACITY_FLOOR.
  static Result<MutableSegment, HNSWError> new_quantized(std::uint64_t dimensions, const HNSWParams& params,
                                                         Metric distance_fn);
  // Wraps an existing graph; slots[v] is the record slot of node v.
  static MutableSegment from_index(HNSWIndex index, std::vector<std::uint32_t> slots, std::uint64_t capacity);
  // Wraps a graph read back from a segment file, whose slot words hold
  // record slots: they move to the slot table and each node's slot word
  // becomes its node id again.
  static MutableSegment from_saved(HNSWIndex index, std::uint64_t capacity);

  MutableSegment(MutableSegment&&) noexcept = default;
  MutableSegment& operator=(MutableSegment&&) noexcept = default;
  // A copy that takes inserts without touching this one.
  MutableSegment clone() const {
    MutableSegment copy(index_.clone(), capacity_, slots_);
    copy.id_ = id_;
    copy.lineage_ = lineage_;
    return copy;
  }

  // Inserts the vector and records its slot; returns the node id. On
  // failure the slot table stays aligned with the graph's nodes.
  Result<NodeId, HNSWError> insert_with_slot(std::span<const float> vector, std::uint32_t slot);
  // Inserts slots.size() row-major vectors of `data` as the next nodes,
  // linked concurrently (insert_batch_parallel), and records their slots.
  // Every row must have the graph's length. A refused batch changes nothing
  // (an SQ8 graph keeps the rows before the refused one).
  Result<void, HNSWError> insert_batch_with_slots(std::span<const float> data, std::span<const std::uint32_t> slots);
  // The same for a graph that borrows its vectors: the rows of `slots` in
  // `rows` (insert_batch_rows).
  Result<void, HNSWError> insert_rows(const VectorRows& rows, std::span<const std::uint32_t> slots);

  // The record slot of a node within the slot table, else none.
  std::optional<std::uint32_t> get_slot(NodeId node) const {
    if (node < slots_.size()) return slots_[node];
    return std::nullopt;
  }
  std::uint32_t slot_or_id(NodeId node) const { return node < slots_.size() ? slots_[node] : node; }

  std::size_t len() const { return index_.len(); }
  bool is_empty() const { return len() == 0; }
  bool is_full() const { return len() >= capacity_; }
  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t id() const { return id_; }
  void set_id(std::uint64_t id) { id_ = id; }
  // Names this segment and its clones (unique in the process): a segment of
  // the same lineage and length holds the same nodes, since nodes are only
  // ever appended.
  std::uint64_t lineage() const { return lineage_; }
  const HNSWIndex& index() const { return index_; }
  const std::vector<std::uint32_t>& slots() const { return slots_; }

  Result<std::vector<SegmentSearchResult>, HNSWError> search(std::span<const float> query, std::uint64_t k,
                                                             std::uint64_t ef) const;
  // The predicate receives record slots: node ids are mapped through the
  // slot table first. `share`: see HNSWIndex::search_with_filter.
  Result<std::vector<SegmentSearchResult>, HNSWError> search_with_filter(std::span<const float> query,
                                                                         std::uint64_t k, std::uint64_t ef,
                                                                         SlotPredicate predicate,
                                                                         float share = UNKNOWN_SHARE) const;

  // The graph itself as a frozen segment, its buffer cut to its nodes, with
  // the record slots written into the nodes: its lists (upper ones
  // included) as they are, its vectors as they are (a borrowing graph keeps
  // borrowing the same rows; an SQ8 graph keeps its codes, trained first
  // when it still holds uncoded rows).
  FrozenSegment freeze() &&;

  // A full-precision graph reads every node's vector from row_of(its record
  // slot) from now on and drops its own copies; norms are derived again when
  // the graph already borrowed (a graph read back from a file). row_of must
  // give a row for every node's slot. A graph holding a vector that differs
  // from its row keeps its own copies; SQ8 graphs keep their codes.
  void borrow_vectors(const RowOfSlot& row_of);
  // Points the nodes from `first` on at row_of(their slot) (a borrowing
  // graph's new nodes, inserted from rows that do not last).
  void point_vectors(std::size_t first, const RowOfSlot& row_of);

 private:
  MutableSegment(HNSWIndex index, std::uint64_t capacity, std::vector<std::uint32_t> slots)
      : index_(std::move(index)), capacity_(capacity), slots_(std::move(slots)), lineage_(new_lineage()) {}
  static std::uint64_t new_lineage();


  HNSWIndex index_;
  std::uint64_t id_ = 0;                // 0 while mutable; set just before freezing
  std::uint64_t capacity_ = 0;          // full when len() >= capacity_
  std::vector<std::uint32_t> slots_;    // slots_[v]: record slot of node v
  std::uint64_t lineage_ = 0;
};

class FrozenSegment {
 public:
  // A frozen segment over a graph whose slot words hold record slots (a
  // merged, copied or loaded graph).
  FrozenSegment(HNSWIndex index, std::uint64_t id) : index_(std::move(index)), id_(id) {}
  // The same for the freeze of the mutable segment of `lineage`.
  FrozenSegment(HNSWIndex index, std::uint64_t id, std::uint64_t lineage)
      : index_(std::move(index)), id_(id), lineage_(lineage) {}
  static FrozenSegment from_mutable(MutableSegment&& segment) { return std::move(segment).freeze(); }

  FrozenSegment(FrozenSegment&&) noexcept = default;
  FrozenSegment& operator=(FrozenSegment&&) noexcept = default;

  // Never fails: a graph error (a query of the wrong dimension included)
  // gives an empty list.
  std::vector<SegmentSearchResult> search(std::span<const float> query, std::uint64_t k, std::uint64_t ef) const;
  std::vector<SegmentSearchResult> search_with_filter(std::span<const float> query, std::uint64_t k,
                                                      std::uint64_t ef, SlotPredicate predicate,
                                                      float share = UNKNOWN_SHARE) const;

  std::uint64_t id() const { return id_; }
  // The lineage of the mutable segment frozen into this one; 0 for a
  // merged, copied or loaded graph.
  std::uint64_t lineage() const { return lineage_; }
  std::size_t len() const { return index_.len(); }
  bool is_empty() const { return index_.is_empty(); }
  const HNSWParams& params() const { return index_.params(); }
  std::optional<NodeId> entry_point() const { return index_.entry_point(); }
  Metric distance_function() const { return index_.distance_function(); }
  const HNSWIndex& index() const { return index_; }

  // This segment reading its vectors from row_of(slot) (see
  // MutableSegment::borrow_vectors): a copy without the vectors when the
  // graph holds exactly the rows, else the graph itself pointed at the rows
  // (a graph read back from a file) or left as it is (moves it).
  FrozenSegment borrowing(const RowOfSlot& row_of) &&;
  FrozenSegment borrowing_copy(const RowOfSlot& row_of) const;

 private:
  HNSWIndex index_;  // full precision or SQ8; slot words hold record slots
  std::uint64_t id_ = 0;
  std::uint64_t lineage_ = 0;
};

using FrozenSegmentPtr = std::shared_ptr<const FrozenSegment>;

}  // namespace kelvara::vector::hnsw
