// Unfiltered k-nearest-neighbour search: greedy descent with beam width 1
// through the upper levels, then a beam search of width ef at level 0.
#include <cmath>

#include "vector/hnsw/index.h"

namespace kelvara::vector::hnsw {

// Checks run in a fixed order, so a bad k, ef or query is an error even when the graph holds
// nothing; only a well-formed query on an empty graph gets Empty, which is a success that search
// turns into an empty result list.
Result<SearchValidation, HNSWError> HNSWIndex::validate_search_params(std::span<const float> query,
                                                                      std::uint64_t k, std::uint64_t ef) const {
  // The beam must be able to hold k results: k = 10 with ef = 8 is refused, k = 10 with ef = 10
  // passes.
  if (k == 0 || ef < k) return Err(HNSWError::invalid_search_params(k, ef));
  if (query.size() != storage_.dimensions())
    return Err(HNSWError::dimension_mismatch(storage_.dimensions(), query.size()));
  // A NaN compares false with every number, so a single one in the query would make the ordering
  // of candidates by distance meaningless.
  for (const float x : query)
    if (!std::isfinite(x)) return Err(HNSWError::invalid_vector());
  if (storage_.is_empty() || !entry_point_) return SearchValidation::Empty;
  return SearchValidation::Continue;
}

// The metric is chosen once here, so the layer search is instantiated per metric and need not
// branch on it for each distance. L2 leaves the switch and is handled by the final return.
Result<std::vector<Candidate>, HNSWError> HNSWIndex::search_layer(std::span<const float> query,
                                                                  std::span<const NodeId> entry_points,
                                                                  std::uint64_t ef, std::uint8_t level) const {
  switch (distance_fn_) {
    case Metric::Cosine: return search_layer_mono<distance::Cosine>(query, entry_points, ef, level, false);
    case Metric::InnerProduct: return search_layer_mono<distance::NegDot>(query, entry_points, ef, level, false);
    case Metric::L2: break;
  }
  return search_layer_mono<distance::L2>(query, entry_points, ef, level, false);
}

// Same dispatch as search_layer; only the last argument differs, true here and false there.
Result<std::vector<Candidate>, HNSWError> HNSWIndex::search_layer_full_precision(
    std::span<const float> query, std::span<const NodeId> entry_points, std::uint64_t ef,
    std::uint8_t level) const {
  switch (distance_fn_) {
    case Metric::Cosine: return search_layer_mono<distance::Cosine>(query, entry_points, ef, level, true);
    case Metric::InnerProduct: return search_layer_mono<distance::NegDot>(query, entry_points, ef, level, true);
    case Metric::L2: break;
  }
  return search_layer_mono<distance::L2>(query, entry_points, ef, level, true);
}

Result<std::vector<SearchResult>, HNSWError> HNSWIndex::search(std::span<const float> query, std::uint64_t k,
                                                               std::uint64_t ef) const {
  auto valid = validate_search_params(query, k, ef);
  if (!valid.ok()) return Err(std::move(valid).error());
  if (valid.value() == SearchValidation::Empty) return std::vector<SearchResult>{};
  // search_mono dereferences entry_point_ without a test of its own, so it must be set before the
  // dispatch below.
  if (!entry_point_) return Err(HNSWError::empty_index());
  switch (distance_fn_) {
    case Metric::Cosine: return search_mono<distance::Cosine>(query, k, ef);
    case Metric::InnerProduct: return search_mono<distance::NegDot>(query, k, ef);
    case Metric::L2: break;
  }
  return search_mono<distance::L2>(query, k, ef);
}

template <distance::Distance M>
Result<std::vector<SearchResult>, HNSWError> HNSWIndex::search_mono(std::span<const float> query, std::uint64_t k,
                                                                    std::uint64_t ef) const {
  // One distance context for every level: the query's norm and its SQ8
  // form are computed once.
  DistanceContext ctx = DistanceContext::create(query, storage_, false);
  // The descent starts at the entry point's own level, and the one node it yields seeds the beam
  // search at level 0.
  auto entry = descend_greedy<M>(ctx, *entry_point_, storage_.level(*entry_point_));
  if (!entry.ok()) return Err(std::move(entry).error());
  StandardCollector collector{&storage_};
  std::vector<SearchResult> results;
  // The results are built inside the callback, cut to the first k found: with k = 10 and ef = 64,
  // 64 candidates give 10 results and 7 give 7. This relies on the candidates arriving nearest
  // first.
  KELVARA_TRY(search_layer_sorted<M>(ctx, collector, std::span<const NodeId>(&entry.value(), 1), ef > k ? ef : k, 0,
                                     [&](std::span<const Candidate> found) {
                                       results = to_search_results(found, found.size() < k ? found.size()
                                                                                           : static_cast<std::size_t>(k));
                                     }));
  return results;
}

// The caller must keep count within found.size(), since the loop indexes found without a check.
std::vector<SearchResult> HNSWIndex::to_search_results(std::span<const Candidate> found, std::size_t count) const {
  std::vector<SearchResult> results;
  results.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    float d = found[i].distance;
    // An SQ8 squared distance can come out slightly below zero; its square
    // root would be NaN.
    if (distance_fn_ == Metric::L2 && d < 0.0f) d = 0.0f;
    // Callers get the slot word, not the internal node id, and the metric's actual distance: under
    // L2 a squared 9.0 is returned as 3.0.
    results.push_back({storage_.slot(found[i].node_id), distance_fn_.comparison_to_actual(d)});
  }
  return results;
}

}  // namespace kelvara::vector::hnsw
