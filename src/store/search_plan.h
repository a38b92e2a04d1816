// The store's search planner: how one filtered k-nearest-neighbour search is
// answered. One cost model over the filter's share of the records, the
// graph's size and the beam width picks the exact ranking of the passing
// records or the filtered graph search (widened post-filtering or ACORN-1,
// chosen by hnsw::choose_filter_strategy on the same share); the filter's
// live slots come from the metadata index, negations and unions included.
//
// Thread safety: pure functions over read-only inputs.
//
// Costs are counted in units of beam width: a plain graph search at beam ef
// costs ef units (ACORN-1 hnsw::ACORN_COST_FACTOR times that), and the exact
// ranking reads EXACT_ROWS_PER_EF rows, in slot order, per unit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "store/layers.h"
#include "types/bitmap.h"
#include "vector/metadata/metadata_index.h"
#include "store/filter.h"
#include "store/record_store.h"

namespace kelvara::store {

// Rows the exact ranking reads in the time a plain graph search spends per
// unit of beam width (M 16; measured at 200k x 128 beside the unfiltered
// search at ef 100).
inline constexpr double EXACT_ROWS_PER_EF = 16.0;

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

// The live bitmaps of the filters recently searched with, so that queries
// repeating a filter over an unchanged table evaluate it once: a range over
// many values or an $in over many terms costs a union of as many bitmaps.
// An entry holds for one stamp of the record table (RecordStore::version(),
// which every write, delete and metadata update changes) and one metadata
// index object.
//
// Thread safety: internally locked; any number of searches may share one
// cache. Entries are immutable and shared, so a search keeps its bitmap
// while others replace entries.
class FilterBitmapCache {
 public:
  using Entry = std::shared_ptr<const std::optional<Bitmap>>;
  // Filters kept, the most recently used ones.
  static constexpr std::size_t CAPACITY = 8;

  // evaluate_live_bitmap(records, index, filter), from the cache when an
  // entry for this filter, table stamp and index is there.
  Entry live_bitmap(const RecordStore& records, const metadata::MetadataIndex& index, const MetadataFilter& filter);

 private:
  struct Cached {
    std::uint64_t version;
    const metadata::MetadataIndex* index;
    MetadataFilter filter;
    Entry bitmap;
  };
  std::mutex mutex_;
  std::vector<Cached> entries_;  // least recently used first; guarded by mutex_
};

}  // namespace kelvara::store
