// Filtered k-nearest-neighbour search of one graph: the caller's share of
// passing nodes, or a sampled estimate of it, picks widened post-filtering (small graphs, permissive filters) or
// ACORN-1 (selective filters): a plain descent through the upper levels and
// a plain search of level 0, then the ACORN-1 layer search at level 0 from
// the plain search's nearest node, its nearest passing nodes and the nearest
// sampled passing nodes. Its pool holds max(ef, k) nodes; when the search
// runs out of passing nodes to reach before the pool is full, the passing
// records it could not reach may be nearer than those it found, so an
// exhaustive filtered pass answers instead.
#include "vector/hnsw/filtered_search.h"

#include <algorithm>
#include <cmath>

#include "vector/hnsw/acorn.h"
#include "vector/hnsw/index.h"

namespace kelvara::vector::hnsw {
namespace {

constexpr std::uint64_t WORD_MAX = ~std::uint64_t{0};

// A float to an unsigned word: negative and NaN give 0, 2^64 and above the
// largest word.
std::uint64_t float_to_word_saturating(float x) {
  if (!(x > 0.0f)) return 0;
  if (x >= 18446744073709551616.0f) return WORD_MAX;
  return static_cast<std::uint64_t>(x);
}

// Keeps, in order, the results whose slot word passes filter_fn.
void retain_passing(std::vector<SearchResult>& results, SlotPredicate filter_fn) {
  results.erase(std::remove_if(results.begin(), results.end(),
                               [&](const SearchResult& r) { return !filter_fn(r.id); }),
                results.end());
}

// The k passing nodes nearest to the query in the Candidate order (distance
// total order, then node id), with the distances a plain search computes
// (SQ8 where the storage has it): one linear pass that tests every node and
// evaluates only the passing ones.
template <distance::Distance M, typename F>
Result<std::vector<Candidate>, HNSWError> exhaustive_top_k(std::span<const float> query, const NodeStorage& storage,
                                                           std::uint64_t k, const F& node_filter) {
  const DistanceContext ctx = DistanceContext::create(query, storage, /*full_precision=*/false);
  const std::size_t n = storage.len();
  const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(k, n));
  std::vector<Candidate> best;  // max-heap (CandidateLess) of at most `keep`
  best.reserve(keep + 1);
  for (std::size_t i = 0; i < n; ++i) {
    const NodeId node = static_cast<NodeId>(i);
    if (!node_filter(node)) continue;
    float d;
    if (!ctx.template try_compute<M>(node, d)) return Err(HNSWError::vector_not_found(node));
    const Candidate c{d, node};
    if (best.size() < keep) {
      best.push_back(c);
      std::push_heap(best.begin(), best.end(), CandidateLess{});
    } else if (c < best.front()) {
      std::pop_heap(best.begin(), best.end(), CandidateLess{});
      best.back() = c;
      std::push_heap(best.begin(), best.end(), CandidateLess{});
    }
  }
  std::sort(best.begin(), best.end(), CandidateLess{});
  return best;
}

}  // namespace

FilterStrategy choose_filter_strategy(std::size_t node_count, std::uint64_t k, std::uint64_t ef, float share) {
  if (node_count < ACORN_MIN_NODES) return FilterStrategy::PostFilter;
  const double widened = static_cast<double>(first_post_filter_pass(node_count, k, ef, share).ef);
  const double acorn = ACORN_COST_FACTOR * static_cast<double>(std::max(ef, k));
  return widened <= acorn ? FilterStrategy::PostFilter : FilterStrategy::Acorn;
}

SearchPass first_post_filter_pass(std::size_t node_count, std::uint64_t k, std::uint64_t ef, float share) {
  const std::uint64_t n = node_count;
  const float ratio = 1.0f / (share >= SELECTIVITY_FLOOR ? share : SELECTIVITY_FLOOR);  // NaN: the floor
  auto widen = [ratio](std::uint64_t x) {
    return std::max(x, float_to_word_saturating(std::ceil(ratio * static_cast<float>(x))));
  };
  const std::uint64_t wanted = widen(k > WORD_MAX / POST_FILTER_BEAM_PER_RESULT ? WORD_MAX : POST_FILTER_BEAM_PER_RESULT * k);
  const std::uint64_t beam = std::max(std::min(std::min(widen(ef), std::max(ef, wanted)), n), std::min(k, n));
  return {beam, beam};
}

float HNSWIndex::estimate_selectivity(FunctionRef<bool(NodeId)> node_filter) const {
  const std::size_t n = storage_.len();
  if (n == 0) return 1.0f;
  const std::size_t s = std::min(n, SELECTIVITY_SAMPLE);
  const std::size_t stride = std::max<std::size_t>(n / s, 1);
  std::size_t passed = 0;
  for (std::size_t i = 0; i < s; ++i)
    if (node_filter(static_cast<NodeId>(i * stride))) ++passed;
  return static_cast<float>(passed) / static_cast<float>(s);
}

bool HNSWIndex::is_anti_correlated(NodeId node, float estimate, FunctionRef<bool(NodeId)> node_filter) const {
  if (node_filter(node)) return false;
  std::size_t tested = 0;
  for (const NodeId neighbor : storage_.neighbors_at_level_cow(node, 0)) {
    if (node_filter(neighbor)) return false;
    ++tested;
    for (const NodeId hop : storage_.neighbors_at_level_cow(neighbor, 0)) {
      if (node_filter(hop)) return false;
      ++tested;
    }
  }
  return static_cast<float>(tested) * estimate >= ANTI_CORRELATION_MIN_EXPECTED;
}

Result<std::vector<NodeId>, HNSWError> HNSWIndex::nearest_sampled_passing(std::span<const float> query,
                                                                          FunctionRef<bool(NodeId)> node_filter,
                                                                          std::size_t count) const {
  const std::size_t n = storage_.len();
  std::vector<Candidate> passing;
  if (n == 0 || count == 0) return std::vector<NodeId>{};
  const std::size_t s = std::min(n, ACORN_ENTRY_SAMPLE);
  for (std::size_t i = 0; i < s; ++i) {
    // i * n / s spreads the sample over every node, whatever n / s rounds to.
    const NodeId node = static_cast<NodeId>(static_cast<unsigned __int128>(i) * n / s);
    if (!node_filter(node)) continue;
    auto d = distance_cmp(query, node);
    if (!d.ok()) return Err(std::move(d).error());
    passing.push_back({d.value(), node});
  }
  const std::size_t keep = std::min(count, passing.size());
  std::partial_sort(passing.begin(), passing.begin() + static_cast<std::ptrdiff_t>(keep), passing.end(),
                    CandidateLess{});
  std::vector<NodeId> out;
  out.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) out.push_back(passing[i].node_id);
  return out;
}

Result<std::vector<SearchResult>, HNSWError> HNSWIndex::search_with_filter(std::span<const float> query,
                                                                           std::uint64_t k, std::uint64_t ef,
                                                                           SlotPredicate filter_fn,
                                                                           FilteredSearchStats* stats,
                                                                           float share) const {
  using Results = Result<std::vector<SearchResult>, HNSWError>;
  auto valid = validate_search_params(query, k, ef);
  if (!valid.ok()) return Err(std::move(valid).error());
  if (valid.value() == SearchValidation::Empty) return std::vector<SearchResult>{};

  // The node predicate: the node's stored slot word (an id at or beyond the
  // node count aborts in NodeStorage::slot) tested by the caller's predicate.
  const NodeStorage& storage = storage_;
  const auto node_filter = [&storage, filter_fn](NodeId node) { return filter_fn(storage.slot(node)); };

  const std::size_t n = storage_.len();
  // The caller's share when it knows one (a filter answered by a bitmap),
  // else the sampled estimate.
  const float estimate = share >= 0.0f && share <= 1.0f ? share : estimate_selectivity(node_filter);
  const FilterStrategy strategy = choose_filter_strategy(n, k, ef, estimate);
  if (stats) {
    stats->estimate = estimate;
    stats->strategy = strategy;
    stats->plain_passes.clear();
    stats->acorn_fallback = false;
    stats->sample_entries = 0;
    stats->anti_correlated = false;
  }
  // One plain search, its failing results dropped. A search with k and ef
  // both at the node count never evicts anything, so it returns every node
  // reachable from the entry point in the Candidate order; that pass is
  // answered by the equivalent linear pass over all nodes, which evaluates
  // only passing nodes (and also finds passing nodes the graph cannot reach).
  auto filtered_pass = [&](SearchPass pass) -> Results {
    if (stats) stats->plain_passes.push_back(pass);
    if (pass.k >= n && pass.ef >= n) {
      Result<std::vector<Candidate>, HNSWError> found = std::vector<Candidate>{};
      switch (distance_fn_) {
        case Metric::Cosine: found = exhaustive_top_k<distance::Cosine>(query, storage_, k, node_filter); break;
        case Metric::InnerProduct:
          found = exhaustive_top_k<distance::NegDot>(query, storage_, k, node_filter);
          break;
        case Metric::L2: found = exhaustive_top_k<distance::L2>(query, storage_, k, node_filter); break;
      }
      if (!found.ok()) return Err(std::move(found).error());
      return to_search_results(found.value(), found.value().size());
    }
    auto found = search(query, pass.k, pass.ef);
    if (!found.ok()) return Err(std::move(found).error());
    std::vector<SearchResult> results = std::move(found).value();
    retain_passing(results, filter_fn);
    return results;
  };

  if (strategy == FilterStrategy::PostFilter) {
    SearchPass pass = first_post_filter_pass(n, k, ef, estimate);
    auto results = filtered_pass(pass);
    if (!results.ok()) return results;
    while (results.value().size() < k && pass.k < n) {
      pass.k += std::min(pass.k, n - pass.k);  // doubled, capped at n
      pass.ef = std::max(pass.ef, pass.k);
      results = filtered_pass(pass);
      if (!results.ok()) return results;
    }
    if (results.value().size() > k) results.value().resize(k);
    return results;
  }

  // ACORN-1 at level 0 only. The upper levels are descended without the
  // filter (beam 1, as the plain search does), and level 0 starts with the
  // plain search too: ACORN-1 evaluates passing nodes only, and from a
  // start outside the query's neighbourhood it settles on the first region
  // where they gather, which one- and two-hop bridges cannot leave, while
  // the plain search walks on to the query. The plain search's nearest node
  // and its passing nodes nearest to the query start ACORN-1, beside the
  // sampled passing nodes nearest to the query, so passing records that the
  // query's neighbourhood does not reach are still found from them.
  if (!entry_point_) return Err(HNSWError::empty_index());
  const std::uint64_t pool = std::max(ef, k);
  NodeId entry = *entry_point_;
  for (std::uint8_t level = storage_.level(entry); level > 0; --level) {
    auto layer = search_layer(query, std::span<const NodeId>(&entry, 1), 1, level);
    if (!layer.ok()) return Err(std::move(layer).error());
    if (!layer.value().empty()) entry = layer.value().front().node_id;
  }
  auto near = search_layer(query, std::span<const NodeId>(&entry, 1), pool, 0);
  if (!near.ok()) return Err(std::move(near).error());
  if (!near.value().empty()) entry = near.value().front().node_id;
  // A filter that passes a fair share of the graph but nothing within two
  // hops of the query's nearest region passes records that lie away from
  // the query: ACORN-1 would walk from whatever passing node it starts at to
  // a local best, so the exhaustive pass answers instead.
  if (is_anti_correlated(entry, estimate, node_filter)) {
    if (stats) stats->anti_correlated = stats->acorn_fallback = true;
    auto results = filtered_pass({n, n});
    if (!results.ok()) return results;
    if (results.value().size() > k) results.value().resize(k);
    return results;
  }
  std::vector<NodeId> entries{entry};
  for (const Candidate& c : near.value()) {
    if (entries.size() > ACORN_NEAR_ENTRIES) break;
    if (c.node_id != entry && node_filter(c.node_id)) entries.push_back(c.node_id);
  }
  auto extra = nearest_sampled_passing(query, node_filter, ACORN_SAMPLE_ENTRIES);
  if (!extra.ok()) return Err(std::move(extra).error());
  // A node that is already an entry is skipped when the starting set is made.
  entries.insert(entries.end(), extra.value().begin(), extra.value().end());
  if (stats) stats->sample_entries = extra.value().size();
  auto layer = search_layer_with_filter(query, entries, pool, 0, node_filter);
  if (!layer.ok()) return Err(std::move(layer).error());
  const std::vector<Candidate>& found = layer.value();
  // A full pool means the search stopped on distance, as a plain search
  // does, so a larger ef buys recall here too. Short of it, the passing
  // nodes within reach ran out: with few passing records the one- and
  // two-hop bridges often leave some unreached, whatever ef.
  if (found.size() >= pool) return to_search_results(found, static_cast<std::size_t>(k));
  // The whole graph, searched exhaustively, filtered.
  if (stats) stats->acorn_fallback = true;
  auto results = filtered_pass({n, n});
  if (!results.ok()) return results;
  if (results.value().size() > k) results.value().resize(k);
  return results;
}

}  // namespace kelvara::vector::hnsw
