// The store's search planner: how one filtered k-nearest-neighbour search is
// answered. One cost model over the filter's share of the records, the
// graph's size and the beam width picks the exact ranking of the passing
// records or the filtered graph search (widened post-filtering or ACORN-1,
// chosen by hnsw::choose_filter_strategy on the same share); the filter's
// live slots come from the metadata index, negations and unions included.
//
// Thread safety: pure functions over read-only inputs.
//
// Costs are counted in graph distance evaluations: a graph search at beam
// ef evaluates about GRAPH_DISTANCES_PER_EF * ef nodes, each reached through
// the graph at random; the exact ranking reads its rows in slot order, at
// EXACT_ROW_COST of a graph evaluation each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "types/bitmap.h"
#include "vector/metadata/metadata_index.h"
#include "vector/store/filter.h"
#include "vector/store/record_store.h"

namespace kelvara::vector::store {

// Nodes a graph search evaluates per unit of beam width (M 16).
inline constexpr double GRAPH_DISTANCES_PER_EF = 10.0;
// One row of the exact ranking, in graph evaluations.
inline constexpr double EXACT_ROW_COST = 0.25;
// ACORN-1 at beam ef costs this many plain searches at ef: its level-0 plain
// search, then the filtered layer search, whose bridges read the lists of
// failing neighbours.
inline constexpr double ACORN_COST_FACTOR = 2.5;

enum class SearchRoute : std::uint8_t {
  Graph = 0,      // the filtered graph search (post-filtering or ACORN-1 by `share`)
  ExactScan = 1,  // the exact ranking of the passing records
};

struct SearchPlan {
  SearchRoute route = SearchRoute::Graph;
  // Share of the graph's nodes that pass, handed to the filtered graph
  // search; hnsw::UNKNOWN_SHARE when the filter has no bitmap.
  float share = -1.0f;
  bool operator==(const SearchPlan&) const = default;
};

// The plan for a filter passing `passing` live records (nothing: no bitmap,
// matched record by record) in a graph of `graph_nodes` nodes (tombstoned
// records' nodes included; at least 1), k results at beam ef (ef >= k).
// Without a bitmap the graph answers and samples the share itself.
SearchPlan plan_filtered_search(std::optional<std::uint64_t> passing, std::size_t graph_nodes, std::size_t k,
                                std::size_t ef);

// The live slots: every slot of the table outside its tombstones.
Bitmap live_slots(const RecordStore& records);

// The live slots that pass `filter`, answered from the metadata index
// (negations as complements within the live slots), or nothing when the
// index cannot answer; the caller then matches record by record.
std::optional<Bitmap> evaluate_live_bitmap(const RecordStore& records, const metadata::MetadataIndex& index,
                                           const MetadataFilter& filter);

}  // namespace kelvara::vector::store
