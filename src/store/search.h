// The store's k-nearest-neighbour search: the free functions behind
// VectorStore's search methods (search.cc), the exact scans over the record
// table and the slot predicates handed to the filtered graph search.
//
// Paths, in short: without a filter the graph answers, its tombstoned slots
// are dropped and refilled, and the exact scan answers when there is no graph
// or the graph finds nothing live. With a filter the metadata index gives the
// passing live slots where it can, and the planner (search_plan.h) picks the
// exact ranking of them or the filtered graph search with the filter's share;
// without a bitmap the graph search tests records one by one. The exact
// filtered scan answers when there is no graph or it finds nothing.
//
// Thread safety: everything here only reads the store's parts; any number of
// searches may run at once under the caller's shared lock. The predicates are
// called from several worker-pool threads at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "store/layers.h"
#include "types/bitmap.h"
#include "types/error.h"
#include "types/metric.h"
#include "vector/hnsw/segment_manager.h"
#include "vector/metadata/metadata_index.h"
#include "store/exact_scan.h"
#include "store/filter.h"
#include "store/record_store.h"
#include "store/search_plan.h"
#include "store/types.h"

namespace kelvara::store {

class VectorStore;

// The beam width of a store search: the caller's ef, else the store's
// ef_search, raised to k.
inline std::size_t effective_ef(std::optional<std::size_t> ef, std::size_t ef_search, std::size_t k) {
  const std::size_t e = ef ? *ef : ef_search;
  return e < k ? k : e;
}

// ---- slot predicates ----
// Live and in `bitmap`.
bool slot_in_bitmap(const RecordStore& records, const Bitmap& bitmap, std::uint32_t slot);
// Live and its record's metadata (the empty object for a record without
// metadata, or a live slot without a record) passes `filter`.
bool slot_matches_filter(const RecordStore& records, const MetadataFilter& filter, std::uint32_t slot);

// ---- exact scans ----
// The k nearest live records, ascending (ties by slot). The query must have
// the table's dimension; it is not checked here.
std::vector<SlotDistance> brute_force_search(const RecordStore& records, std::span<const float> query,
                                             std::size_t k, Metric metric);
// The k nearest live records that pass: members of `bitmap` when present
// (the filter is then not consulted), else records whose metadata matches.
std::vector<SlotDistance> brute_force_filtered(const RecordStore& records, std::span<const float> query,
                                               std::size_t k, const MetadataFilter& filter,
                                               const std::optional<Bitmap>& bitmap, Metric metric);

// ---- exact ranking of graph candidates ----
// An SQ8 graph scores nodes by their 8-bit codes (in every segment; frozen
// segments an older build saved, by the decoded vectors they hold), so its
// order and distances are approximate: the vectors live once, in the record
// table. The
// store asks it for rerank_depth(k, ef) candidates and ranks those by their
// records' full-precision vectors: results then carry the distances the
// exact scan reports, and recall is what the graph's candidate set allows.
//
// Candidates per result ranked exactly.
inline constexpr std::size_t RERANK_DEPTH_FACTOR = 4;
// min(ef, k * RERANK_DEPTH_FACTOR): the candidates taken from the graph for
// k results at beam width ef (ef >= k).
std::size_t rerank_depth(std::size_t k, std::size_t ef);
// The k nearest live records among the hits' slots by exact distance, in
// the exact scan's order and with its distances (dead slots dropped). The
// query must have the table's dimension.
std::vector<SlotDistance> rerank_exact(const RecordStore& records, std::span<const float> query,
                                       const std::vector<hnsw::SegmentSearchResult>& hits, std::size_t k,
                                       Metric metric);

// ---- orchestration ----
// The graph a search reads: its segments (if any) and the record slots
// committed but not yet in them, which the search ranks exactly and merges
// into the graph's results.
struct GraphView {
  const std::optional<hnsw::SegmentManager>& segments;
  std::span<const std::uint32_t> pending = {};
};
// The graph's ranking `pairs` (ascending, NaN last) with the live pending
// records merged in by exact distance, cut after the k-th live record.
void merge_pending(const RecordStore& records, std::span<const float> query, std::size_t k,
                   std::span<const std::uint32_t> pending, Metric metric, std::vector<SlotDistance>& pairs);
// Unfiltered search of the graph (the exact scan without one); (slot,
// distance) pairs with dead slots still in them. `query` must have the
// table's dimension.
StoreResult<std::vector<SlotDistance>> knn_search_core(const RecordStore& records, const GraphView& graph,
                                                       std::span<const float> query, std::size_t k,
                                                       std::size_t ef, Metric metric);
// Filtered search: the live (slot, distance) pairs that pass, ascending.
StoreResult<std::vector<SlotDistance>> knn_search_filtered_core(const RecordStore& records,
                                                                const metadata::MetadataIndex& metadata_index,
                                                                const GraphView& graph,
                                                                std::span<const float> query, std::size_t k,
                                                                std::size_t ef, const MetadataFilter& filter,
                                                                Metric metric);
// knn_search_filtered_core with the filter's bitmap already evaluated:
// `bitmap` is what evaluate_live_bitmap gives for the store, so that many
// queries under one filter evaluate it once.
StoreResult<std::vector<SlotDistance>> knn_search_filtered_with_bitmap(
    const RecordStore& records, const GraphView& graph, std::span<const float> query, std::size_t k,
    std::size_t ef, const MetadataFilter& filter, const std::optional<Bitmap>& bitmap, Metric metric);
// The pairs whose slot holds a live record, in order.
std::vector<SlotDistance> live_pairs(const RecordStore& records, std::vector<SlotDistance> pairs);
// live_pairs, or the exact scan when nothing live remains and some record
// is live. The query must be finite and of the table's dimension.
std::vector<SlotDistance> live_or_exact(const RecordStore& records, std::vector<SlotDistance> results,
                                        std::span<const float> query, std::size_t k, Metric metric);
// Pairs to results in order; pairs whose slot holds no live record are
// skipped.
std::vector<SearchResult> slots_to_search_results(const RecordStore& records, std::vector<SlotDistance> results);
// The same results appended to `out` in its compact form.
void slots_to_hits(const RecordStore& records, std::span<const SlotDistance> results, SearchHits& out);

// The progress of a batch search that its caller reads while the batch runs
// (VectorStore::search_batch_hits with a progress): the queries are started
// in order, and each chunk of `chunk` consecutive queries is announced once
// every outcome in it is in place, so the caller can use the first chunks
// while the workers search the later ones.
//
// Thread safety: done() and finish_all() are called by the batch, wait(),
// ready() and cancel() by any other thread; an outcome is read only after
// its chunk was announced (wait() or ready() gave true), which orders the
// read after the write.
class BatchProgress {
 public:
  // `count` queries announced in chunks of `chunk` (0 counts as 1).
  BatchProgress(std::size_t count, std::size_t chunk);
  BatchProgress(const BatchProgress&) = delete;
  BatchProgress& operator=(const BatchProgress&) = delete;

  std::size_t chunks() const { return chunks_; }
  std::size_t chunk_begin(std::size_t c) const { return c * chunk_; }
  std::size_t chunk_end(std::size_t c) const { return c + 1 == chunks_ ? count_ : (c + 1) * chunk_; }
  // Whether chunk c has been announced.
  bool ready(std::size_t c) const { return remaining_[c].load(std::memory_order_acquire) == 0; }
  // Blocks until chunk c has been announced.
  void wait(std::size_t c) const;
  // Asks the batch to stop: the queries not yet started give "Interrupted".
  void cancel() { cancelled_.store(true, std::memory_order_relaxed); }
  bool cancelled() const { return cancelled_.load(std::memory_order_relaxed); }

  // Query i's outcome is in place; announces its chunk when it is the last.
  void done(std::size_t i);
  // Announces every chunk: the batch has ended (or never started), every
  // outcome it will write is in place.
  void finish_all();

 private:
  std::size_t count_, chunk_, chunks_;
  // The queries of each chunk whose outcome is not yet in place; size = chunks_
  std::unique_ptr<std::atomic<std::uint32_t>[]> remaining_;
  std::atomic<bool> cancelled_{false};
};

// Called with a query's position just before its search in a batch, on the
// thread that runs it; null outside tests. Tests set it (before a batch, never
// during one) to make one query's task fail.
extern void (*BATCH_QUERY_HOOK_FOR_TESTING)(std::size_t position);

}  // namespace kelvara::store
