/*
 * Tests run from cheapest to most specific, and the first that applies decides: segment count,
 * total nodes, then size imbalance.
 */
#include "vector/hnsw/merge_policy.h"

#include <algorithm>

namespace kelvara::vector::hnsw {

bool MergePolicy::should_merge(std::span<const std::size_t> frozen_sizes) const {
  if (!enabled) return false;
  const std::size_t n = frozen_sizes.size();
  if (n >= max_segments) return true;
  if (n < min_segments) return false;
  std::uint64_t total = 0;
  for (const std::size_t size : frozen_sizes) total += size;
  if (total >= min_vectors) return true;
  if (n >= 2) {
    const auto [smallest, largest] = std::minmax_element(frozen_sizes.begin(), frozen_sizes.end());
    // An empty segment counts as size 1, avoiding division by zero: sizes 0 and 5 give 5, above
    // the default 4.
    const float ratio = static_cast<float>(*largest) / static_cast<float>(std::max<std::size_t>(*smallest, 1));
    if (ratio > size_ratio_threshold) return true;  // false for a NaN threshold
  }
  return false;
}

}  // namespace kelvara::vector::hnsw
