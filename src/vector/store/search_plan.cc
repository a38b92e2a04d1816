/*
 * Prices a filtered search as an exact scan and as a graph search, and picks the cheaper. The
 * bitmap functions narrow the table's slots to live ones, then to those the filter passes, which
 * is the count the planner takes.
 */
#include "vector/store/search_plan.h"

#include <algorithm>

#include "vector/hnsw/filtered_search.h"

namespace kelvara::vector::store {

SearchPlan plan_filtered_search(std::optional<std::uint64_t> passing, std::size_t graph_nodes, std::size_t k,
                                std::size_t ef) {
  if (!passing) return {SearchRoute::Graph, hnsw::UNKNOWN_SHARE};
  const std::size_t nodes = std::max<std::size_t>(graph_nodes, 1);
  // With no graph nodes the divisor is 1, so 500 passing records would give a share of 500 without
  // the cap.
  const double node_share = std::min(1.0, static_cast<double>(*passing) / static_cast<double>(nodes));
  const float share = static_cast<float>(node_share);
  double graph_cost = 0.0;
  if (hnsw::choose_filter_strategy(nodes, share) == hnsw::FilterStrategy::PostFilter) {
    const hnsw::SearchPass pass = hnsw::first_post_filter_pass(nodes, k, ef, share);
    graph_cost = GRAPH_DISTANCES_PER_EF * static_cast<double>(pass.ef);
  } else {
    // Besides the searches, ACORN-1 ranks the passing nodes of its entry
    // sample.
    graph_cost = ACORN_COST_FACTOR * GRAPH_DISTANCES_PER_EF * static_cast<double>(std::max(ef, k)) +
                 static_cast<double>(std::min(nodes, hnsw::ACORN_ENTRY_SAMPLE)) * node_share;
  }
  const double exact_cost = EXACT_ROW_COST * static_cast<double>(*passing);
  // At ef 100 and k 10, ACORN-1 costs at least 2.5 * 10 * 100 = 2500, so up to 10000 passing rows
  // are scanned; ties scan too.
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
  // Masking again keeps tombstoned slots out whatever the index returned.
  if (out) *out &= live;
  return out;
}

}  // namespace kelvara::vector::store
