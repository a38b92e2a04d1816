// Database: the one face of a store that a program shares between threads.
// Each method takes the access its work needs (read, write, exclusive or
// maintenance; concurrency.h says what each means), runs the store's calls,
// and gives the access back before it returns; multi-step calls (text
// search turned on before a write with text, a lazy graph build before a
// search, a merge of two databases) are composed here, not by callers.
//
// Thread safety: every method may be called from any thread at any time.
// A call that must run alone waits for the calls in flight; none fails for
// contention. Once close() (or discard()) has run, every method gives
// "Database is closed" (kind Closed), except metric(), is_closed() and
// describe(), which describe the database.
//
// Invariants:
//  1. The store lives at one address for the face's whole life (iterators
//     and other threads reach it through the face), and is never replaced:
//     closing it releases its files in place.
//  2. No method calls back into its caller: nothing the caller supplies
//     runs while an access is held.
//  3. Two databases' accesses are taken in the order of their keys (one
//     helper, database.cc), so merges in opposite directions cannot
//     deadlock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "store/search.h"
#include "store/vector_store.h"

namespace kelvara::store {

class Database {
 public:
  explicit Database(VectorStore store);
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // A record's vector and metadata (the empty object when it has none).
  using Found = std::optional<std::pair<std::vector<float>, Json>>;
  // What describe() gives, closed or not.
  struct Summary {
    bool closed = false;
    std::size_t count = 0;
    std::uint32_t dimensions = 0;  // 0 until the first vector fixes it
  };
  // Whether a search that finds no graph builds it first (Run) or gives
  // nothing so that the caller can prepare for a long call and ask again
  // (Defer).
  enum class GraphBuild : std::uint8_t { Run, Defer };

  // ---- writes (write access; set_items and update with text may take
  // exclusive access first to turn text search on) ----
  StoreResult<std::uint32_t> set(std::string id, Vector vector, Json metadata);
  // Give the number of records written.
  StoreResult<std::size_t> set_batch(std::vector<StoreItem> items);
  // `rows` is read in place: the caller keeps it alive and unchanged for
  // the call.
  StoreResult<std::size_t> set_rows(std::vector<std::string> ids, std::span<const float> rows, std::size_t dims,
                                    std::vector<Json> metadata);
  // An item list of which some items may carry text: text search is turned
  // on first when any does, then all items are written or none.
  StoreResult<std::size_t> set_items(std::vector<StoreItem> items);
  // Multi-vector documents as one write: all stored or none.
  StoreResult<void> set_documents(std::vector<DocumentItem> documents);
  // VectorStore::update, or update_with_text when `text` is given.
  StoreResult<void> update(std::string_view id, std::optional<Vector> vector, std::optional<Json> metadata,
                           std::optional<std::string> text);
  // Give how many live records were removed.
  StoreResult<std::size_t> remove(std::span<const std::string> ids);
  StoreResult<std::size_t> remove_by_filter(const MetadataFilter& filter);

  // ---- reads (read access) ----
  // Succeeds on an open database.
  StoreResult<void> check_open() const;
  StoreResult<Found> get(std::string_view id) const;
  // One answer per id, in order, under one access.
  StoreResult<std::vector<Found>> get_batch(std::span<const std::string> ids) const;
  StoreResult<bool> contains(std::string_view id) const;
  // Live records, or those `filter` selects when it is not null.
  StoreResult<std::size_t> count(const MetadataFilter* filter) const;
  // The live ids in slot order (an iteration's snapshot).
  StoreResult<std::vector<std::string>> ids() const;
  // Every live record; stops short once the calling thread's Interrupt is
  // requested (the caller tests it).
  StoreResult<std::vector<StoreItem>> items() const;
  StoreResult<Summary> stats() const;
  StoreResult<std::size_t> ef_search() const;
  StoreResult<bool> has_text_search() const;
  // Never refused: the metric fixed when the database was opened, whether
  // it is closed, and its state (a closed database keeps its dimension).
  Metric metric() const { return metric_; }
  bool is_closed() const { return closed_.load(std::memory_order_acquire); }
  Summary describe() const;

  // ---- searches (read access; a vector search builds the graph first
  // when the store needs one, under exclusive access) ----
  // VectorStore::search_into; with GraphBuild::Defer, nothing (nullopt)
  // when a graph build is due, and the store is not searched.
  std::optional<StoreResult<void>> search_into(const SearchRequest& request, SearchHits& hits,
                                               GraphBuild build) const;
  // VectorStore::search_batch_hits under one access for the whole batch,
  // announcing each chunk through `progress`.
  StoreResult<void> search_batch_into(std::span<const std::span<const float>> queries, const SearchRequest& request,
                                      std::span<StoreResult<SearchHits>> out, BatchProgress& progress) const;
  // Builds the graph a vector search needs, as a search would; succeeds at
  // once when the store needs none.
  StoreResult<void> prepare_graph() const;
  // The graph alone searched `times` times under one access (the timing
  // diagnostic); no graph build.
  StoreResult<void> search_graph_only(std::span<const float> query, std::size_t k, std::size_t ef,
                                      std::size_t times) const;
  // Text hits, best first, each with its live record's metadata (the empty
  // object for a hit without one).
  StoreResult<std::vector<std::pair<text::TextHit, Json>>> search_text(std::string_view query,
                                                                       std::size_t limit) const;
  StoreResult<std::vector<std::tuple<std::string, float, Json>>> search_hybrid(
      std::span<const float> query, std::string_view query_text, std::size_t k, const MetadataFilter* filter,
      std::optional<float> alpha, std::optional<std::size_t> rrf_k) const;
  StoreResult<std::vector<std::pair<text::HybridResult, Json>>> search_hybrid_with_subscores(
      std::span<const float> query, std::string_view query_text, std::size_t k, const MetadataFilter* filter,
      std::optional<float> alpha, std::optional<std::size_t> rrf_k) const;

  // ---- calls that run alone (exclusive access) ----
  StoreResult<void> set_ef_search(std::size_t n);
  StoreResult<void> enable_text_search(std::optional<text::TextSearchConfig> config);
  StoreResult<std::size_t> optimize();
  // Copies `source`'s live records whose ids are not live here, under this
  // database's exclusive access and the source's read access; a database
  // merged into itself is refused ("Cannot merge a database into itself").
  StoreResult<std::size_t> merge_from(const Database& source);
  // Flushes, then releases the files whether or not the flush succeeded;
  // the database is closed from then on. Gives the flush's failure.
  StoreResult<void> close();
  // Releases the files without a flush (a collection deleted on disk); a
  // persistent database is closed from then on.
  StoreResult<void> discard();

  // ---- maintenance (maintenance access: searches run beside) ----
  StoreResult<void> flush();
  StoreResult<std::size_t> compact();

  // Once per failure of an automatic checkpoint since the last notice:
  // what failed (the writes are durable in the log); no access needed.
  std::optional<std::string> take_checkpoint_notice() { return store_->take_checkpoint_notice(); }

 private:
  // A write's count, after its access ended: a write of more records than
  // the log's bound waits for the checkpoint it asked for.
  StoreResult<std::size_t> after_write(StoreResult<std::size_t> written);
  // Owned at a stable address (invariant 1).
  std::unique_ptr<VectorStore> store_;
  const Metric metric_;
  // Orders the accesses of two databases (invariant 3); unique per face.
  const std::uint64_t key_;
  // Set once close() or discard() has closed the store, under its
  // exclusive access; read without one.
  std::atomic<bool> closed_{false};

  friend class DatabasePair;
};

}  // namespace kelvara::store
