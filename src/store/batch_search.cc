// Batch search: many queries with the same k, filter, beam width and distance
// limit, run in parallel on the global worker pool, one outcome per query in
// query order.
#include <algorithm>
#include <atomic>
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

// ---------------------------------------------------------------- BatchProgress

BatchProgress::BatchProgress(std::size_t count, std::size_t chunk)
    : count_(count), chunk_(std::max<std::size_t>(chunk, 1)), chunks_((count + chunk_ - 1) / chunk_) {
  remaining_ = std::make_unique<std::atomic<std::uint32_t>[]>(chunks_);
  for (std::size_t c = 0; c < chunks_; ++c)
    remaining_[c].store(static_cast<std::uint32_t>(chunk_end(c) - chunk_begin(c)), std::memory_order_relaxed);
}

void BatchProgress::wait(std::size_t c) const {
  for (std::uint32_t left = remaining_[c].load(std::memory_order_acquire); left != 0;
       left = remaining_[c].load(std::memory_order_acquire))
    remaining_[c].wait(left, std::memory_order_acquire);
}

void BatchProgress::done(std::size_t i) {
  std::atomic<std::uint32_t>& left = remaining_[i / chunk_];
  if (left.fetch_sub(1, std::memory_order_acq_rel) == 1) left.notify_all();
}

void BatchProgress::finish_all() {
  for (std::size_t c = 0; c < chunks_; ++c) {
    if (remaining_[c].exchange(0, std::memory_order_acq_rel) != 0) remaining_[c].notify_all();
  }
}

// ---------------------------------------------------------------- VectorStore

template <typename Outcome, typename Query, typename Make>
void VectorStore::run_batch(std::span<StoreResult<Outcome>> out, Query&& query, const SearchRequest& request,
                            Make&& make, BatchProgress* progress) const {
  struct AnnounceAll {
    BatchProgress* progress;
    ~AnnounceAll() {
      if (progress) progress->finish_all();
    }
  } announce{progress};
  const std::size_t count = out.size();
  const MetadataFilter* filter = request.filter;
  const Bounded b = bound_request(request.k, request.ef);
  if (auto refused = check_request(request); !refused.ok()) {
    for (StoreResult<Outcome>& o : out) o = Err(refused.error());
    return;
  }
  if (count == 0) return;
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
  auto run_one = [&](std::size_t i) {
    if (is_requested(stop) || (progress && progress->cancelled())) {
      out[i] = Err(interrupted_error());
      return;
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
  };
  // One task per pool thread; each takes the next query in order until none
  // is left, so queries finish roughly in order (the chunks of a progress
  // complete one after another) and a thread that ran short queries simply
  // takes more. A claim is one atomic add per query, against a search of
  // tens of microseconds.
  std::atomic<std::size_t> next{0};
  const std::size_t tasks = std::min(hnsw::pool::concurrency(), count);
  hnsw::pool::parallel_for(tasks, 1, [&](std::size_t, std::size_t) {
    for (std::size_t i = next.fetch_add(1, std::memory_order_relaxed); i < count;
         i = next.fetch_add(1, std::memory_order_relaxed)) {
      run_one(i);
      if (progress) progress->done(i);
    }
  });
}

std::vector<StoreResult<std::vector<SearchResult>>> VectorStore::search_batch(std::span<const Vector> queries,
                                                                              const SearchRequest& request) const {
  using Outcome = std::vector<SearchResult>;
  std::vector<StoreResult<Outcome>> out(queries.size(), StoreResult<Outcome>(Outcome{}));
  run_batch<Outcome>(
      std::span<StoreResult<Outcome>>(out), [&](std::size_t i) { return queries[i].view(); }, request,
      [this](std::vector<SlotDistance> pairs) { return slots_to_search_results(records, std::move(pairs)); },
      nullptr);
  return out;
}

namespace {
template <typename Records>
auto hits_maker(const Records& records) {
  return [&records](const std::vector<SlotDistance>& pairs) {
    SearchHits hits;
    slots_to_hits(records, pairs, hits);
    return hits;
  };
}
}  // namespace

std::vector<StoreResult<SearchHits>> VectorStore::search_batch_hits(std::span<const std::span<const float>> queries,
                                                                    const SearchRequest& request) const {
  std::vector<StoreResult<SearchHits>> out(queries.size(), StoreResult<SearchHits>(SearchHits{}));
  run_batch<SearchHits>(
      std::span<StoreResult<SearchHits>>(out), [&](std::size_t i) { return queries[i]; }, request,
      hits_maker(records), nullptr);
  return out;
}

void VectorStore::search_batch_hits(std::span<const std::span<const float>> queries, const SearchRequest& request,
                                    std::span<StoreResult<SearchHits>> out, BatchProgress& progress) const {
  run_batch<SearchHits>(
      out.first(std::min(out.size(), queries.size())), [&](std::size_t i) { return queries[i]; }, request,
      hits_maker(records), &progress);
}

}  // namespace kelvara::store
