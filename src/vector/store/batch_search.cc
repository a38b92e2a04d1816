// Batch search: many queries with the same k, filter, beam width and distance
// limit, run in parallel on the global worker pool, one outcome per query in
// query order.
#include <exception>
#include <new>
#include <string>
#include <utility>

#include "types/invariant.h"
#include "vector/hnsw/worker_pool.h"
#include "vector/store/search.h"
#include "vector/store/vector_store.h"

namespace kelvara::vector::store {

void (*BATCH_QUERY_HOOK_FOR_TESTING)(std::size_t position) = nullptr;

std::vector<StoreResult<std::vector<SearchResult>>> VectorStore::search_batch_with_filter(
    std::span<const Vector> queries, std::size_t k, const MetadataFilter* filter, std::optional<std::size_t> ef,
    std::optional<float> max_distance) const {
  using Outcome = StoreResult<std::vector<SearchResult>>;
  std::vector<Outcome> out(queries.size(), Outcome(std::vector<SearchResult>{}));
  if (queries.empty()) return out;
  hnsw::pool::parallel_for(queries.size(), 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      // A failure that escapes one query's search (memory exhausted, a
      // broken invariant) becomes that query's error; the others still run
      // and the process goes on.
      try {
        if (BATCH_QUERY_HOOK_FOR_TESTING) BATCH_QUERY_HOOK_FOR_TESTING(i);
        out[i] = search_with_options(queries[i].view(), k, filter, ef, max_distance);
      } catch (const std::bad_alloc&) {
        out[i] = Err(Error("Out of memory during search"));
      } catch (const InvariantViolation& e) {
        out[i] = Err(Error(std::string("Internal error during search: ") + e.what()));
      } catch (const std::exception& e) {
        out[i] = Err(Error(std::string("Search failed: ") + e.what()));
      }
    }
  });
  return out;
}

}  // namespace kelvara::vector::store
