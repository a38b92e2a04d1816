// Merging: every vector of every frozen segment, with its record slot, goes
// into one new graph, built by the parallel builder over all of them, that
// replaces them all.
#include <chrono>

#include "vector/hnsw/parallel.h"
#include "vector/hnsw/segment_manager.h"

namespace kelvara::vector::hnsw {

bool SegmentManager::should_merge() const {
  std::vector<std::size_t> sizes;
  sizes.reserve(frozen_.size());
  for (const FrozenSegmentPtr& segment : frozen_) sizes.push_back(segment->len());
  return merge_policy_.should_merge(sizes);
}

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

void SegmentManager::create_merged_segment(HNSWIndex index, std::vector<std::uint32_t> slots) {
  if (index.is_empty()) return;
  const std::uint64_t capacity = std::max<std::uint64_t>(index.len(), DEFAULT_SEGMENT_CAPACITY);
  MutableSegment merged = MutableSegment::from_index(std::move(index), std::move(slots), capacity);
  merged.set_id(next_segment_id_++);
  frozen_.push_back(std::make_shared<const FrozenSegment>(std::move(merged).freeze()));
}

Result<std::optional<MergeStats>, HNSWError> SegmentManager::merge_all_frozen() {
  using Outcome = Result<std::optional<MergeStats>, HNSWError>;
  if (frozen_.size() < 2) return Outcome(std::optional<MergeStats>{});
  std::vector<FrozenSegmentPtr> taken = std::move(frozen_);
  frozen_.clear();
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
  auto builder = ParallelBuilder::create(config_.dimensions, config_.params, config_.distance_fn, config_.quantization);
  if (!builder.ok()) {
    restore();
    return Err(std::move(builder).error());
  }
  auto built = std::move(builder).value().build_flat(collected.data);
  if (!built.ok()) {
    restore();
    return Err(std::move(built).error());
  }
  HNSWIndex index = std::move(built).value();
  const auto end = std::chrono::steady_clock::now();
  const auto elapsed = end > start ? std::chrono::duration_cast<std::chrono::nanoseconds>(end - start)
                                   : std::chrono::nanoseconds{0};

  const std::uint64_t merged_count = collected.slots.size();
  create_merged_segment(std::move(index), std::move(collected.slots));

  MergeStats stats;
  stats.vectors_merged = merged_count;
  stats.join_set_insert_duration = elapsed;
  stats.total_duration = elapsed;
  stats.fast_path_inserts = merged_count;
  last_merge_stats_ = stats;
  return Outcome(std::optional<MergeStats>(stats));
}

}  // namespace kelvara::vector::hnsw
