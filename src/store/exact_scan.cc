/*
 * Scores candidate vectors against one query and keeps the k nearest. ExactRanker buffers added
 * vectors; flush() scores a group with the metric's batched kernel and passes each distance to
 * offer(), which maintains the bounded heap. finish() scores the partly filled last group before
 * sorting, so it comes after the last add().
 */
#include "store/exact_scan.h"

#include <algorithm>
#include <cmath>

#include "distance/distance.h"

namespace kelvara::store {

float compute_distance(Metric metric, std::span<const float> query, std::span<const float> candidate,
                       float query_norm) {
  switch (metric) {
    case Metric::Cosine: return distance::cosine_distance_precomputed(query, candidate, query_norm);
    case Metric::InnerProduct: return distance::negate(distance::dot_product(query, candidate));
    case Metric::L2: break;
  }
  return std::sqrt(distance::l2_distance_squared(query, candidate));
}

ExactRanker::ExactRanker(Metric metric, std::span<const float> query, std::size_t k, std::size_t max_candidates)
    : metric_(metric),
      query_(query),
      query_norm_(std::sqrt(distance::norm_squared(query))),
      k_(k) {
  heap_.reserve(std::min(k, max_candidates));
}

void ExactRanker::offer(std::size_t slot, float distance) {
  const SlotDistance entry{slot, distance};
  const auto less = [](const SlotDistance& a, const SlotDistance& b) { return ranks_before(a, b); };
  // With k = 2 and distances 1 and 3 held, 2 evicts 3 while 4 is dropped. add() ignores input when
  // k is 0, so front() never reads an empty heap.
  if (heap_.size() < k_) {
    heap_.push_back(entry);
    std::push_heap(heap_.begin(), heap_.end(), less);
  } else if (ranks_before(entry, heap_.front())) {
    // pop_heap moves the worst entry to the back, where it is overwritten, so the size stays k.
    std::pop_heap(heap_.begin(), heap_.end(), less);
    heap_.back() = entry;
    std::push_heap(heap_.begin(), heap_.end(), less);
  }
}

void ExactRanker::flush() {
  if (pending_ == 0) return;
  float out[GROUP];
  const std::span<const float* const> vectors(pending_vectors_, pending_);
  switch (metric_) {
    case Metric::Cosine: distance::Cosine::distance_precomputed_batch(query_, vectors, query_norm_, out); break;
    case Metric::InnerProduct:
      distance::NegDot::distance_precomputed_batch(query_, vectors, query_norm_, out);
      break;
    case Metric::L2:
      distance::L2::distance_precomputed_batch(query_, vectors, query_norm_, out);
      // The kernel leaves L2 squared; the root matches compute_distance. Slots of out past
      // pending_ are uninitialised.
      for (std::size_t i = 0; i < pending_; ++i) out[i] = std::sqrt(out[i]);
      break;
  }
  for (std::size_t i = 0; i < pending_; ++i) offer(pending_slots_[i], out[i]);
  pending_ = 0;
}

std::vector<SlotDistance> ExactRanker::finish() {
  flush();
  // Integer keys keep this a strict ordering even with NaN distances, as std::sort requires.
  std::sort(heap_.begin(), heap_.end(), [](const SlotDistance& a, const SlotDistance& b) { return ranks_before(a, b); });
  return std::move(heap_);
}

}  // namespace kelvara::store
