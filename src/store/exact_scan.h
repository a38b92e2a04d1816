// The exact scan's building blocks: the reported distance of one record, the
// order in which scanned records are ranked, and a ranker that keeps the k
// nearest of a stream of (slot, vector) pairs. The store's exact scans
// (brute_force_search, brute_force_filtered) feed it the live records of the
// record table; the bitmap path feeds it the members of a filter bitmap.
//
// Thread safety: a ranker belongs to one scan on one thread; the functions
// are pure.
//
// Invariants:
//   1. Scanned records are ranked by (reported distance in the IEEE total
//      order, slot): -NaN < -inf < ... < -0.0 < +0.0 < ... < +inf < +NaN, and
//      among equal distances the lower slot first. The result is therefore
//      the same whatever order the slots are fed in.
//   2. A ranker never holds more than k entries and never reserves more than
//      min(k, the caller's bound on the candidates).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "store/layers.h"
#include "types/metric.h"

namespace kelvara::store {

// A record slot and its distance from the query: the exact scan's output and
// the intermediate form of the store's searches.
struct SlotDistance {
  std::size_t slot = 0;
  float distance = 0.0f;
  bool operator==(const SlotDistance&) const = default;
};

// The reported distance of `candidate` from `query` under `metric`:
//   L2            sqrt(l2_distance_squared(query, candidate))
//   Cosine        1 - dot(q, c) / (query_norm * sqrt(dot(c, c))); NaN when
//                 query_norm or dot(c, c) is 0
//   InnerProduct  -dot(query, candidate)
// query_norm is sqrt(norm_squared(query)), computed once per scan.
float compute_distance(Metric metric, std::span<const float> query, std::span<const float> candidate,
                       float query_norm);

// Key of the IEEE total order on 32-bit floats; keys compare as unsigned
// integers. Unlike the graph's distance order, -0.0 sorts before +0.0 and
// the sign of a NaN counts.
inline std::uint32_t total_order_key(float d) {
  const auto bits = std::bit_cast<std::uint32_t>(d);
  return (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
}

// Invariant 1's order.
inline bool ranks_before(const SlotDistance& a, const SlotDistance& b) {
  const std::uint32_t ka = total_order_key(a.distance), kb = total_order_key(b.distance);
  return ka != kb ? ka < kb : a.slot < b.slot;
}

// Keeps the k nearest of the vectors added to it in a bounded heap, which
// gives the same list as sorting every candidate and cutting it to k (ties
// included, by invariant 1) without holding them all. Distances are computed in
// groups through the batched kernels (bit for bit the single kernels), so
// compute_distance and the ranker agree exactly.
//
// Every added vector must hold query.size() floats and stay valid until the
// next add() or finish(); `query` must outlive the ranker.
class ExactRanker {
 public:
  // max_candidates bounds the number of add() calls (it sizes nothing beyond
  // min(k, max_candidates)).
  ExactRanker(Metric metric, std::span<const float> query, std::size_t k, std::size_t max_candidates);

  void add(std::size_t slot, const float* vector) {
    if (k_ == 0) return;
    pending_slots_[pending_] = slot;
    pending_vectors_[pending_] = vector;
    if (++pending_ == GROUP) flush();
  }

  // The kept entries in invariant 1's order; the ranker is spent afterwards.
  std::vector<SlotDistance> finish();

 private:
  static constexpr std::size_t GROUP = 16;

  void flush();
  void offer(std::size_t slot, float distance);

  Metric metric_;
  std::span<const float> query_;
  float query_norm_ = 0.0f;
  std::size_t k_ = 0;
  std::vector<SlotDistance> heap_;  // max-heap under ranks_before; size <= k_
  std::size_t pending_ = 0;         // entries of the two arrays below in use
  std::size_t pending_slots_[GROUP];
  const float* pending_vectors_[GROUP];
};

}  // namespace kelvara::store
