// The store's face (database.h): each method takes its access, runs the
// store's calls and gives the access back.
#include "store/database.h"

#include "types/interrupt.h"

namespace kelvara::store {

namespace {

// Keys of the faces made in this process, in the order they were made.
std::atomic<std::uint64_t> NEXT_KEY{1};

// Runs `body()` under `access` when it was granted, else gives its refusal
// ("Database is closed"). The access is given back when this returns.
template <typename R, typename Access, typename Body>
R under(StoreResult<Access> access, Body&& body) {
  if (!access.ok()) return Err(std::move(access).error());
  return body();
}

}  // namespace

// The accesses of a merge: the target's exclusive access and the source's
// read access, taken in the order of the two databases' keys, lower first,
// whatever the direction of the merge. This is the one place where one call
// holds accesses of two databases.
class DatabasePair {
 public:
  static StoreResult<DatabasePair> for_merge(Database& target, const Database& source) {
    DatabasePair pair;
    const auto take_target = [&]() -> StoreResult<void> {
      auto access = target.store_->exclusive_access();
      if (!access.ok()) return Err(std::move(access).error());
      pair.target_.emplace(std::move(access).value());
      return {};
    };
    const auto take_source = [&]() -> StoreResult<void> {
      auto access = source.store_->read_access();
      if (!access.ok()) return Err(std::move(access).error());
      pair.source_.emplace(std::move(access).value());
      return {};
    };
    if (target.key_ < source.key_) {
      KELVARA_TRY(take_target());
      KELVARA_TRY(take_source());
    } else {
      KELVARA_TRY(take_source());
      KELVARA_TRY(take_target());
    }
    return pair;
  }

 private:
  DatabasePair() = default;
  std::optional<VectorStore::ExclusiveAccess> target_;
  std::optional<VectorStore::ReadAccess> source_;
};

Database::Database(VectorStore store)
    : store_(std::make_unique<VectorStore>(std::move(store))),
      metric_(store_->metric()),
      key_(NEXT_KEY.fetch_add(1, std::memory_order_relaxed)) {}

// ---------------------------------------------------------------- writes

StoreResult<std::uint32_t> Database::set(std::string id, Vector vector, Json metadata) {
  return under<StoreResult<std::uint32_t>>(store_->write_access(), [&] {
    return store_->set(std::move(id), std::move(vector), std::move(metadata));
  });
}

StoreResult<std::size_t> Database::set_batch(std::vector<StoreItem> items) {
  StoreResult<std::size_t> written = under<StoreResult<std::size_t>>(store_->write_access(), [&]() -> StoreResult<std::size_t> {
    auto slots = store_->set_batch(std::move(items));
    if (!slots.ok()) return Err(std::move(slots).error());
    return slots->size();
  });
  return after_write(std::move(written));
}

StoreResult<std::size_t> Database::after_write(StoreResult<std::size_t> written) {
  // Called once the write's access is gone (a statement of its own: an
  // access passed to under() lives to the end of the full expression).
  // Its own log entries pass the log's bound: the checkpoint they asked for
  // is worth its wait, and a process that ends now leaves a bounded log.
  // A caller that asked the write to stop gets control back at once: the
  // indexer thread, or close(), checkpoints.
  if (written.ok() && *written > LOG_CHECKPOINT_RECORDS && !Interrupt::current_requested()) {
    store_->checkpoint_if_wanted();
  }
  return written;
}

StoreResult<std::size_t> Database::set_rows(std::vector<std::string> ids, std::span<const float> rows,
                                            std::size_t dims, std::vector<Json> metadata) {
  StoreResult<std::size_t> written = under<StoreResult<std::size_t>>(store_->write_access(), [&]() -> StoreResult<std::size_t> {
    auto slots = store_->set_rows(std::move(ids), rows, dims, std::move(metadata));
    if (!slots.ok()) return Err(std::move(slots).error());
    return slots->size();
  });
  return after_write(std::move(written));
}

StoreResult<std::size_t> Database::set_items(std::vector<StoreItem> items) {
  bool with_text = false;
  for (const StoreItem& item : items) with_text = with_text || item.text.has_value();
  if (with_text) {
    // Turning text search on runs alone, before the write.
    KELVARA_TRY(under<StoreResult<void>>(store_->exclusive_access(), [&]() -> StoreResult<void> {
      if (store_->has_text_search()) return {};
      // A list the store refuses must not turn text search on.
      KELVARA_TRY(store_->check_items(items));
      return store_->enable_text_search();
    }));
  }
  StoreResult<std::size_t> written = under<StoreResult<std::size_t>>(store_->write_access(), [&]() -> StoreResult<std::size_t> {
    auto slots = store_->set_items(std::move(items));
    if (!slots.ok()) return Err(std::move(slots).error());
    return slots->size();
  });
  return after_write(std::move(written));
}

StoreResult<void> Database::set_documents(std::vector<DocumentItem> documents) {
  const std::size_t n = documents.size();
  StoreResult<std::size_t> counted = under<StoreResult<std::size_t>>(store_->write_access(), [&]() -> StoreResult<std::size_t> {
    KELVARA_TRY(store_->store_multi_batch(std::move(documents)));
    return n;
  });
  auto written = after_write(std::move(counted));
  if (!written.ok()) return Err(std::move(written).error());
  return {};
}

StoreResult<void> Database::update(std::string_view id, std::optional<Vector> vector, std::optional<Json> metadata,
                                   std::optional<std::string> text) {
  return under<StoreResult<void>>(store_->write_access(), [&] {
    if (text) return store_->update_with_text(id, std::move(vector), std::move(metadata), *text);
    return store_->update(id, std::move(vector), std::move(metadata));
  });
}

StoreResult<std::size_t> Database::remove(std::span<const std::string> ids) {
  return under<StoreResult<std::size_t>>(store_->write_access(), [&] { return store_->delete_batch(ids); });
}

StoreResult<std::size_t> Database::remove_by_filter(const MetadataFilter& filter) {
  return under<StoreResult<std::size_t>>(store_->write_access(), [&] { return store_->delete_by_filter(filter); });
}

// ---------------------------------------------------------------- reads

StoreResult<void> Database::check_open() const {
  return under<StoreResult<void>>(store_->read_access(), [] { return StoreResult<void>(); });
}

StoreResult<Database::Found> Database::get(std::string_view id) const {
  return under<StoreResult<Found>>(store_->read_access(), [&] { return store_->get(id); });
}

StoreResult<std::vector<Database::Found>> Database::get_batch(std::span<const std::string> ids) const {
  return under<StoreResult<std::vector<Found>>>(store_->read_access(), [&] {
    std::vector<Found> found;
    found.reserve(ids.size());
    for (const std::string& id : ids) found.push_back(store_->get(id));
    return found;
  });
}

StoreResult<bool> Database::contains(std::string_view id) const {
  return under<StoreResult<bool>>(store_->read_access(), [&] { return store_->contains(id); });
}

StoreResult<std::size_t> Database::count(const MetadataFilter* filter) const {
  return under<StoreResult<std::size_t>>(store_->read_access(), [&] {
    return filter == nullptr ? store_->len() : store_->count_by_filter(*filter);
  });
}

StoreResult<std::vector<std::string>> Database::ids() const {
  return under<StoreResult<std::vector<std::string>>>(store_->read_access(), [&] { return store_->ids(); });
}

StoreResult<std::vector<StoreItem>> Database::items() const {
  return under<StoreResult<std::vector<StoreItem>>>(store_->read_access(), [&] { return store_->items(); });
}

StoreResult<Database::Summary> Database::stats() const {
  return under<StoreResult<Summary>>(store_->read_access(), [&] {
    return Summary{false, store_->len(), store_->dimensions()};
  });
}

StoreResult<std::size_t> Database::ef_search() const {
  return under<StoreResult<std::size_t>>(store_->read_access(), [&] { return store_->ef_search(); });
}

StoreResult<bool> Database::has_text_search() const {
  return under<StoreResult<bool>>(store_->read_access(), [&] { return store_->has_text_search(); });
}

Database::Summary Database::describe() const {
  // The state lock alone: a closed store is still there, empty and of its
  // dimension.
  VectorStore::ReadAccess access(*store_);
  return Summary{store_->is_closed(), store_->len(), store_->dimensions()};
}

// ---------------------------------------------------------------- searches

std::optional<StoreResult<void>> Database::search_into(const SearchRequest& request, SearchHits& hits,
                                                       GraphBuild build) const {
  if (build == GraphBuild::Defer) {
    auto access = store_->read_access();
    if (!access.ok()) return StoreResult<void>(Err(std::move(access).error()));
    if (store_->needs_index_rebuild()) return std::nullopt;
    return store_->search_into(request, hits);
  }
  return under<StoreResult<void>>(store_->read_access(VectorStore::ReadNeed::Graph),
                                  [&] { return store_->search_into(request, hits); });
}

StoreResult<void> Database::search_batch_into(std::span<const std::span<const float>> queries,
                                              const SearchRequest& request, std::span<StoreResult<SearchHits>> out,
                                              BatchProgress& progress) const {
  return under<StoreResult<void>>(store_->read_access(VectorStore::ReadNeed::Graph), [&] {
    store_->search_batch_hits(queries, request, out, progress);
    return StoreResult<void>();
  });
}

StoreResult<void> Database::prepare_graph() const {
  return under<StoreResult<void>>(store_->read_access(VectorStore::ReadNeed::Graph),
                                  [] { return StoreResult<void>(); });
}

StoreResult<void> Database::search_graph_only(std::span<const float> query, std::size_t k, std::size_t ef,
                                              std::size_t times) const {
  return under<StoreResult<void>>(store_->read_access(), [&] {
    for (std::size_t i = 0; i < times; ++i) (void)store_->search_graph_only(query, k, ef);
    return StoreResult<void>();
  });
}

StoreResult<std::vector<std::pair<text::TextHit, Json>>> Database::search_text(std::string_view query,
                                                                               std::size_t limit) const {
  using Hits = std::vector<std::pair<text::TextHit, Json>>;
  return under<StoreResult<Hits>>(store_->read_access(), [&]() -> StoreResult<Hits> {
    auto found = store_->search_text(query, limit);
    if (!found.ok()) return Err(std::move(found).error());
    Hits hits;
    hits.reserve(found->size());
    for (text::TextHit& hit : found.value()) {
      auto record = store_->get(hit.id);
      hits.emplace_back(std::move(hit), record ? std::move(record->second) : Json::object());
    }
    return hits;
  });
}

StoreResult<std::vector<std::tuple<std::string, float, Json>>> Database::search_hybrid(
    std::span<const float> query, std::string_view query_text, std::size_t k, const MetadataFilter* filter,
    std::optional<float> alpha, std::optional<std::size_t> rrf_k) const {
  return under<StoreResult<std::vector<std::tuple<std::string, float, Json>>>>(
      store_->read_access(), [&] { return store_->search_hybrid(query, query_text, k, filter, alpha, rrf_k); });
}

StoreResult<std::vector<std::pair<text::HybridResult, Json>>> Database::search_hybrid_with_subscores(
    std::span<const float> query, std::string_view query_text, std::size_t k, const MetadataFilter* filter,
    std::optional<float> alpha, std::optional<std::size_t> rrf_k) const {
  return under<StoreResult<std::vector<std::pair<text::HybridResult, Json>>>>(store_->read_access(), [&] {
    return store_->search_hybrid_with_subscores(query, query_text, k, filter, alpha, rrf_k);
  });
}

// ---------------------------------------------------------------- alone

StoreResult<void> Database::set_ef_search(std::size_t n) {
  return under<StoreResult<void>>(store_->exclusive_access(), [&] { return store_->set_ef_search(n); });
}

StoreResult<void> Database::enable_text_search(std::optional<text::TextSearchConfig> config) {
  return under<StoreResult<void>>(store_->exclusive_access(),
                                  [&] { return store_->enable_text_search_with_config(std::move(config)); });
}

StoreResult<std::size_t> Database::optimize() {
  return under<StoreResult<std::size_t>>(store_->exclusive_access(), [&] { return store_->optimize(); });
}

StoreResult<std::size_t> Database::merge_from(const Database& source) {
  if (&source == this) {
    // The store refuses it; a second access to one database would wait
    // for the first.
    return under<StoreResult<std::size_t>>(store_->exclusive_access(),
                                           [&] { return store_->merge_from(*store_); });
  }
  auto pair = DatabasePair::for_merge(*this, source);
  if (!pair.ok()) return Err(std::move(pair).error());
  return store_->merge_from(*source.store_);
}

StoreResult<void> Database::close() {
  // A write stopped by the caller may have left many records waiting for
  // the graph: closing saves the graph as far as it is built, and the next
  // open inserts the rest in one parallel batch.
  return under<StoreResult<void>>(store_->exclusive_access(VectorStore::Pending::Leave), [&] {
    // The store lets go of its files whether or not its flush succeeded; in
    // memory as on disk, every later call is refused.
    StoreResult<void> flushed = store_->close();
    store_->mark_closed();
    closed_.store(true, std::memory_order_release);
    return flushed;
  });
}

StoreResult<void> Database::discard() {
  return under<StoreResult<void>>(store_->exclusive_access(), [&] {
    const bool persistent = store_->is_persistent();
    store_->discard();
    if (persistent) {
      store_->mark_closed();
      closed_.store(true, std::memory_order_release);
    }
    return StoreResult<void>();
  });
}

// ---------------------------------------------------------------- maintenance

StoreResult<void> Database::flush() {
  return under<StoreResult<void>>(store_->maintenance_access(), [&] { return store_->flush(); });
}

StoreResult<std::size_t> Database::compact() {
  return under<StoreResult<std::size_t>>(store_->maintenance_access(), [&] { return store_->compact(); });
}

}  // namespace kelvara::store
