#include "vector/hnsw/segment.h"

#include <algorithm>
#include <atomic>
#include <string>

#include "types/invariant.h"
#include "vector/hnsw/parallel.h"

namespace kelvara::vector::hnsw {
namespace {

inline constexpr std::uint64_t MAX_SLOT_RESERVE = SEGMENT_CAPACITY_FLOOR;

std::vector<SegmentSearchResult> frozen_results(const std::vector<SearchResult>& found) {
  std::vector<SegmentSearchResult> out;
  out.reserve(found.size());
  for (const SearchResult& r : found) out.push_back({r.id, r.distance, r.id});
  return out;
}

}  // namespace

std::uint64_t MutableSegment::new_lineage() {
  // Lineages only name segments; nothing is ordered by them.
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

Result<MutableSegment, HNSWError> MutableSegment::with_capacity(std::uint64_t dimensions, const HNSWParams& params,
                                                                Metric distance_fn, std::uint64_t capacity) {
  if (auto text = params.validate()) return Err(HNSWError::invalid_params(*text));
  auto index = HNSWIndex::create(dimensions, params, distance_fn, false);
  if (!index.ok()) return Err(std::move(index).error());
  std::vector<std::uint32_t> slots;
  // Reserved for the whole capacity, but at most MAX_SLOT_RESERVE entries up
  // front (the table grows as needed past that).
  slots.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(capacity, MAX_SLOT_RESERVE)));
  return MutableSegment(std::move(index).value(), capacity, std::move(slots));
}

Result<MutableSegment, HNSWError> MutableSegment::new_quantized(std::uint64_t dimensions, const HNSWParams& params,
                                                                Metric distance_fn) {
  auto index = HNSWIndex::create(dimensions, params, distance_fn, true);
  if (!index.ok()) return Err(std::move(index).error());
  return MutableSegment(std::move(index).value(), SEGMENT_CAPACITY_FLOOR, {});
}

MutableSegment MutableSegment::from_index(HNSWIndex index, std::vector<std::uint32_t> slots,
                                          std::uint64_t capacity) {
  return MutableSegment(std::move(index), capacity, std::move(slots));
}

MutableSegment MutableSegment::from_saved(HNSWIndex index, std::uint64_t capacity) {
  NodeStorage& storage = index.storage_mut();
  std::vector<std::uint32_t> slots(storage.len());
  for (NodeId node = 0; node < static_cast<NodeId>(slots.size()); ++node) {
    slots[node] = storage.slot(node);
    storage.set_slot(node, node);
  }
  return MutableSegment(std::move(index), capacity, std::move(slots));
}

Result<NodeId, HNSWError> MutableSegment::insert_with_slot(std::span<const float> vector, std::uint32_t slot) {
  auto node = index_.insert(vector);
  if (!node.ok()) {
    // The graph refuses before allocating, so nothing should have grown. If
    // a node was left behind all the same, it is linked nowhere; give it this
    // slot so that every later node keeps its own.
    while (slots_.size() < index_.len()) slots_.push_back(slot);
    return Err(std::move(node).error());
  }
  if (node.value() != slots_.size())
    invariant_failed("Slot table out of step with the graph: node " + std::to_string(node.value()) + ", " +
                     std::to_string(slots_.size()) + " slots");
  slots_.push_back(slot);
  // A borrowing graph keeps `vector` as the node's row (the caller's lasting
  // row of `slot`); naming its row lets the graph compute its address.
  if (index_.storage().borrows_vectors())
    index_.storage_mut().point_vector(node.value(), vector.data(), slot);
  return node.value();
}

Result<void, HNSWError> MutableSegment::insert_batch_with_slots(std::span<const float> data,
                                                                std::span<const std::uint32_t> slots) {
  const std::size_t dims = index_.dimensions();
  if (data.size() != slots.size() * dims) {
    const std::size_t n = slots.size();
    return Err(HNSWError::dimension_mismatch(dims, n == 0 ? data.size() : data.size() / n));
  }
  const std::size_t before = index_.len();
  auto inserted = insert_batch_parallel(index_, data);
  // Nodes [before, len) are the batch's rows in order (on an SQ8 graph those
  // inserted before a refused row).
  for (std::size_t node = before; node < index_.len(); ++node) slots_.push_back(slots[node - before]);
  return inserted;
}

Result<void, HNSWError> MutableSegment::insert_rows(const VectorRows& rows, std::span<const std::uint32_t> slots) {
  KELVARA_TRY(insert_batch_rows(index_, rows, slots));
  slots_.insert(slots_.end(), slots.begin(), slots.end());
  return {};
}

Result<std::vector<SegmentSearchResult>, HNSWError> MutableSegment::search(std::span<const float> query,
                                                                          std::uint64_t k, std::uint64_t ef) const {
  auto found = index_.search(query, k, ef);
  if (!found.ok()) return Err(std::move(found).error());
  std::vector<SegmentSearchResult> out;
  out.reserve(found.value().size());
  for (const SearchResult& r : found.value()) out.push_back({r.id, r.distance, slot_or_id(r.id)});
  return out;
}

Result<std::vector<SegmentSearchResult>, HNSWError> MutableSegment::search_with_filter(
    std::span<const float> query, std::uint64_t k, std::uint64_t ef, SlotPredicate predicate, float share) const {
  // The graph hands over stored slot words, which here are node ids.
  const auto on_node = [this, predicate](std::uint32_t word) { return predicate(slot_or_id(word)); };
  auto found = index_.search_with_filter(query, k, ef, SlotPredicate(on_node), nullptr, share);
  if (!found.ok()) return Err(std::move(found).error());
  std::vector<SegmentSearchResult> out;
  out.reserve(found.value().size());
  for (const SearchResult& r : found.value()) out.push_back({r.id, r.distance, slot_or_id(r.id)});
  return out;
}

FrozenSegment MutableSegment::freeze() && {
  NodeStorage& storage = index_.storage_mut();
  // An SQ8 segment of fewer nodes than training takes still holds its rows
  // uncoded: it is trained on them now, so that every node has its codes.
  if (storage.is_sq8() && !storage.sq8_trained() && !storage.is_empty()) {
    if (auto trained = storage.train_quantization(); !trained.ok())
      invariant_failed(std::string("SQ8 training of a frozen segment failed: ") + std::string(trained.error()));
  }
  // The graph itself, as it is (upper lists included), with its buffer cut
  // to its nodes: the frozen form of a saved mutable segment is the saved
  // one.
  storage.shrink_to_fit();
  for (NodeId node = 0; node < static_cast<NodeId>(storage.len()); ++node) storage.set_slot(node, slot_or_id(node));
  index_.set_rng_state(index_.params().seed);
  return FrozenSegment(std::move(index_), id_, lineage_);
}

void MutableSegment::borrow_vectors(const RowOfSlot& row_of) {
  NodeStorage& storage = index_.storage_mut();
  if (storage.is_sq8()) return;
  if (storage.borrows_vectors()) {
    point_vectors(0, row_of);
    storage.recompute_norms();
    return;
  }
  const auto row_of_node = [&](NodeId v) { return row_of(slot_or_id(v)); };
  // A graph whose vectors are not the rows (a tombstoned record's vector
  // that an older data file kept as zeros) keeps its own.
  if (storage.vectors_equal_rows(row_of_node))
    storage = storage.borrowing_copy([&](NodeId v) { return slot_or_id(v); }, row_of);
}

void MutableSegment::point_vectors(std::size_t first, const RowOfSlot& row_of) {
  NodeStorage& storage = index_.storage_mut();
  if (!storage.borrows_vectors()) return;
  for (std::size_t v = first; v < storage.len(); ++v) {
    const auto node = static_cast<NodeId>(v);
    const std::uint32_t slot = slot_or_id(node);
    storage.point_vector(node, row_of(slot), slot);
  }
}

FrozenSegment FrozenSegment::borrowing(const RowOfSlot& row_of) && {
  NodeStorage& storage = index_.storage_mut();
  if (!storage.borrows_vectors()) {
    if (!storage.vectors_equal_rows([&](NodeId v) { return row_of(storage.slot(v)); })) return std::move(*this);
    return borrowing_copy(row_of);
  }
  for (std::size_t v = 0; v < storage.len(); ++v) {
    const auto node = static_cast<NodeId>(v);
    const std::uint32_t slot = storage.slot(node);
    storage.point_vector(node, row_of(slot), slot);
  }
  storage.recompute_norms();
  return std::move(*this);
}

FrozenSegment FrozenSegment::borrowing_copy(const RowOfSlot& row_of) const {
  const NodeStorage& storage = index_.storage();
  NodeStorage copy = storage.borrowing_copy([&](NodeId v) { return storage.slot(v); }, row_of);
  if (storage.borrows_vectors()) copy.recompute_norms();
  return FrozenSegment(HNSWIndex::build(std::move(copy), index_.entry_point(), index_.params(),
                                        index_.distance_function(), index_.rng_state()),
                       id_, lineage_);
}

std::vector<SegmentSearchResult> FrozenSegment::search(std::span<const float> query, std::uint64_t k,
                                                       std::uint64_t ef) const {
  auto found = index_.search(query, k, ef);
  if (!found.ok()) return {};
  return frozen_results(found.value());
}

std::vector<SegmentSearchResult> FrozenSegment::search_with_filter(std::span<const float> query, std::uint64_t k,
                                                                   std::uint64_t ef, SlotPredicate predicate,
                                                                   float share) const {
  // A frozen node's slot word already is its record slot.
  auto found = index_.search_with_filter(query, k, ef, predicate, nullptr, share);
  if (!found.ok()) return {};
  return frozen_results(found.value());
}

}  // namespace kelvara::vector::hnsw
