// When the frozen segments of a segment manager are rebuilt into one, and
// what a merge reports. The policy is consulted after every freeze; the
// manager's merge (segment_manager.h) re-inserts every frozen vector with its
// record slot into one new graph.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace kelvara::vector::hnsw {

// Settings of a faster merge that the current merge does not perform; carried
// with the policy, never persisted, always the defaults.
struct MergeConfig {
  std::uint64_t min_coverage = 2;
  std::optional<std::uint64_t> fast_ef;
  bool parallel_join_set = true;

  bool operator==(const MergeConfig&) const = default;
};

struct MergePolicy {
  std::uint64_t min_segments = 2;      // below this many frozen segments only max_segments can merge
  std::uint64_t max_segments = 8;      // at this many frozen segments or more a merge always happens
  std::uint64_t min_vectors = 1000;    // total frozen nodes that trigger a merge (given min_segments)
  float size_ratio_threshold = 4.0f;   // largest/smallest node count above which a merge happens
  MergeConfig merge_config;
  bool enabled = true;                 // false switches merging by policy off

  // Whether frozen segments with these node counts are to be merged. A NaN
  // threshold never triggers the ratio test.
  bool should_merge(std::span<const std::size_t> frozen_sizes) const;
};

struct MergeStats {
  std::uint64_t vectors_merged = 0;
  std::uint64_t join_set_size = 0;
  std::chrono::nanoseconds join_set_duration{0};
  std::chrono::nanoseconds join_set_insert_duration{0};  // time spent re-inserting
  std::chrono::nanoseconds remaining_insert_duration{0};
  std::chrono::nanoseconds total_duration{0};            // the same re-insertion time
  std::uint64_t fast_path_inserts = 0;                   // = vectors_merged
  std::uint64_t fallback_inserts = 0;
};

}  // namespace kelvara::vector::hnsw
