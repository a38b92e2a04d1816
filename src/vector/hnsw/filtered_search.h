// Filtered k-nearest-neighbour search of one graph: the strategy choice
// between widened post-filtering and ACORN-1, the widening arithmetic, and
// an optional trace of what a call did. The store's search planner makes the
// same choice through choose_filter_strategy and first_post_filter_pass, so
// the rule lives here once. HNSWIndex::search_with_filter (in
// filtered_search.cc) is the entry point; this header holds the parts that
// are pure functions of the node count, k, ef and the selectivity estimate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vector/hnsw/types.h"

namespace kelvara::vector::hnsw {

// At most this many nodes are tested by the selectivity estimate.
inline constexpr std::size_t SELECTIVITY_SAMPLE = 100;
// Indexes with fewer nodes always take post-filtering.
inline constexpr std::size_t ACORN_MIN_NODES = 1001;
// ACORN-1 at beam ef costs about this many plain searches at that ef: its
// level-0 plain search, the entry sample, and the filtered layer search,
// whose two-hop bridges read the lists and slot words of failing neighbours
// and test each against the filter (measured at 200k x 128, M 16). A plain
// search's cost is taken as proportional to its beam.
inline constexpr double ACORN_COST_FACTOR = 10.0;
// Lower shares count as this when widening a post-filter pass.
inline constexpr float SELECTIVITY_FLOOR = 0.01f;
// A share the caller does not know: the filtered search estimates it from
// its sample.
inline constexpr float UNKNOWN_SHARE = -1.0f;
// Nodes, spread evenly over the graph, whose passing members are candidates
// for extra ACORN-1 entry points.
inline constexpr std::size_t ACORN_ENTRY_SAMPLE = 4096;
// Passing sampled nodes (nearest to the query first) that join the ACORN-1
// starting set at level 0 beside the nodes the plain search reached.
inline constexpr std::size_t ACORN_SAMPLE_ENTRIES = 16;
// Passing nodes of level 0's plain search (nearest to the query first) that
// join the ACORN-1 starting set beside its nearest node.
inline constexpr std::size_t ACORN_NEAR_ENTRIES = 16;
// When the estimate promises at least this many passing nodes among those
// within two level-0 hops of the nearest node that level 0's plain search
// found and none passes, the filter is taken as anti-correlated with the
// query (see search_with_filter).
inline constexpr float ANTI_CORRELATION_MIN_EXPECTED = 20.0f;

enum class FilterStrategy : std::uint8_t {
  PostFilter = 0,  // plain search with a widened k, failing results dropped
  Acorn = 1,       // plain descent and level-0 search, ACORN-1 at level 0, exhaustive pass as fallback
};

// PostFilter when node_count < ACORN_MIN_NODES or when the first post-filter
// pass for this share costs no more than ACORN-1, i.e. its beam is at most
// ACORN_COST_FACTOR * max(ef, k) (a filter passing a tenth of the nodes or
// more); else Acorn. A NaN share counts as the floor.
FilterStrategy choose_filter_strategy(std::size_t node_count, std::uint64_t k, std::uint64_t ef, float share);

// The k and ef of one plain search.
struct SearchPass {
  std::uint64_t k = 0;
  std::uint64_t ef = 0;
  bool operator==(const SearchPass&) const = default;
};

// A post-filter pass's beam holds at least this many times the nodes among
// which k passing ones are expected (k / share).
inline constexpr std::uint64_t POST_FILTER_BEAM_PER_RESULT = 2;

// First post-filter pass for a filter passing `share` of the nodes: the beam
// raised by the inverse share, bounded by what finding k passing nodes
// needs, and every node of the beam asked for:
// ef = k = min(ceil(ef / s), max(ef, ceil(POST_FILTER_BEAM_PER_RESULT * k / s)))
// with s = max(share, SELECTIVITY_FLOOR), at least k, at most node_count. A
// filter that passes most nodes costs one plain search at the caller's ef.
SearchPass first_post_filter_pass(std::size_t node_count, std::uint64_t k, std::uint64_t ef, float share);

// What one filtered search did; filled only when the caller asks for it.
struct FilteredSearchStats {
  float estimate = 0.0f;
  FilterStrategy strategy = FilterStrategy::PostFilter;
  std::vector<SearchPass> plain_passes;  // every plain search run, in order
  bool acorn_fallback = false;           // ACORN-1 filled less than its pool of max(ef, k): the exhaustive pass answered
  std::size_t sample_entries = 0;        // sampled passing nodes offered to ACORN-1's starting set
  bool anti_correlated = false;          // nothing near the query passed: answered by the exhaustive pass
};

// Strict weak ordering of graph results by reported distance: the distance
// total order (-0.0 equals +0.0, NaN after every number), then by id, so it
// is safe for std::sort and std::stable_sort.
inline bool search_result_less(const SearchResult& a, const SearchResult& b) {
  const std::uint32_t ka = distance_order_key(a.distance), kb = distance_order_key(b.distance);
  return ka != kb ? ka < kb : a.id < b.id;
}

}  // namespace kelvara::vector::hnsw
