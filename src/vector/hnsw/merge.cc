// Merging: every vector of every frozen segment, with its record slot, goes
// into one new graph that replaces them all. A full-precision configuration
// keeps the largest frozen graph and inserts the others' vectors into a copy
// of it (linked concurrently), so repeated merges cost what they add, not
// the whole store; an SQ8 configuration builds the merged graph anew with
// the parallel builder.
#include <algorithm>
#include <chrono>

#include "vector/hnsw/parallel.h"
#include "vector/hnsw/segment_manager.h"

namespace kelvara::vector::hnsw {

// Only asks the policy about the current node counts. merge_all_frozen() does not consult it, so a
// direct call there merges even when the policy is disabled.
bool SegmentManager::should_merge() const {
  std::vector<std::size_t> sizes;
  sizes.reserve(frozen_.size());
  for (const FrozenSegmentPtr& segment : frozen_) sizes.push_back(segment->len());
  return merge_policy_.should_merge(sizes);
}

// Flattens the segments in list order, then node order. Vector i lies in data from offsets[i] up
// to offsets[i + 1] and belongs to slots[i]. With segments of 2 and 3 nodes, the second segment's
// node 0 is vector 2; grow_largest() relies on this when it finds a segment by summing lengths.
SegmentManager::Collected SegmentManager::collect_vectors_and_slots(const std::vector<FrozenSegmentPtr>& segments) {
  Collected out;
  std::size_t nodes = 0;
  std::size_t floats = 0;
  for (const FrozenSegmentPtr& segment : segments) {
    nodes += segment->len();
    floats += segment->len() * segment->index().dimensions();
  }
  out.data.reserve(floats);
  out.offsets.reserve(nodes + 1);
  out.slots.reserve(nodes);
  out.offsets.push_back(0);
  for (const FrozenSegmentPtr& segment : segments) {
    const HNSWIndex& index = segment->index();
    const auto count = static_cast<std::uint32_t>(index.len());
    for (NodeId node = 0; node < count; ++node) {
      // A stored full-precision vector is preferred, then a dequantized copy. Zeros fill in when
      // neither exists, so that later vectors stay aligned with their slots.
      if (auto v = index.get_vector(node)) {
        out.data.insert(out.data.end(), v->begin(), v->end());
      } else if (auto copy = index.get_vector_dequantized(node)) {
        out.data.insert(out.data.end(), copy->begin(), copy->end());
      } else {
        out.data.resize(out.data.size() + index.dimensions(), 0.0f);
      }
      out.offsets.push_back(out.data.size());
      out.slots.push_back(index.storage().slot(node));
    }
  }
  return out;
}

// Takes over the graph and its slot list and appends one frozen segment. An empty graph appends
// nothing and uses up no segment id.
void SegmentManager::create_merged_segment(HNSWIndex index, std::vector<std::uint32_t> slots,
                                           const RowOfSlot* row_of) {
  if (index.is_empty()) return;
  // The length is read here because the next line moves the index away.
  const std::uint64_t capacity = std::max<std::uint64_t>(index.len(), SEGMENT_CAPACITY_FLOOR);
  MutableSegment merged = MutableSegment::from_index(std::move(index), std::move(slots), capacity);
  // Borrowing and the id come before freeze(), which consumes the mutable segment.
  if (row_of != nullptr) merged.borrow_vectors(*row_of);
  merged.set_id(next_segment_id_++);
  frozen_.push_back(std::make_shared<const FrozenSegment>(std::move(merged).freeze()));
}

// The caller pairs the result with the slots in collection order, so the builder has to keep row i
// matched to slot i.
Result<HNSWIndex, HNSWError> SegmentManager::build_merged(std::span<const float> data) const {
  auto builder = ParallelBuilder::create(config_.dimensions, config_.params, config_.distance_fn, config_.quantization);
  if (!builder.ok()) return Err(std::move(builder).error());
  return std::move(builder).value().build_flat(data);
}

// Rows are addressed as position times config.dimensions, so every collected row must already have
// that length; merge_all_frozen() checks this first. The source graph is only read, which lets the
// caller put the old segments back after a failure. On success collected.data is empty and
// collected.slots is reordered to match the new graph.
Result<HNSWIndex, HNSWError> SegmentManager::grow_largest(const std::vector<FrozenSegmentPtr>& segments,
                                                          Collected& collected, const SegmentConfig& config) {
  std::size_t largest = 0;
  std::size_t offset = 0;  // first collected vector of the largest segment
  // at is the number of vectors before segment i. Lengths 3, 5 and 2 give largest 1 and offset 3.
  // On a tie the earlier segment stays chosen.
  for (std::size_t i = 0, at = 0; i < segments.size(); at += segments[i]->len(), ++i) {
    if (segments[i]->len() > segments[largest]->len()) {
      largest = i;
      offset = at;
    }
  }
  const HNSWIndex& source = segments[largest]->index();
  const NodeStorage& from = source.storage();
  auto created = HNSWIndex::create(config.dimensions, config.params, config.distance_fn, false);
  if (!created.ok()) return Err(std::move(created).error());
  HNSWIndex graph = std::move(created).value();
  NodeStorage& to = graph.storage_mut();
  const std::size_t kept = source.len();
  to.reserve(collected.slots.size());
  // The largest graph as a mutable one: node ids as slot words, its record
  // slots first in the slot list.
  std::vector<std::uint32_t> slots;
  slots.reserve(collected.slots.size());
  for (std::size_t i = 0; i < kept; ++i) {
    const auto v = static_cast<NodeId>(i);
    // The copied links name nodes by their source ids, so they hold only if the new id equals v.
    // That is why this loop allocates in source order, before anything else enters the graph.
    const NodeId node = to.allocate_node();
    const std::span<const float> row(collected.data.data() + (offset + i) * config.dimensions, config.dimensions);
    if (auto stored = to.set_vector(node, row); !stored.ok()) return Err(HNSWError::storage(stored.error()));
    to.set_slot(node, node);
    to.copy_links(node, from, v);
    slots.push_back(collected.slots[offset + i]);
  }
  // Ids are unchanged by the copy, so the source's entry point is valid here as it stands.
  graph.set_entry_point(source.entry_point());
  // The others' vectors and slots, in collection order.
  const std::size_t dims = config.dimensions;
  std::vector<float> rest;
  rest.reserve((collected.slots.size() - kept) * dims);
  // Everything before and after the largest segment's run. With lengths 3, 5 and 2 these are
  // vectors 0 to 2 and then 8 to 9.
  rest.insert(rest.end(), collected.data.begin(), collected.data.begin() + static_cast<std::ptrdiff_t>(offset * dims));
  rest.insert(rest.end(), collected.data.begin() + static_cast<std::ptrdiff_t>((offset + kept) * dims),
              collected.data.end());
  // Swapping with an empty vector gives the memory back before the insertion, where clear() would
  // keep the capacity. The rows now live in the graph and in rest.
  std::vector<float>().swap(collected.data);
  KELVARA_TRY(insert_batch_parallel(graph, rest));
  // The same two ranges in the same order as rest, so position kept + k holds the slot of inserted
  // row k. For lengths 3, 5 and 2 the final order is 3 to 7, 0 to 2, 8 to 9.
  slots.insert(slots.end(), collected.slots.begin(), collected.slots.begin() + static_cast<std::ptrdiff_t>(offset));
  slots.insert(slots.end(), collected.slots.begin() + static_cast<std::ptrdiff_t>(offset + kept), collected.slots.end());
  collected.slots = std::move(slots);
  return graph;
}

// Gives an empty optional when there is nothing to merge. last_merge_stats_ changes only after a
// successful merge.
Result<std::optional<MergeStats>, HNSWError> SegmentManager::merge_all_frozen() {
  using Outcome = Result<std::optional<MergeStats>, HNSWError>;
  if (frozen_.size() < 2) return Outcome(std::optional<MergeStats>{});
  // taken keeps the sources alive until the function returns, both for restore() and for the row
  // pointers read below.
  std::vector<FrozenSegmentPtr> taken = std::move(frozen_);
  frozen_.clear();
  // Each early return from here on has to call this first, or the manager would lose its frozen
  // segments.
  auto restore = [&] { frozen_ = std::move(taken); };

  Collected collected = collect_vectors_and_slots(taken);
  if (collected.slots.empty()) {
    restore();
    return Outcome(std::optional<MergeStats>{});
  }
  // The rows go to the builder as one flat block, so each must have the
  // configured length (a stale directory could hold a segment of another).
  for (std::size_t i = 0; i + 1 < collected.offsets.size(); ++i) {
    const std::size_t len = collected.offsets[i + 1] - collected.offsets[i];
    if (len != config_.dimensions) {
      restore();
      return Err(HNSWError::dimension_mismatch(config_.dimensions, len));
    }
  }
  const auto start = std::chrono::steady_clock::now();
  auto built = config_.quantization ? build_merged(collected.data) : grow_largest(taken, collected, config_);
  if (!built.ok()) {
    restore();
    return Err(std::move(built).error());
  }
  HNSWIndex index = std::move(built).value();
  const auto end = std::chrono::steady_clock::now();
  const auto elapsed = end > start ? std::chrono::duration_cast<std::chrono::nanoseconds>(end - start)
                                   : std::chrono::nanoseconds{0};

  // Counted before the slot list is moved into the new segment.
  const std::uint64_t merged_count = collected.slots.size();
  // One source that owns its rows rules out borrowing, since those rows could be freed together
  // with the segment while the merged graph still pointed at them.
  const bool sources_borrow = std::all_of(taken.begin(), taken.end(), [](const FrozenSegmentPtr& segment) {
    return segment->index().storage().borrows_vectors();
  });
  if (borrowing_ && !config_.quantization && sources_borrow) {
    // The merged graph borrows the rows its sources borrowed, found by slot.
    std::vector<const float*> row_by_slot;
    for (const FrozenSegmentPtr& segment : taken) {
      const NodeStorage& storage = segment->index().storage();
      for (std::size_t v = 0; v < storage.len(); ++v) {
        const auto node = static_cast<NodeId>(v);
        const std::uint32_t slot = storage.slot(node);
        // The table grows to the highest slot seen: slot 7 arriving first makes 8 entries, with 0
        // to 6 null until filled. If two nodes share a slot, the later one's row is kept.
        if (slot >= row_by_slot.size()) row_by_slot.resize(std::size_t{slot} + 1, nullptr);
        row_by_slot[slot] = storage.vector(node).data();
      }
    }
    // The lookup has no bounds check and refers to the local table, so it may be used only within
    // this block and for slots of the source segments.
    const RowOfSlot row_of = [&row_by_slot](std::uint32_t slot) { return row_by_slot[slot]; };
    create_merged_segment(std::move(index), std::move(collected.slots), &row_of);
  } else {
    create_merged_segment(std::move(index), std::move(collected.slots), nullptr);
  }

  MergeStats stats;
  stats.vectors_merged = merged_count;
  // elapsed spans the build call alone; collecting before it and freezing after it are not
  // counted.
  stats.join_set_insert_duration = elapsed;
  stats.total_duration = elapsed;
  stats.fast_path_inserts = merged_count;
  last_merge_stats_ = stats;
  return Outcome(std::optional<MergeStats>(stats));
}

}  // namespace kelvara::vector::hnsw
