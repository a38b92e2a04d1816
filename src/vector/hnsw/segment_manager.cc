/*
 * Keeps a growing set of vectors searchable by sending every insert to one mutable HNSW segment
 * and moving that segment, once full or flushed, onto a list of frozen ones. Each insert path
 * tests for a full segment before it writes, and freeze_mutable swaps in an empty replacement and
 * may then merge the frozen list. Batches are cut into runs that fit the room left, and each run
 * is inserted singly, linked in parallel or built as a whole graph. Searches query the mutable
 * segment first, then the frozen ones, and gather joins the hits by distance. The borrowing_ flag
 * decides whether new nodes read the record table's rows or hold copies, so it steers both batch
 * paths and each fresh segment.
 */
#include "vector/hnsw/segment_manager.h"

#include <algorithm>
#include <string>
#include <utility>

#include "types/invariant.h"
#include "vector/hnsw/parallel.h"
#include "vector/hnsw/worker_pool.h"

namespace kelvara::vector::hnsw {
namespace {

// Ascending by distance; NaN after every number and equal to every other
// NaN, -0.0 equal to +0.0 (a strict weak ordering, so the sort is defined).
bool distance_before(const SegmentSearchResult& a, const SegmentSearchResult& b) {
  return distance_less(a.distance, b.distance);
}

// The bounds the segment directory's loader enforces, so that every
// configuration that saves also loads.
Result<void, HNSWError> check_config_bounds(const SegmentConfig& config) {
  if (config.dimensions == 0 || config.dimensions > MAX_SEGMENT_DIMENSIONS)
    return Err(HNSWError::invalid_params("dimensions " + std::to_string(config.dimensions) + " outside 1.." +
                                         std::to_string(MAX_SEGMENT_DIMENSIONS)));
  if (config.segment_capacity > MAX_SEGMENT_CAPACITY)
    return Err(HNSWError::invalid_params("segment_capacity " + std::to_string(config.segment_capacity) +
                                         " exceeds " + std::to_string(MAX_SEGMENT_CAPACITY)));
  return {};
}

// A built segment holds its n vectors and takes more up to the configured
// capacity (SQ8: the fixed one), never fewer than SEGMENT_CAPACITY_FLOOR.
std::uint64_t built_capacity(const SegmentConfig& config, std::uint64_t n) {
  const std::uint64_t configured = config.quantization ? SEGMENT_CAPACITY_FLOOR : config.segment_capacity;
  // Taking n into the maximum keeps a large build from exceeding its own capacity, which the room
  // calculation in the batch loops relies on. With a configured 2000, a build of 500 gets 100000,
  // while a build of 250000 gets 250000 and is therefore full at once: the next insert freezes it.
  return std::max({n, SEGMENT_CAPACITY_FLOOR, configured});
}

}  // namespace

Result<MutableSegment, HNSWError> SegmentManager::new_mutable_segment(const SegmentConfig& config) {
  if (config.quantization) return MutableSegment::new_quantized(config.dimensions, config.params, config.distance_fn);
  return MutableSegment::with_capacity(config.dimensions, config.params, config.distance_fn,
                                       config.segment_capacity);
}

Result<SegmentManager, HNSWError> SegmentManager::create(const SegmentConfig& config) {
  return with_merge_policy(config, MergePolicy{});
}

Result<SegmentManager, HNSWError> SegmentManager::with_merge_policy(const SegmentConfig& config,
                                                                    const MergePolicy& policy) {
  // The bounds are tested before any graph is created from the configuration.
  KELVARA_TRY(check_config_bounds(config));
  auto segment = new_mutable_segment(config);
  if (!segment.ok()) return Err(std::move(segment).error());
  return SegmentManager(config, std::move(segment).value(), policy);
}

// Starts from an empty mutable segment and then installs the given list. next_segment_id has to
// lie above the ids already in frozen for ids to stay distinct, because freeze_mutable hands it
// out unchanged. Borrowing is switched on separately, through borrow_vectors.
Result<SegmentManager, HNSWError> SegmentManager::from_parts(const SegmentConfig& config,
                                                             std::vector<FrozenSegmentPtr> frozen,
                                                             std::uint64_t next_segment_id,
                                                             const MergePolicy& policy, std::uint64_t generation) {
  auto manager = with_merge_policy(config, policy);
  if (!manager.ok()) return manager;
  SegmentManager& m = manager.value();
  m.frozen_ = std::move(frozen);
  m.next_segment_id_ = next_segment_id;
  m.generation_ = generation;
  return manager;
}

// Puts all the vectors into one mutable segment, however many there are, and leaves the frozen
// list empty. slots[v] must belong to vectors[v], since the table is adopted as given; a node
// beyond its end would be reported under its node id.
Result<SegmentManager, HNSWError> SegmentManager::build_parallel_with_slots(const SegmentConfig& config,
                                                                            std::vector<std::vector<float>> vectors,
                                                                            std::vector<std::uint32_t> slots) {
  KELVARA_TRY(check_config_bounds(config));
  auto index = HNSWIndex::build_parallel(config.dimensions, config.params, config.distance_fn,
                                         config.quantization, std::move(vectors));
  if (!index.ok()) return Err(std::move(index).error());
  // The length has to be read here, because the next statement moves the graph away.
  const std::uint64_t capacity = built_capacity(config, index.value().len());
  MutableSegment segment = MutableSegment::from_index(std::move(index).value(), std::move(slots), capacity);
  return SegmentManager(config, std::move(segment), MergePolicy{});
}

Result<SegmentManager, HNSWError> SegmentManager::build_parallel_with_slots_flat(const SegmentConfig& config,
                                                                                 std::span<const float> data,
                                                                                 std::vector<std::uint32_t> slots) {
  KELVARA_TRY(check_config_bounds(config));
  auto builder = ParallelBuilder::create(config.dimensions, config.params, config.distance_fn, config.quantization);
  if (!builder.ok()) return Err(std::move(builder).error());
  auto index = std::move(builder).value().build_flat(data);
  if (!index.ok()) return Err(std::move(index).error());
  const std::uint64_t capacity = built_capacity(config, index.value().len());
  MutableSegment segment = MutableSegment::from_index(std::move(index).value(), std::move(slots), capacity);
  return SegmentManager(config, std::move(segment), MergePolicy{});
}

// A segment that reaches its capacity stays mutable until the next insert arrives. The returned
// node id counts within the current mutable segment only: with capacity 100000, the insert after
// the 100000th freezes the segment and returns 0. When the graph borrows, vector must be the
// lasting row of slot, because the node keeps its address.
Result<NodeId, HNSWError> SegmentManager::insert_with_slot(std::span<const float> vector, std::uint32_t slot) {
  if (mutable_.is_full()) KELVARA_TRY(freeze_mutable());
  return mutable_.insert_with_slot(vector, slot);
}

Result<void, HNSWError> SegmentManager::borrow_vectors(const VectorRows& rows) {
  // SQ8 graphs, mutable and frozen, keep their codes (and frozen segments
  // an older build saved, the decoded vectors they hold).
  if (config_.quantization) return {};
  // A table whose rows have another length makes every slot count as past, so one test covers both
  // mismatches. All slots, mutable and frozen, are checked before anything is repointed, so a
  // refusal leaves the manager as it was.
  const auto past = [&](std::uint32_t slot) { return slot >= rows.size() || rows.dimensions() != config_.dimensions; };
  for (const std::uint32_t slot : mutable_.slots())
    if (past(slot)) return Err(HNSWError::storage("A node names slot " + std::to_string(slot) + " past the record table"));
  for (const FrozenSegmentPtr& segment : frozen_) {
    const NodeStorage& storage = segment->index().storage();
    for (std::size_t v = 0; v < storage.len(); ++v)
      if (past(storage.slot(static_cast<NodeId>(v))))
        return Err(HNSWError::storage("A node names slot " + std::to_string(storage.slot(static_cast<NodeId>(v))) +
                                      " past the record table"));
  }
  const RowOfSlot row_of = [&rows](std::uint32_t slot) { return rows.row(slot).data(); };
  mutable_.borrow_vectors(row_of);
  // Frozen segments are shared and immutable, so a segment is replaced by a borrowing copy with
  // the same id and lineage instead of being altered; whoever still holds the old pointer keeps
  // the old graph. Segments that already borrow, or whose vectors differ from the rows, stay as
  // they are. The storage reference points into the old segment and must not be used after the
  // assignment, which may free it.
  for (FrozenSegmentPtr& segment : frozen_) {
    const NodeStorage& storage = segment->index().storage();
    if (!storage.borrows_vectors() &&
        storage.vectors_equal_rows([&](NodeId v) { return row_of(storage.slot(v)); }))
      segment = std::make_shared<const FrozenSegment>(segment->borrowing_copy(row_of));
  }
  // Set even if the mutable segment kept its own vectors because they differ from the rows. This
  // is why insert_rows also asks the graph itself whether it borrows.
  borrowing_ = true;
  return {};
}

Result<SegmentManager, HNSWError> SegmentManager::build_borrowing(const SegmentConfig& config, const VectorRows& rows,
                                                                  std::vector<std::uint32_t> slots) {
  KELVARA_TRY(check_config_bounds(config));
  // An SQ8 graph is built over the rows themselves and then coded: it keeps
  // its codes and borrows nothing afterwards.
  auto builder = ParallelBuilder::create(config.dimensions, config.params, config.distance_fn, config.quantization);
  if (!builder.ok()) return Err(std::move(builder).error());
  // The builder reads slots to find the rows, so it has to run before slots is moved into the
  // segment below.
  auto index = std::move(builder).value().build_rows(rows, slots);
  if (!index.ok()) return Err(std::move(index).error());
  const std::uint64_t capacity = built_capacity(config, index.value().len());
  MutableSegment segment = MutableSegment::from_index(std::move(index).value(), std::move(slots), capacity);
  SegmentManager manager(config, std::move(segment), MergePolicy{});
  // Leaving the flag off for SQ8 keeps insert_batch_with_slots usable on such a manager.
  manager.borrowing_ = !config.quantization;
  return manager;
}

Result<void, HNSWError> SegmentManager::insert_rows(const VectorRows& rows, std::span<const std::uint32_t> slots,
                                                    std::size_t parallel_min) {
  // Every slot is checked before the first insert, so a missing row refuses the whole batch. A
  // later graph error is different: runs already inserted, and segments frozen on the way, remain.
  for (const std::uint32_t slot : slots)
    if (slot >= rows.size()) return Err(HNSWError::storage("Slot " + std::to_string(slot) + " has no row"));
  // A run into a mutable segment that holds its own vectors (a manager that
  // does not borrow, or a segment kept as it was loaded) takes copies of
  // that run's rows only.
  const auto copy_run = [&](std::span<const std::uint32_t> run_slots) -> Result<void, HNSWError> {
    std::vector<float> data;
    data.reserve(run_slots.size() * rows.dimensions());
    for (const std::uint32_t slot : run_slots) {
      const auto row = rows.row(slot);
      data.insert(data.end(), row.begin(), row.end());
    }
    // Goes to the inner copy routine because insert_batch_with_slots refuses a borrowing manager.
    // The run was already cut to the room left, so that routine takes it in one pass without
    // freezing.
    return copy_batch_with_slots(data, run_slots);
  };
  const std::size_t n = slots.size();
  std::size_t done = 0;
  while (done < n) {
    if (mutable_.is_full()) KELVARA_TRY(freeze_mutable());
    // The check above ensures that the length does not exceed the capacity, so the subtraction
    // cannot wrap. With capacity 100000, 99900 nodes held and 250 slots to insert, the first run
    // is 100; the next pass freezes the segment and inserts the other 150 into the fresh one.
    const std::size_t run = std::min<std::size_t>(n - done, mutable_.capacity() - mutable_.len());
    const auto run_slots = slots.subspan(done, run);
    if (!borrowing_ && config_.quantization && mutable_.is_empty() && run >= PARALLEL_BATCH_MIN) {
      // An empty SQ8 segment is built whole over the rows, coded afterwards.
      auto builder = ParallelBuilder::create(config_.dimensions, config_.params, config_.distance_fn, true);
      if (!builder.ok()) return Err(std::move(builder).error());
      auto built = std::move(builder).value().build_rows(rows, run_slots);
      if (!built.ok()) return Err(std::move(built).error());
      // Replacing the segment loses nothing because it is empty here. Its capacity is read before
      // the assignment and so carries over.
      mutable_ = MutableSegment::from_index(std::move(built).value(),
                                            std::vector<std::uint32_t>(run_slots.begin(), run_slots.end()),
                                            mutable_.capacity());
    } else if (!borrowing_ || !mutable_.index().storage().borrows_vectors()) {
      KELVARA_TRY(copy_run(run_slots));
    } else if (run < std::max<std::size_t>(parallel_min, 1)) {
      // Short runs are linked one node at a time, each from the table's own row, whose address the
      // node keeps. With parallel_min 64, a run of 63 comes here and one of 64 goes to the batch
      // insert; a parallel_min of 0 acts like 1. A failure midway leaves the earlier nodes of the
      // run inserted.
      for (const std::uint32_t slot : run_slots) {
        auto inserted = mutable_.insert_with_slot(rows.row(slot), slot);
        if (!inserted.ok()) return Err(std::move(inserted).error());
      }
    } else {
      KELVARA_TRY(mutable_.insert_rows(rows, run_slots));
    }
    done += run;
  }
  return {};
}

Result<void, HNSWError> SegmentManager::insert_batch_with_slots(std::span<const float> data,
                                                                std::span<const std::uint32_t> slots) {
  // Nodes of a borrowing graph go on reading their rows after the insert, and data carries no
  // promise to last that long. The test is on the manager's flag, so it also fires when the
  // current segment happens to hold its own vectors.
  if (borrowing_) invariant_failed("a borrowing graph takes batches through insert_rows");
  return copy_batch_with_slots(data, slots);
}

Result<void, HNSWError> SegmentManager::copy_batch_with_slots(std::span<const float> data,
                                                              std::span<const std::uint32_t> slots) {
  const std::size_t dims = config_.dimensions;
  const std::size_t n = slots.size();
  // The error reports floats per slot, rounded down: 10 floats for 3 slots of 4 dimensions report
  // 3 against 4. Without slots the whole size is reported, which avoids dividing by zero. An empty
  // batch passes and does not freeze even a full segment.
  if (data.size() != n * dims) return Err(HNSWError::dimension_mismatch(dims, n == 0 ? data.size() : data.size() / n));
  std::size_t done = 0;
  while (done < n) {
    if (mutable_.is_full()) KELVARA_TRY(freeze_mutable());
    const std::size_t held = mutable_.len();
    const std::size_t run = std::min<std::size_t>(n - done, mutable_.capacity() - held);
    // Rows are addressed in floats and slots in entries, so with done at 100 and 4 dimensions the
    // rows start at float 400 and the slots at 100.
    const auto run_rows = data.subspan(done * dims, run * dims);
    const auto run_slots = slots.subspan(done, run);
    if (run < PARALLEL_BATCH_MIN) {
      for (std::size_t i = 0; i < run; ++i) {
        auto inserted = mutable_.insert_with_slot(run_rows.subspan(i * dims, dims), run_slots[i]);
        if (!inserted.ok()) return Err(std::move(inserted).error());
      }
    } else if (held == 0 && config_.quantization) {
      // An empty SQ8 segment is built whole: over full-precision vectors,
      // coded afterwards.
      auto builder = ParallelBuilder::create(config_.dimensions, config_.params, config_.distance_fn, true);
      if (!builder.ok()) return Err(std::move(builder).error());
      auto built = std::move(builder).value().build_flat(run_rows);
      if (!built.ok()) return Err(std::move(built).error());
      mutable_ = MutableSegment::from_index(std::move(built).value(),
                                            std::vector<std::uint32_t>(run_slots.begin(), run_slots.end()),
                                            mutable_.capacity());
    } else {
      // On an error the slot table still matches the graph, but earlier runs of this batch stay
      // inserted; the caller cannot take an error to mean that nothing was added.
      KELVARA_TRY(mutable_.insert_batch_with_slots(run_rows, run_slots));
    }
    done += run;
  }
  return {};
}

Result<void, HNSWError> SegmentManager::freeze_mutable() {
  // The replacement is created before mutable_ is touched, so a failure here leaves the full
  // segment in place. It must also be made to borrow when the manager does, or insert_rows would
  // copy every later run into it.
  auto fresh = new_mutable_segment(config_);
  if (!fresh.ok()) return Err(std::move(fresh).error());
  // A fresh segment of a borrowing manager borrows too (it has no node yet).
  if (borrowing_) fresh->borrow_vectors([](std::uint32_t) -> const float* { return nullptr; });
  MutableSegment old = std::exchange(mutable_, std::move(fresh).value());
  if (!old.is_empty()) {
    // The id has to be set before freeze, which copies it into the frozen segment. An empty
    // segment is dropped without using up an id.
    old.set_id(next_segment_id_++);
    frozen_.push_back(std::make_shared<const FrozenSegment>(std::move(old).freeze()));
  }
  // Decided after the push, so the segment just frozen is counted. A merge error is returned
  // although the old segment has already left mutable_; insert_with_slot then returns that error
  // without inserting its vector.
  if (should_merge()) {
    auto merged = merge_all_frozen();
    if (!merged.ok()) return Err(std::move(merged).error());
  }
  return {};
}

Result<void, HNSWError> SegmentManager::flush() {
  // An empty mutable segment adds nothing to the frozen list, and the merge check is skipped too.
  if (mutable_.is_empty()) return {};
  return freeze_mutable();
}

// Counts graph nodes, so a record slot held by two segments counts twice.
std::size_t SegmentManager::len() const {
  std::size_t total = mutable_.len();
  for (const FrozenSegmentPtr& segment : frozen_) total += segment->len();
  return total;
}

// Appends the frozen segments' hits to the mutable segment's, sorts them and keeps the nearest k.
// Asking each segment for k hits is enough, as none can contribute more to the result. With k = 3,
// mutable distances 0.1 and 0.4 and frozen 0.2 and 0.4 give 0.1, 0.2 and the mutable segment's
// 0.4.
template <typename SearchFrozen>
std::vector<SegmentSearchResult> SegmentManager::gather(std::vector<SegmentSearchResult> hits, std::uint64_t k,
                                                        const SearchFrozen& search_frozen) const {
  const std::size_t count = frozen_.size();
  if (count >= PARALLEL_FROZEN_SEARCH_MIN) {
    // One task per segment; the lists are joined in list order afterwards.
    std::vector<std::vector<SegmentSearchResult>> lists(count);
    // Each task writes only its own entries of lists, so no lock is needed, but search_frozen may
    // run on several threads at once.
    pool::parallel_for(count, 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) lists[i] = search_frozen(*frozen_[i]);
    });
    for (auto& list : lists) hits.insert(hits.end(), list.begin(), list.end());
  } else {
    for (const FrozenSegmentPtr& segment : frozen_) {
      auto list = search_frozen(*segment);
      hits.insert(hits.end(), list.begin(), list.end());
    }
  }
  // Stability settles ties by position: mutable hits first, then frozen ones in list order, so
  // both branches above give the same result.
  std::stable_sort(hits.begin(), hits.end(), distance_before);
  if (hits.size() > k) hits.resize(static_cast<std::size_t>(k));
  return hits;
}

Result<std::vector<SegmentSearchResult>, HNSWError> SegmentManager::search(std::span<const float> query,
                                                                          std::uint64_t k, std::uint64_t ef) const {
  // Errors can surface only through the mutable segment, since a frozen one turns a graph error
  // into an empty list.
  auto own = mutable_.search(query, k, ef);
  if (!own.ok()) return Err(std::move(own).error());
  return gather(std::move(own).value(), k,
                [&](const FrozenSegment& segment) { return segment.search(query, k, ef); });
}

Result<std::vector<SegmentSearchResult>, HNSWError> SegmentManager::search_with_filter(
    std::span<const float> query, std::uint64_t k, std::uint64_t ef, SlotPredicate predicate, float share) const {
  // Both kinds of segment hand the predicate record slots, so the same one serves all of them. It
  // must tolerate concurrent calls, because gather may search frozen segments in parallel. The
  // same share goes to every segment, whatever portion of that segment's own nodes passes.
  auto own = mutable_.search_with_filter(query, k, ef, predicate, share);
  if (!own.ok()) return Err(std::move(own).error());
  return gather(std::move(own).value(), k, [&](const FrozenSegment& segment) {
    return segment.search_with_filter(query, k, ef, predicate, share);
  });
}

}  // namespace kelvara::vector::hnsw
