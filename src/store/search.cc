// The store's single-vector search: VectorStore's search methods and the
// orchestration between the graph, the exact scan and the filter bitmap.
#include "store/search.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "vector/hnsw/error.h"
#include "store/vector_store.h"

namespace kelvara::store {
namespace {

using hnsw::HNSWError;
using hnsw::SegmentSearchResult;

Error query_dimension_mismatch(std::size_t expected, std::size_t actual) {
  return Error(ErrorKind::Dimension, "Query dimension mismatch: expected " + std::to_string(expected) + ", got " +
               std::to_string(actual));
}

bool all_finite(std::span<const float> query) {
  for (const float x : query)
    if (!std::isfinite(x)) return false;
  return true;
}

// The exact scans trust the query; these are the checks the graph would make.
StoreResult<void> check_exact_query(const RecordStore& records, std::span<const float> query) {
  if (query.size() != records.dimensions()) return Err(query_dimension_mismatch(records.dimensions(), query.size()));
  if (!all_finite(query)) return Err(to_store_error(HNSWError::invalid_vector()));
  return {};
}

// k and ef as the graph receives them. Valid arguments are capped so that
// neither sizes anything by itself: k at the live records (at least 1), ef
// at max(k, node count). Invalid ones (k 0, ef below k) pass unchanged, so
// the graph's message names the caller's values.
struct GraphArgs {
  std::size_t k;
  std::size_t ef;
};
GraphArgs graph_args(const RecordStore& records, const hnsw::SegmentManager& segments, std::size_t k,
                     std::size_t ef) {
  if (k == 0 || ef < k) return {k, ef};
  const std::size_t live = std::max<std::size_t>(records.live_count(), 1);
  const std::size_t capped_k = std::min(k, live);
  return {capped_k, std::min(ef, std::max(capped_k, segments.len()))};
}

// Whether the pair's slot holds a live record.
bool is_live_pair(const RecordStore& records, const SlotDistance& p) {
  return p.slot <= UINT32_MAX && records.get_by_slot(static_cast<std::uint32_t>(p.slot)) != nullptr;
}

// Replaced and deleted records keep their nodes until a compaction, and the
// graph's beam holds dead nodes as it holds live ones: with a third of the
// nodes live, a beam of ef holds about ef / 3 live records, and a record
// replaced many times leaves a dead node per version near where it lived.
// The beam and the results asked of the graph are widened by the nodes per
// live record, so that they hold about as many live records as they would
// without the dead nodes; a graph without dead nodes is searched as asked.
GraphArgs widened_by_dead(const RecordStore& records, const hnsw::SegmentManager& segments, GraphArgs args) {
  const std::size_t nodes = segments.len();
  const std::size_t live = records.live_count();
  if (args.k == 0 || args.ef < args.k || live == 0 || nodes <= live) return args;
  const auto widen = [&](std::size_t x) {
    const unsigned __int128 wide = (static_cast<unsigned __int128>(x) * nodes + live - 1) / live;
    return static_cast<std::size_t>(std::min<unsigned __int128>(wide, nodes));
  };
  const std::size_t k = std::max(args.k, widen(args.k));
  return {k, std::max({args.ef, k, widen(args.ef)})};
}

// The first k live pairs, in order.
void keep_live(const RecordStore& records, std::size_t k, std::vector<SlotDistance>& pairs) {
  std::size_t kept = 0;
  for (const SlotDistance& p : pairs) {
    if (kept == k) break;
    if (is_live_pair(records, p)) pairs[kept++] = p;
  }
  pairs.resize(kept);
}

std::vector<SlotDistance> to_pairs(const std::vector<SegmentSearchResult>& hits) {
  std::vector<SlotDistance> pairs;
  pairs.reserve(hits.size());
  for (const SegmentSearchResult& h : hits) pairs.push_back({h.slot, h.distance});
  return pairs;
}

std::size_t count_live(const RecordStore& records, const std::vector<SlotDistance>& pairs) {
  std::size_t live = 0;
  for (const SlotDistance& p : pairs) live += is_live_pair(records, p);
  return live;
}

// Calls f(slot, record) for every live slot holding a record, ascending: the
// visits of RecordStore::for_each_live, but the tombstones are met in order
// while walking, so no slot pays a bitmap lookup.
template <typename F>
void scan_live(const RecordStore& records, F&& f) {
  const auto& slots = records.slots();
  const std::size_t n = slots.size();
  const Bitmap& deleted = records.deleted();
  auto dead = deleted.begin();
  const auto dead_end = deleted.end();
  // The first tombstone not below the current slot; n when none is left.
  std::size_t stop = dead != dead_end ? *dead : n;
  for (std::size_t s = 0; s < n; ++s) {
    if (s == stop) {
      ++dead;
      stop = dead != dead_end ? *dead : n;
      continue;
    }
    if (slots[s].has_value()) f(static_cast<std::uint32_t>(s), *slots[s]);
  }
}

// The exact ranking of the live records among `members` (any range of
// slots, `count` of them). Members are scattered over the record table, so
// each one's record is requested RECORD_AHEAD members and its vector
// VECTOR_AHEAD members before it is ranked.
template <typename Slots>
std::vector<SlotDistance> rank_slots(const RecordStore& records, std::span<const float> query, std::size_t k,
                                     const Slots& members, std::size_t count, Metric metric) {
  constexpr std::size_t RECORD_AHEAD = 16, VECTOR_AHEAD = 8, RING = 32;
  static_assert(RECORD_AHEAD < RING && VECTOR_AHEAD < RECORD_AHEAD);
  ExactRanker ranker(metric, query, k, count);
  const auto& slots = records.slots();
  const std::size_t bytes = query.size() * sizeof(float);
  std::uint32_t ring[RING];
  std::size_t seen = 0;  // members read so far
  auto rank_member = [&](std::uint32_t slot) {
    const Record* record = records.get_by_slot(slot);
    if (record && record->vector.size() == query.size()) ranker.add(slot, record->vector.data());
  };
  for (const std::uint32_t slot : members) {
    if (slot < slots.size()) __builtin_prefetch(&slots[slot]);
    ring[seen % RING] = slot;
    ++seen;
    if (seen > RECORD_AHEAD - VECTOR_AHEAD) {
      // The member read RECORD_AHEAD - VECTOR_AHEAD steps ago: its record
      // has arrived, so ask for its vector.
      const std::uint32_t s = ring[(seen - 1 - (RECORD_AHEAD - VECTOR_AHEAD)) % RING];
      if (s < slots.size() && slots[s].has_value()) {
        const char* p = reinterpret_cast<const char*>(slots[s]->vector.data());
        const std::size_t n = std::min(bytes, slots[s]->vector.size() * sizeof(float));
        for (std::size_t off = 0; off < n; off += 64) __builtin_prefetch(p + off);
      }
    }
    if (seen > RECORD_AHEAD) rank_member(ring[(seen - 1 - RECORD_AHEAD) % RING]);
  }
  for (std::size_t i = seen > RECORD_AHEAD ? seen - RECORD_AHEAD : 0; i < seen; ++i) rank_member(ring[i % RING]);
  return ranker.finish();
}

// The exact ranking of the live records among a bitmap's members. Members
// come in slot order, so their rows (row s of the table's VectorRows is slot
// s's vector) are read in address order, without a look at the record first:
// members are taken in blocks, and each row is requested ROW_AHEAD members
// before it is ranked.
std::vector<SlotDistance> rank_bitmap(const RecordStore& records, std::span<const float> query, std::size_t k,
                                      const Bitmap& bitmap, Metric metric) {
  constexpr std::size_t BLOCK = 64, ROW_AHEAD = 4;
  ExactRanker ranker(metric, query, k, bitmap.cardinality());
  const auto& slots = records.slots();
  const VectorRows& rows = records.vectors();
  if (rows.dimensions() != query.size()) return ranker.finish();
  const std::size_t bytes = query.size() * sizeof(float);
  const std::size_t limit = std::min(rows.size(), slots.size());
  auto request_row = [&](std::uint32_t slot) {
    const char* p = reinterpret_cast<const char*>(rows.row(slot).data());
    for (std::size_t off = 0; off < bytes; off += 64) __builtin_prefetch(p + off);
  };
  // Tombstones are taken out once, not looked up per member.
  std::optional<Bitmap> live_members;
  if (!records.deleted().isEmpty()) live_members.emplace(bitmap - records.deleted());
  const Bitmap& members = live_members ? *live_members : bitmap;
  std::uint32_t block[BLOCK];
  auto it = members.begin();
  const auto end = members.end();
  while (it != end) {
    std::size_t m = 0;
    for (; m < BLOCK && it != end; ++it)
      if (*it < limit) block[m++] = *it;
    for (std::size_t i = 0; i < std::min(ROW_AHEAD, m); ++i) request_row(block[i]);
    for (std::size_t i = 0; i < m; ++i) {
      if (i + ROW_AHEAD < m) request_row(block[i + ROW_AHEAD]);
      const std::uint32_t slot = block[i];
      // A live slot without a record (rebuilt from data that lacked one)
      // holds a row of zeros and is no result.
      if (slots[slot].has_value()) ranker.add(slot, rows.row(slot).data());
    }
  }
  return ranker.finish();
}

// The k the graph is asked for: for an SQ8 graph, the candidates its exact
// ranking takes; invalid arguments pass unchanged, so that the graph's
// message names the caller's values.
std::size_t graph_candidates(const hnsw::SegmentManager& segments, std::size_t k, std::size_t ef) {
  if (k == 0 || ef < k || !segments.config().quantization) return k;
  return rerank_depth(k, ef);
}

// The checks the graph's search makes before anything else, with its
// messages, for the routes that answer without it.
StoreResult<void> check_graph_query(const hnsw::SegmentManager& segments, std::span<const float> query,
                                    std::size_t k, std::size_t ef) {
  if (k == 0 || ef < k) return Err(to_store_error(HNSWError::invalid_search_params(k, ef)));
  const std::size_t dims = segments.config().dimensions;
  if (query.size() != dims) return Err(to_store_error(HNSWError::dimension_mismatch(dims, query.size())));
  if (!all_finite(query)) return Err(to_store_error(HNSWError::invalid_vector()));
  return {};
}

}  // namespace

// ---------------------------------------------------------------- predicates

bool slot_in_bitmap(const RecordStore& records, const Bitmap& bitmap, std::uint32_t slot) {
  return bitmap.contains(slot) && records.is_live(slot);
}

bool slot_matches_filter(const RecordStore& records, const MetadataFilter& filter, std::uint32_t slot) {
  if (!records.is_live(slot)) return false;
  const Record* record = records.get_by_slot(slot);
  if (record && record->metadata) return filter.matches(*record->metadata);
  return filter.matches(DEFAULT_METADATA);
}

// ---------------------------------------------------------------- exact scans

std::vector<SlotDistance> brute_force_search(const RecordStore& records, std::span<const float> query,
                                             std::size_t k, Metric metric) {
  if (records.live_count() == 0) return {};
  ExactRanker ranker(metric, query, k, records.live_count());
  scan_live(records, [&](std::uint32_t slot, const Record& record) {
    // Every vector has the table's length (checked on write); a short one
    // is never read past its end.
    if (record.vector.size() == query.size()) ranker.add(slot, record.vector.data());
  });
  return ranker.finish();
}

std::vector<SlotDistance> brute_force_filtered(const RecordStore& records, std::span<const float> query,
                                               std::size_t k, const MetadataFilter& filter,
                                               const std::optional<Bitmap>& bitmap, Metric metric) {
  // With a bitmap only its members are visited: the same slots, in the same
  // order, as walking every live slot and testing membership.
  if (bitmap) return rank_bitmap(records, query, k, *bitmap, metric);
  ExactRanker ranker(metric, query, k, records.live_count());
  scan_live(records, [&](std::uint32_t slot, const Record& record) {
    const bool passes = record.metadata ? filter.matches(*record.metadata) : filter.matches(DEFAULT_METADATA);
    if (passes && record.vector.size() == query.size()) ranker.add(slot, record.vector.data());
  });
  return ranker.finish();
}

// ---------------------------------------------------------------- exact ranking of graph candidates

std::size_t rerank_depth(std::size_t k, std::size_t ef) {
  // ef >= k: k * RERANK_DEPTH_FACTOR is formed only when it cannot exceed ef.
  return k > ef / RERANK_DEPTH_FACTOR ? ef : k * RERANK_DEPTH_FACTOR;
}

std::vector<SlotDistance> rerank_exact(const RecordStore& records, std::span<const float> query,
                                       const std::vector<SegmentSearchResult>& hits, std::size_t k, Metric metric) {
  std::vector<std::uint32_t> candidates;
  candidates.reserve(hits.size());
  for (const SegmentSearchResult& h : hits) candidates.push_back(h.slot);
  return rank_slots(records, query, k, candidates, candidates.size(), metric);
}

// ---------------------------------------------------------------- orchestration

namespace {
// merge_pending for the pending records that `passes` accepts.
template <typename Passes>
void merge_passing(const RecordStore& records, std::span<const float> query, std::size_t k,
                   std::span<const std::uint32_t> pending, Metric metric, const Passes& passes,
                   std::vector<SlotDistance>& pairs) {
  if (pending.empty() || k == 0) return;
  std::vector<std::uint32_t> members;
  members.reserve(pending.size());
  for (const std::uint32_t slot : pending) {
    if (passes(slot)) members.push_back(slot);
  }
  if (members.empty()) return;
  std::vector<SlotDistance> exact = rank_slots(records, query, k, members, members.size(), metric);
  if (exact.empty()) return;
  pairs.insert(pairs.end(), exact.begin(), exact.end());
  // Ascending, NaN last, as the graph orders its results.
  std::stable_sort(pairs.begin(), pairs.end(), [](const SlotDistance& a, const SlotDistance& b) {
    if (std::isnan(a.distance)) return false;
    return std::isnan(b.distance) || a.distance < b.distance;
  });
  std::size_t live = 0, end = 0;
  while (end < pairs.size() && live < k) {
    if (records.is_live(static_cast<std::uint32_t>(pairs[end].slot))) ++live;
    ++end;
  }
  pairs.resize(end);
}
}  // namespace

void merge_pending(const RecordStore& records, std::span<const float> query, std::size_t k,
                   std::span<const std::uint32_t> pending, Metric metric, std::vector<SlotDistance>& pairs) {
  merge_passing(records, query, k, pending, metric, [](std::uint32_t) { return true; }, pairs);
}

StoreResult<std::vector<SlotDistance>> knn_search_core(const RecordStore& records, const GraphView& graph,
                                                       std::span<const float> query, std::size_t k,
                                                       std::size_t ef, Metric metric) {
  const std::optional<hnsw::SegmentManager>& segments = graph.segments;
  const std::size_t live = records.live_count();
  const bool has_vectors = segments && !segments->is_empty();
  if (live == 0 && !has_vectors) return std::vector<SlotDistance>{};
  if (!segments) {
    KELVARA_TRY(check_exact_query(records, query));
    return brute_force_search(records, query, k, metric);
  }
  const bool approximate = segments->config().quantization;
  const GraphArgs args =
      widened_by_dead(records, *segments, graph_args(records, *segments, graph_candidates(*segments, k, ef), ef));
  auto hits = segments->search(query, args.k, args.ef);
  if (!hits.ok()) return Err(Error::context("Segment search failed", to_store_error(hits.error())));
  std::vector<SegmentSearchResult> found = std::move(hits).value();
  std::vector<SlotDistance> pairs = to_pairs(found);

  // The graph does not know about tombstones: replaced and deleted records
  // keep their nodes, and dropping them can leave far fewer than k results
  // while many records are live. When that happens the graph is searched
  // again with liveness as the filter, which returns only live slots (and
  // falls back to an exhaustive pass over the graph when it must).
  const std::size_t wanted = std::min(k, live);
  if (live != 0 && segments->len() > live && count_live(records, pairs) < wanted) {
    auto refill = segments->search_with_filter(
        query, args.k, args.ef, [&records](std::uint32_t slot) { return records.get_by_slot(slot) != nullptr; });
    if (!refill.ok()) return Err(Error::context("Segment search failed", to_store_error(refill.error())));
    if (refill.value().size() > count_live(records, pairs)) {
      found = std::move(refill).value();
      pairs = to_pairs(found);
    }
  }
  // An SQ8 graph's order and distances come from the codes: its candidates
  // are ranked again by their records' full-precision vectors.
  if (approximate) {
    pairs = rerank_exact(records, query, found, std::min(k, live), metric);
  } else if (pairs.size() > k) {
    keep_live(records, k, pairs);  // a widened search's dead and surplus pairs
  }
  // Records committed since the graph was last brought up to date.
  merge_pending(records, query, k, graph.pending, metric, pairs);
  if (pairs.empty() && live != 0) return brute_force_search(records, query, k, metric);
  return pairs;
}

StoreResult<std::vector<SlotDistance>> knn_search_filtered_core(const RecordStore& records,
                                                                const metadata::MetadataIndex& metadata_index,
                                                                const GraphView& graph,
                                                                std::span<const float> query, std::size_t k,
                                                                std::size_t ef, const MetadataFilter& filter,
                                                                Metric metric) {
  return knn_search_filtered_with_bitmap(records, graph, query, k, ef, filter,
                                         evaluate_live_bitmap(records, metadata_index, filter), metric);
}

StoreResult<std::vector<SlotDistance>> knn_search_filtered_with_bitmap(
    const RecordStore& records, const GraphView& graph, std::span<const float> query, std::size_t k,
    std::size_t ef, const MetadataFilter& filter, const std::optional<Bitmap>& bitmap, Metric metric) {
  const std::optional<hnsw::SegmentManager>& segments = graph.segments;
  if (segments && !segments->is_empty()) {
    const GraphArgs args = graph_args(records, *segments, graph_candidates(*segments, k, ef), ef);
    const SearchPlan plan = plan_filtered_search(
        bitmap ? std::optional<std::uint64_t>(bitmap->cardinality()) : std::nullopt, segments->len(), args.k,
        std::max(args.ef, args.k));
    if (plan.route == SearchRoute::ExactScan) {
      // The graph's own argument checks, so that both routes refuse alike.
      KELVARA_TRY(check_graph_query(*segments, query, k, ef));
      if (query.size() == records.dimensions()) return live_pairs(records, rank_bitmap(records, query, k, *bitmap, metric));
    } else {
      Result<std::vector<SegmentSearchResult>, HNSWError> hits = std::vector<SegmentSearchResult>{};
      if (bitmap) {
        const Bitmap& passing = *bitmap;
        hits = segments->search_with_filter(
            query, args.k, args.ef,
            [&records, &passing](std::uint32_t slot) { return slot_in_bitmap(records, passing, slot); },
            plan.share);
      } else {
        hits = segments->search_with_filter(
            query, args.k, args.ef,
            [&records, &filter](std::uint32_t slot) { return slot_matches_filter(records, filter, slot); });
      }
      if (!hits.ok()) return Err(to_store_error(hits.error()));
      std::vector<SlotDistance> pairs = segments->config().quantization
                                            ? rerank_exact(records, query, hits.value(), k, metric)
                                            : to_pairs(hits.value());
      if (bitmap) {
        merge_passing(
            records, query, k, graph.pending, metric,
            [&records, &bitmap](std::uint32_t slot) { return slot_in_bitmap(records, *bitmap, slot); }, pairs);
      } else {
        merge_passing(
            records, query, k, graph.pending, metric,
            [&records, &filter](std::uint32_t slot) { return slot_matches_filter(records, filter, slot); }, pairs);
      }
      pairs = live_pairs(records, std::move(pairs));
      if (!pairs.empty()) return pairs;
    }
  }
  // A store that has never held a vector has nothing to scan.
  if (records.dimensions() == 0) return std::vector<SlotDistance>{};
  KELVARA_TRY(check_exact_query(records, query));
  return live_pairs(records, brute_force_filtered(records, query, k, filter, bitmap, metric));
}

std::vector<SlotDistance> live_pairs(const RecordStore& records, std::vector<SlotDistance> pairs) {
  // The slots lie scattered over the table: all are requested before the
  // first is read, so their misses overlap (and the results' later reads
  // find them cached).
  const auto& slots = records.slots();
  for (const SlotDistance& p : pairs)
    if (p.slot < slots.size()) __builtin_prefetch(&slots[p.slot]);
  std::erase_if(pairs, [&records](const SlotDistance& p) {
    return p.slot > UINT32_MAX || records.get_by_slot(static_cast<std::uint32_t>(p.slot)) == nullptr;
  });
  return pairs;
}

namespace {
// Calls f(record, distance) for each pair whose slot holds a live record, in
// order. The records of a result list lie scattered over the table, and each
// read walks record -> id and metadata storage. Taken one by one, those are
// a chain of dependent cache misses per result; here a group's records are
// requested together, then their ids' and metadata's storage together, and
// only then read.
template <typename F>
void for_each_result(const RecordStore& records, std::span<const SlotDistance> results, F&& f) {
  constexpr std::size_t GROUP = 16;
  const auto& slots = records.slots();
  const Record* group[GROUP];
  for (std::size_t begin = 0; begin < results.size(); begin += GROUP) {
    const std::size_t end = std::min(results.size(), begin + GROUP);
    for (std::size_t i = begin; i < end; ++i) {
      if (results[i].slot >= slots.size()) continue;
      const char* p = reinterpret_cast<const char*>(&slots[results[i].slot]);
      __builtin_prefetch(p);
      __builtin_prefetch(p + sizeof(slots[0]) - 1);
    }
    for (std::size_t i = begin; i < end; ++i) {
      const std::size_t slot = results[i].slot;
      const Record* record = slot <= UINT32_MAX ? records.get_by_slot(static_cast<std::uint32_t>(slot)) : nullptr;
      group[i - begin] = record;
      if (!record) continue;
      __builtin_prefetch(record->id.data());
      if (record->metadata && record->metadata->is_object())
        __builtin_prefetch(record->metadata->get_ptr<const Json::object_t*>());
    }
    for (std::size_t i = begin; i < end; ++i)
      if (const Record* record = group[i - begin]) f(*record, results[i].distance);
  }
}
}  // namespace

std::vector<SearchResult> slots_to_search_results(const RecordStore& records, std::vector<SlotDistance> results) {
  std::vector<SearchResult> out;
  out.reserve(results.size());
  for_each_result(records, results, [&out](const Record& record, float distance) {
    out.emplace_back(record.id, distance, record.metadata ? *record.metadata : Json::object());
  });
  return out;
}

void slots_to_hits(const RecordStore& records, std::span<const SlotDistance> results, SearchHits& out) {
  out.reserve(out.size() + results.size());
  for_each_result(records, results, [&out](const Record& record, float distance) {
    out.add(record.id, distance, record.metadata ? &*record.metadata : nullptr);
  });
}

std::vector<SlotDistance> live_or_exact(const RecordStore& records, std::vector<SlotDistance> results,
                                        std::span<const float> query, std::size_t k, Metric metric) {
  std::vector<SlotDistance> live = live_pairs(records, std::move(results));
  if (live.empty() && records.live_count() != 0) return live_pairs(records, brute_force_search(records, query, k, metric));
  return live;
}

// ---------------------------------------------------------------- VectorStore

std::size_t VectorStore::effective_ef(std::optional<std::size_t> ef, std::size_t k) const {
  return store::effective_ef(ef, hnsw_ef_search, k);
}

VectorStore::Bounded VectorStore::bound_request(std::size_t k, std::optional<std::size_t> ef) const {
  // A beam or result count above every node the store holds finds nothing
  // more, so larger values are cut to that.
  std::size_t nodes = records.len();
  if (segments) nodes = std::max(nodes, segments->len());
  const std::size_t limit = std::max<std::size_t>(nodes, 1);
  Bounded b{std::min(k, limit), std::nullopt};
  if (ef) b.ef = std::min(*ef, limit);
  return b;
}

bool VectorStore::search_graph_only(std::span<const float> query, std::size_t k, std::size_t ef) const {
  return segments.has_value() && segments->search(query, k, ef).ok();
}

StoreResult<std::vector<SlotDistance>> VectorStore::knn_search_ef(std::span<const float> query, std::size_t k,
                                                                  std::size_t ef) const {
  if (query.size() != records.dimensions()) return Err(query_dimension_mismatch(records.dimensions(), query.size()));
  return knn_search_core(records, GraphView{segments, sync_->pending}, query, k, ef, distance_metric);
}

StoreResult<void> VectorStore::check_request(const SearchRequest& request) {
  if (request.k == 0) return Err(Error(ErrorKind::InvalidArgument, "k must be at least 1, got 0"));
  if (request.ef && *request.ef < request.k) {
    return Err(Error(ErrorKind::InvalidArgument,
                     "ef (" + std::to_string(*request.ef) + ") must be >= k (" + std::to_string(request.k) + ")"));
  }
  if (request.max_distance) {
    // The test is on the value as given, so -0.0 passes; a NaN limit would
    // drop every result.
    if (*request.max_distance < 0.0F)
      return Err(Error(ErrorKind::InvalidArgument, "max_distance must be non-negative"));
    if (std::isnan(*request.max_distance))
      return Err(Error(ErrorKind::InvalidValue, "max_distance must not be NaN"));
  }
  return {};
}

StoreResult<std::vector<SearchResult>> VectorStore::search(const SearchRequest& request) const {
  KELVARA_TRY(check_request(request));
  if (request.tokens.has_value()) return search_tokens(request);
  const Bounded b = bound_request(request.k, request.ef);
  auto pairs = search_slots(request.query, b.k, request.filter, nullptr, b.ef, request.max_distance);
  if (!pairs.ok()) return Err(std::move(pairs).error());
  return slots_to_search_results(records, std::move(pairs).value());
}

StoreResult<void> VectorStore::search_into(const SearchRequest& request, SearchHits& hits) const {
  KELVARA_TRY(check_request(request));
  if (request.tokens.has_value()) {
    auto results = search_tokens(request);
    if (!results.ok()) return Err(std::move(results).error());
    hits.reserve(hits.size() + results->size());
    for (SearchResult& r : results.value()) hits.add(r.id, r.distance, &r.metadata);
    return {};
  }
  const Bounded b = bound_request(request.k, request.ef);
  auto pairs = search_slots(request.query, b.k, request.filter, nullptr, b.ef, request.max_distance);
  if (!pairs.ok()) return Err(std::move(pairs).error());
  slots_to_hits(records, pairs.value(), hits);
  return {};
}

StoreResult<std::vector<SearchResult>> VectorStore::search_tokens(const SearchRequest& request) const {
  SearchOptions options;
  options.ef = request.ef;
  if (request.filter != nullptr) options.filter = *request.filter;
  options.max_distance = request.max_distance;
  options.rerank = request.rerank;
  std::vector<muvera::TokenView> views;
  views.reserve(request.tokens->size());
  for (const std::vector<float>& t : *request.tokens) views.emplace_back(t);
  return search_multi(views, request.k, options);
}

StoreResult<std::vector<SlotDistance>> VectorStore::search_slots(std::span<const float> query, std::size_t k,
                                                                 const MetadataFilter* filter,
                                                                 const std::optional<Bitmap>* bitmap,
                                                                 std::optional<std::size_t> ef,
                                                                 std::optional<float> max_distance) const {
  // A store that has never held a vector has nothing to compare with.
  if (records.dimensions() != 0 && query.size() != records.dimensions())
    return Err(query_dimension_mismatch(records.dimensions(), query.size()));
  if (query.size() == records.dimensions()) KELVARA_TRY(check_vector_values("Query vector", query, distance_metric));
  const std::size_t e = effective_ef(ef, k);
  std::vector<SlotDistance> results;
  if (filter) {
    FilterBitmapCache::Entry cached;
    if (!bitmap && filter_bitmaps) {
      cached = filter_bitmaps->live_bitmap(records, metadata_index, *filter);
      bitmap = cached.get();
    }
    const GraphView graph{segments, sync_->pending};
    auto found = bitmap ? knn_search_filtered_with_bitmap(records, graph, query, k, e, *filter, *bitmap,
                                                          distance_metric)
                        : knn_search_filtered_core(records, metadata_index, graph, query, k, e, *filter,
                                                   distance_metric);
    if (!found.ok()) return Err(std::move(found).error());
    results = std::move(found).value();
  } else {
    auto pairs = knn_search_ef(query, k, e);
    if (!pairs.ok()) return Err(std::move(pairs).error());
    results = live_or_exact(records, std::move(pairs).value(), query, k, distance_metric);
  }
  if (max_distance) {
    // NaN on either side fails the test, so NaN distances and a NaN limit
    // both drop the result.
    const float limit = *max_distance;
    std::erase_if(results, [limit](const SlotDistance& r) { return !(r.distance <= limit); });
  }
  return results;
}

}  // namespace kelvara::store
