/*
 * Chooses between exact ranking and graph search for a filtered query, and supplies the bitmap of
 * live slots that pass the filter. A cache lookup runs under the mutex; on a miss the bitmap is
 * built unlocked from the live slots and the index's answer, then stored under a second lock. The
 * bitmap's count can then feed the cost comparison.
 */
#include "store/search_plan.h"

#include <algorithm>

#include "vector/hnsw/filtered_search.h"

namespace kelvara::store {

SearchPlan plan_filtered_search(std::optional<std::uint64_t> passing, std::size_t graph_nodes, std::size_t k,
                                std::size_t ef) {
  if (!passing) return {SearchRoute::Graph, hnsw::UNKNOWN_SHARE};
  const std::size_t nodes = std::max<std::size_t>(graph_nodes, 1);
  // Capped at 1 because passing records can outnumber graph nodes, for example when the graph is
  // empty.
  const double node_share = std::min(1.0, static_cast<double>(*passing) / static_cast<double>(nodes));
  const float share = static_cast<float>(node_share);
  double graph_cost = 0.0;  // in units of beam width
  if (hnsw::choose_filter_strategy(nodes, k, ef, share) == hnsw::FilterStrategy::PostFilter) {
    graph_cost = static_cast<double>(hnsw::first_post_filter_pass(nodes, k, ef, share).ef);
  } else {
    graph_cost = hnsw::ACORN_COST_FACTOR * static_cast<double>(std::max(ef, k));
  }
  // Uses the uncapped count: 1600 passing rows cost 100 units, and a tie goes to the exact scan.
  const double exact_cost = static_cast<double>(*passing) / EXACT_ROWS_PER_EF;
  return {exact_cost <= graph_cost ? SearchRoute::ExactScan : SearchRoute::Graph, share};
}

Bitmap live_slots(const RecordStore& records) {
  Bitmap live;
  const std::uint64_t n = records.slots().size();
  if (n != 0) live.addRange(0, n);
  live -= records.deleted();
  return live;
}

std::optional<Bitmap> evaluate_live_bitmap(const RecordStore& records, const metadata::MetadataIndex& index,
                                           const MetadataFilter& filter) {
  const Bitmap live = live_slots(records);
  std::optional<Bitmap> out = filter.evaluate_bitmap(index, &live);
  // Masking again keeps dead slots out whatever the index returned.
  if (out) *out &= live;
  return out;
}

FilterBitmapCache::Entry FilterBitmapCache::live_bitmap(const RecordStore& records,
                                                        const metadata::MetadataIndex& index,
                                                        const MetadataFilter& filter) {
  // Read before evaluating, so a bitmap is never stamped newer than the table it was started on.
  const std::uint64_t version = records.version();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = entries_.size(); i-- > 0;) {
      Cached& c = entries_[i];
      if (c.version != version || c.index != &index || !(c.filter == filter)) continue;
      // Copied before the rotation, which puts another entry where c refers.
      Entry hit = c.bitmap;
      // Moves the hit to the back: A B C D with a hit on B becomes A C D B.
      std::rotate(entries_.begin() + static_cast<std::ptrdiff_t>(i), entries_.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                  entries_.end());
      return hit;
    }
  }
  // Evaluated outside the lock: other searches go on meanwhile.
  Entry fresh = std::make_shared<const std::optional<Bitmap>>(evaluate_live_bitmap(records, index, filter));
  MetadataFilter key = filter;
  std::lock_guard<std::mutex> lock(mutex_);
  // Entries of an older table are of no more use.
  std::erase_if(entries_, [version](const Cached& c) { return c.version != version; });
  // The front is the least recently used, and one removal is enough because each miss adds one
  // entry.
  if (entries_.size() >= CAPACITY) entries_.erase(entries_.begin());
  // An empty result is cached too, so an unanswerable filter is not retried.
  entries_.push_back(Cached{version, &index, std::move(key), fresh});
  return fresh;
}

}  // namespace kelvara::store
