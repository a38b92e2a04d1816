// Batch search: many queries with the same k, filter, beam width and distance
// limit, run in parallel on the global worker pool, one outcome per query in
// query order.
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "types/interrupt.h"
#include "types/invariant.h"
#include "vector/hnsw/worker_pool.h"
#include "store/search.h"
#include "store/vector_store.h"

namespace kelvara::store {

void (*BATCH_QUERY_HOOK_FOR_TESTING)(std::size_t position) = nullptr;

template <typename Outcome, typename Query, typename Make>
std::vector<StoreResult<Outcome>> VectorStore::run_batch(std::size_t count, Query&& query,
                                                         const SearchRequest& request, Make&& make) const {
  const MetadataFilter* filter = request.filter;
  const Bounded b = bound_request(request.k, request.ef);
  using Result = StoreResult<Outcome>;
  if (auto refused = check_request(request); !refused.ok()) return std::vector<Result>(count, Err(refused.error()));
  std::vector<Result> out(count, Result(Outcome{}));
  if (count == 0) return out;
  // Every query has the same filter over the same (read-only) store, so its
  // bitmap is evaluated once for the batch. Should that fail, each query
  // evaluates it itself, and its failure stays that query's error.
  std::optional<std::optional<Bitmap>> shared_bitmap;
  if (filter) {
    try {
      shared_bitmap.emplace(evaluate_live_bitmap(records, metadata_index, *filter));
    } catch (const std::exception&) {
      shared_bitmap.reset();
    }
  }
  const std::optional<Bitmap>* bitmap = shared_bitmap ? &*shared_bitmap : nullptr;
  const Interrupt* stop = Interrupt::current();
  hnsw::pool::parallel_for(count, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      if (is_requested(stop)) {
        out[i] = Err(interrupted_error());
        continue;
      }
      // A failure that escapes one query's search (memory exhausted, a
      // broken invariant) becomes that query's error; the others still run
      // and the process goes on.
      try {
        if (BATCH_QUERY_HOOK_FOR_TESTING) BATCH_QUERY_HOOK_FOR_TESTING(i);
        auto pairs = search_slots(query(i), b.k, filter, bitmap, b.ef, request.max_distance);
        if (pairs.ok()) {
          out[i] = make(std::move(pairs).value());
        } else {
          out[i] = Err(std::move(pairs).error());
        }
      } catch (const std::bad_alloc&) {
        out[i] = Err(Error(ErrorKind::Internal, "Out of memory during search"));
      } catch (const InvariantViolation& e) {
        out[i] = Err(Error(ErrorKind::Internal, std::string("Internal error during search: ") + e.what()));
      } catch (const std::exception& e) {
        out[i] = Err(Error(ErrorKind::Internal, std::string("Search failed: ") + e.what()));
      }
    }
  });
  return out;
}

std::vector<StoreResult<std::vector<SearchResult>>> VectorStore::search_batch(std::span<const Vector> queries,
                                                                              const SearchRequest& request) const {
  return run_batch<std::vector<SearchResult>>(
      queries.size(), [&](std::size_t i) { return queries[i].view(); }, request,
      [this](std::vector<SlotDistance> pairs) { return slots_to_search_results(records, std::move(pairs)); });
}

std::vector<StoreResult<SearchHits>> VectorStore::search_batch_hits(std::span<const std::span<const float>> queries,
                                                                    const SearchRequest& request) const {
  return run_batch<SearchHits>(
      queries.size(), [&](std::size_t i) { return queries[i]; }, request,
      [this](const std::vector<SlotDistance>& pairs) {
        SearchHits hits;
        slots_to_hits(records, pairs, hits);
        return hits;
      });
}

}  // namespace kelvara::store
