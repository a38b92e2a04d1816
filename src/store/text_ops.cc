// The store's text operations: enabling the text index, writes with text,
// keeping the index in line with the records at open, text search and
// hybrid (vector + text) search.
//
// The text index never answers for records that are not live: deletions
// remove an id's text, a write's text is queued only once the write is
// committed, and an open removes text of ids without a live record.
#include <algorithm>
#include <limits>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "io/file.h"
#include "kelv/format.h"
#include "kelv/kelv_file.h"
#include "text/fusion.h"
#include "text/meta.h"
#include "store/search.h"
#include "store/vector_store.h"

namespace kelvara::store {

namespace {

const std::string TEXT_NOT_ENABLED(MSG_TEXT_NOT_ENABLED);
constexpr std::size_t DEFAULT_TEXT_BUDGET_MB = 50;

std::size_t saturating_mul(std::size_t k, std::size_t factor) {
  return k > std::numeric_limits<std::size_t>::max() / factor ? std::numeric_limits<std::size_t>::max()
                                                               : k * factor;
}

Json metadata_of(const RecordStore& records, std::string_view id) {
  const Record* record = records.get(id);
  if (record == nullptr || !record->metadata) return Json::object();
  return *record->metadata;
}

}  // namespace

const std::string* record_text(const Record& record) {
  if (!record.metadata || !record.metadata->is_object()) return nullptr;
  auto it = record.metadata->find("text");
  if (it == record.metadata->end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

Error text_needs_object_metadata(std::string_view id, const Json& metadata) {
  return Error(ErrorKind::InvalidValue, "Text for '" + std::string(id) + "' needs metadata that is an object, got " +
                                            metadata.type_name());
}

namespace {

text::TextSearchConfig text_budget(std::optional<text::TextSearchConfig> config,
                                   const std::optional<text::TextSearchConfig>& configured) {
  text::TextSearchConfig chosen;
  chosen.writer_buffer_mb = config       ? config->writer_buffer_mb
                            : configured ? configured->writer_buffer_mb
                                         : DEFAULT_TEXT_BUDGET_MB;
  return chosen;
}

// Indexes the text of every live record into `index` (empty) and commits.
StoreResult<void> index_records_text(const RecordStore& records, text::TextIndex& index) {
  std::optional<Error> failed;
  records.for_each_live([&](std::uint32_t, const Record& r) {
    if (failed) return;
    if (const std::string* text = record_text(r)) {
      if (auto queued = index.index_document(r.id, *text); !queued) failed = std::move(queued).error();
    }
  });
  if (failed) return Err(std::move(*failed));
  return index.commit();
}

Error text_dir_failure(const io::IoError& e, const std::string& dir) {
  const Error base = kelv::to_store_error(e);
  return Error(base.kind(), "Cannot install the text index at '" + dir + "': " + base.message());
}

}  // namespace

StoreResult<void> VectorStore::enable_text_search_with_config(std::optional<text::TextSearchConfig> config) {
  if (text_index.has_value()) return {};
  const text::TextSearchConfig chosen = text_budget(config, text_search_config);
  if (!disk.has_value()) {
    auto opened = text::TextIndex::open_in_memory_with_config(chosen);
    if (!opened) return Err(std::move(opened).error());
    KELVARA_TRY(index_records_text(records, opened.value()));
    text_index.emplace(std::move(opened).value());
    return {};
  }
  // Enabling is a write like the others: the index (holding the text the
  // records carry already) is built aside and renamed into place, the
  // rename synced; only then is text search on, now and after a reopen. A
  // failure leaves no index directory behind, so it is off in both.
  const storage::DatabasePaths& paths = disk->paths();
  const std::string& dir = paths.text_index_dir;
  const std::string& staging = paths.text_index_staging_dir;
  const auto undo = [&] {
    (void)io::remove_tree(staging);
    (void)io::remove_tree(dir);
    (void)io::sync_parent_dir(dir);
  };
  if (auto cleared = io::remove_tree(staging); !cleared.ok()) return Err(text_dir_failure(cleared.error(), staging));
  {
    // Dropped before the rename: that releases the directory's writer lock.
    auto staged = text::TextIndex::recreate_with_config(staging, chosen);
    if (!staged) {
      undo();
      return Err(std::move(staged).error());
    }
    staged->set_history(disk->stamp());
    auto filled = index_records_text(records, staged.value());
    if (!filled) {
      { text::TextIndex dropped = std::move(staged).value(); }
      undo();
      return Err(std::move(filled).error());
    }
  }
  // A directory here is not this store's index (text search was off): an
  // index left by another database at this path, or by a failed enabling.
  auto installed = [&]() -> io::IoResult<void> {
    KELVARA_TRY(io::remove_tree(dir));
    KELVARA_TRY(io::rename_file(staging, dir));
    KELVARA_TRY(io::sync_parent_dir(dir));
    // The database's directory may be new too.
    return io::sync_parent_dir(paths.base);
  }();
  if (!installed.ok()) {
    undo();
    return Err(text_dir_failure(installed.error(), dir));
  }
  auto opened = text::TextIndex::open_with_config(dir, chosen);
  if (!opened) {
    undo();
    return Err(std::move(opened).error());
  }
  text_index.emplace(std::move(opened).value());
  mark_text_search_on();
  return {};
}

void VectorStore::mark_text_search_on() {
  if (!disk.has_value()) return;
  kelv::KelvFile& file = disk->file();
  if (file.get_config(kelv::config_key::TEXT_SEARCH) == std::optional<std::uint64_t>(1)) return;
  (void)file.put_config(kelv::config_key::TEXT_SEARCH, 1);
  // The next flush writes a checkpoint that records it.
  last_checkpoint.reset();
}

StoreResult<void> VectorStore::open_text_index(std::optional<text::TextSearchConfig> config,
                                               const std::vector<std::string>& replayed_ids) {
  const text::TextSearchConfig chosen = text_budget(config, text_search_config);
  // The index is derived from the records' text (metadata "text"): one that
  // is damaged, missing or emptied while records carry text, or that cannot
  // be brought in line with the records is rebuilt from them instead of
  // failing the open.
  const std::string dir = disk->paths().text_index_dir;
  std::string damage;
  // An index of another history (another database's, or older than the
  // data file) is never opened: it is rebuilt as a damaged one is.
  if (text::meta_exists(dir)) {
    if (auto meta = text::read_meta(dir)) {
      if (auto foreign = disk->text_index_out_of_history(meta->history)) damage = *foreign;
    }
  }
  auto opened = damage.empty() ? text::TextIndex::open_with_config(dir, chosen)
                               : StoreResult<text::TextIndex>(Err(Error(ErrorKind::Corruption, damage)));
  if (opened) {
    const bool missing = opened->created();
    text_index.emplace(std::move(opened).value());
    text_index->set_history(disk->stamp());
    if (missing) {
      bool any_text = false;
      records.for_each_live([&](std::uint32_t, const Record& r) { any_text = any_text || record_text(r) != nullptr; });
      if (!any_text) {
        mark_text_search_on();
        return {};
      }
      damage = "no index was found";
    } else {
      // An index left on disk by an earlier database at this path holds
      // text of ids that are not live here: it must not answer for them.
      auto in_line = reconcile_text_index(replayed_ids);
      if (in_line) {
        mark_text_search_on();
        return {};
      }
      damage = in_line.error().message();
    }
    text_index.reset();
  } else if (opened.error().kind() == ErrorKind::Corruption) {
    damage = opened.error().message();
  } else {
    return Err(std::move(opened).error());
  }

  auto fresh = text::TextIndex::recreate_with_config(dir, chosen);
  if (!fresh) return Err(std::move(fresh).error());
  fresh->set_history(disk->stamp());
  KELVARA_TRY(index_records_text(records, fresh.value()));
  text_index.emplace(std::move(fresh).value());
  mark_text_search_on();
  text_index_rebuilt = "The text index at '" + dir + "' was rebuilt from the records' text: " + damage;
  return {};
}

StoreResult<std::uint32_t> VectorStore::set_with_text(std::string id, Vector vector, std::string_view text,
                                                      Json metadata) {
  if (!text_index.has_value()) return Err(Error(ErrorKind::InvalidArgument, TEXT_NOT_ENABLED));
  KELVARA_TRY(refuse_if_multi_vector());
  RecordChange change;
  change.id = std::move(id);
  change.vector = std::move(vector.data);
  change.metadata = std::move(metadata);
  change.text.emplace(text);
  return write_one(std::move(change));
}

StoreResult<void> VectorStore::update_with_text(std::string_view id, std::optional<Vector> vector,
                                                std::optional<Json> metadata, std::string_view text) {
  KELVARA_TRY(refuse_if_multi_vector());
  const Record* current = records.get(id);
  if (current == nullptr) return Err(Error(ErrorKind::NotFound, "Vector with ID '" + std::string(id) + "' not found"));
  if (metadata.has_value() && metadata->is_object() && metadata->contains("text")) {
    return Err(Error(ErrorKind::InvalidValue,
                     "Cannot provide both 'text' parameter and 'metadata.text' - use one or the other"));
  }
  // What is not given is the record's own when the write is applied (a
  // write committed meanwhile stands). The record keeps its text in its
  // metadata, with text search on or off.
  RecordChange change;
  change.id = std::string(id);
  change.is_update = true;
  change.keep_vector = !vector.has_value();
  change.keep_metadata = !metadata.has_value();
  change.vector = vector.has_value() ? std::move(vector->data) : std::vector<float>(current->vector.begin(), current->vector.end());
  change.metadata = metadata.has_value() ? std::move(*metadata) : current->metadata.value_or(Json::object());
  change.text.emplace(text);
  auto written = write_one(std::move(change));
  if (!written) return Err(std::move(written).error());
  return {};
}

StoreResult<std::vector<std::uint32_t>> VectorStore::set_items(std::vector<StoreItem> items) {
  const bool with_text = std::any_of(items.begin(), items.end(), [](const StoreItem& i) { return i.text.has_value(); });
  if (with_text && !has_text_search()) {
    KELVARA_TRY(check_items(items));
    KELVARA_TRY(enable_text_search());
  }
  return set_batch(std::move(items));
}

StoreResult<void> VectorStore::check_items(const std::vector<StoreItem>& items) const {
  KELVARA_TRY(refuse_if_multi_vector());
  std::vector<RecordChange> batch(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    batch[i].id = items[i].id;
    batch[i].borrowed = items[i].vector.data;
    batch[i].metadata = items[i].metadata;
    batch[i].text = items[i].text;
  }
  return check_batch(batch);
}

StoreResult<std::vector<text::TextHit>> VectorStore::search_text(std::string_view query, std::size_t limit) const {
  if (!text_index.has_value()) return Err(Error(ErrorKind::InvalidArgument, TEXT_NOT_ENABLED));
  auto hits = text_index->search(query, limit);
  if (!hits) return hits;
  // Only live records answer (the text index may hold the text of an id
  // whose record write failed after its text was indexed).
  std::erase_if(hits.value(), [this](const text::TextHit& h) { return records.get(h.id) == nullptr; });
  return hits;
}

StoreResult<void> VectorStore::reconcile_text_index(const std::vector<std::string>& replayed_ids) {
  if (!text_index.has_value()) return {};
  const std::size_t start = text_index->pending_mark();
  // Each id once, at its last write, in the order of the writes: documents
  // re-indexed here keep the order the writes gave them (equal scores rank
  // in that order), as a rebuild from the records in slot order does.
  std::unordered_set<std::string_view> seen;
  std::vector<std::string_view> last_writes;
  for (auto it = replayed_ids.rbegin(); it != replayed_ids.rend(); ++it) {
    if (seen.insert(*it).second) last_writes.push_back(*it);
  }
  for (auto it = last_writes.rbegin(); it != last_writes.rend(); ++it) {
    const Record* record = records.get(*it);
    const std::string* text = record != nullptr ? record_text(*record) : nullptr;
    if (text != nullptr) {
      KELVARA_TRY(text_index->index_document(*it, *text));
    } else {
      text_index->delete_document(*it);
    }
  }
  auto committed = text_index->committed_ids();
  if (!committed) return Err(std::move(committed).error());
  for (const std::string& id : committed.value()) {
    if (records.get(id) == nullptr) text_index->delete_document(id);
  }
  if (text_index->pending_mark() == start) return {};
  return text_index->commit();
}

StoreResult<void> VectorStore::resync_text_index() {
  std::vector<std::string> live;
  live.reserve(records.len());
  records.for_each_live([&](std::uint32_t, const Record& r) { live.push_back(r.id); });
  KELVARA_TRY(reconcile_text_index(live));
  text_index_stale = false;
  return {};
}

StoreResult<VectorStore::HybridCandidates> VectorStore::hybrid_candidates(std::span<const float> query,
                                                                          std::string_view query_text, std::size_t k,
                                                                          const MetadataFilter* filter) const {
  const VectorStore& store = *this;
  HybridCandidates c;
  if (filter != nullptr) {
    const std::size_t n = saturating_mul(k, 4);
    // Both sides rank among the records that pass: the filter's live slots,
    // evaluated once for both when the metadata index can answer it.
    const FilterBitmapCache::Entry bitmap = filter_bitmaps->live_bitmap(records, metadata_index, *filter);
    auto hits = knn_search_filtered_with_bitmap(records, GraphView{segments, sync_->pending}, query, n,
                                                effective_ef(std::nullopt, n), *filter, *bitmap, distance_metric);
    if (!hits) return Err(std::move(hits).error());
    c.vector_list.reserve(hits->size());
    for (SearchResult& r : slots_to_search_results(records, std::move(hits).value()))
      c.vector_list.emplace_back(std::move(r.id), r.distance);
    // The text side's best n among live records that pass (a record
    // without metadata judged as the empty object); BM25 statistics stay the
    // whole index's.
    const auto passes = [&](std::string_view id) {
      const std::optional<std::uint32_t> slot = records.slot_of(id);
      const Record* record = slot ? records.get_by_slot(*slot) : nullptr;
      if (record == nullptr) return false;
      if (bitmap->has_value()) return (*bitmap)->contains(*slot);
      return filter->matches(record->metadata ? *record->metadata : DEFAULT_METADATA.get());
    };
    if (!text_index.has_value()) return Err(Error(ErrorKind::InvalidArgument, TEXT_NOT_ENABLED));
    auto text_hits = text_index->search(query_text, n, passes);
    if (!text_hits) return Err(std::move(text_hits).error());
    c.text_list.reserve(text_hits->size());
    for (text::TextHit& h : text_hits.value()) c.text_list.emplace_back(std::move(h.id), h.score);
    return c;
  }
  const std::size_t n = saturating_mul(k, 2);
  auto pairs = knn_search_ef(query, n, effective_ef(std::nullopt, n));
  if (!pairs) return Err(std::move(pairs).error());
  auto to_ids = [&](const std::vector<SlotDistance>& found) {
    for (const SlotDistance& p : found) {
      if (p.slot > std::numeric_limits<std::uint32_t>::max()) continue;
      const Record* record = store.records.get_by_slot(static_cast<std::uint32_t>(p.slot));
      if (record != nullptr) c.vector_list.emplace_back(record->id, p.distance);
    }
  };
  to_ids(pairs.value());
  // The graph's answer held only dead slots while records are live (a
  // record rewritten many times leaves many dead nodes near it): the exact
  // scan answers instead, as the plain search does.
  if (c.vector_list.empty() && store.records.live_count() != 0) {
    to_ids(brute_force_search(store.records, query, n, store.distance_metric));
  }
  auto text_hits = store.search_text(query_text, n);
  if (!text_hits) return Err(std::move(text_hits).error());
  c.text_list.reserve(text_hits->size());
  for (text::TextHit& h : text_hits.value()) c.text_list.emplace_back(std::move(h.id), h.score);
  return c;
}

namespace {

StoreResult<void> validate_hybrid_search_preconditions(std::uint32_t dimensions, bool has_text_search,
                                                      Metric metric, std::span<const float> query) {
  if (query.size() != dimensions) {
    return Err(Error(ErrorKind::Dimension, "Query dimension mismatch: expected " + std::to_string(dimensions) +
                                               ", got " + std::to_string(query.size())));
  }
  if (!has_text_search) return Err(Error(ErrorKind::InvalidArgument, TEXT_NOT_ENABLED));
  return check_vector_values("Query vector", query, metric);
}

}  // namespace

StoreResult<std::vector<std::tuple<std::string, float, Json>>> VectorStore::search_hybrid(
    std::span<const float> query, std::string_view query_text, std::size_t k, const MetadataFilter* filter,
    std::optional<float> alpha, std::optional<std::size_t> rrf_k) const {
  KELVARA_TRY(validate_hybrid_search_preconditions(records.dimensions(), has_text_search(), distance_metric, query));
  auto candidates = hybrid_candidates(query, query_text, k, filter);
  if (!candidates) return Err(std::move(candidates).error());
  auto fused = text::weighted_reciprocal_rank_fusion(candidates->vector_list, candidates->text_list, k,
                                                     rrf_k.value_or(text::DEFAULT_RRF_K),
                                                     alpha.value_or(text::DEFAULT_ALPHA));
  std::vector<std::tuple<std::string, float, Json>> out;
  out.reserve(fused.size());
  for (auto& [id, score] : fused) {
    Json metadata = metadata_of(records, id);
    out.emplace_back(std::move(id), score, std::move(metadata));
  }
  return out;
}

StoreResult<std::vector<std::pair<text::HybridResult, Json>>> VectorStore::search_hybrid_with_subscores(
    std::span<const float> query, std::string_view query_text, std::size_t k, const MetadataFilter* filter,
    std::optional<float> alpha, std::optional<std::size_t> rrf_k) const {
  KELVARA_TRY(validate_hybrid_search_preconditions(records.dimensions(), has_text_search(), distance_metric, query));
  auto candidates = hybrid_candidates(query, query_text, k, filter);
  if (!candidates) return Err(std::move(candidates).error());
  auto fused = text::weighted_reciprocal_rank_fusion_with_subscores(
      candidates->vector_list, candidates->text_list, k, rrf_k.value_or(text::DEFAULT_RRF_K),
      alpha.value_or(text::DEFAULT_ALPHA));
  std::vector<std::pair<text::HybridResult, Json>> out;
  out.reserve(fused.size());
  for (text::HybridResult& r : fused) {
    Json metadata = metadata_of(records, r.id);
    out.emplace_back(std::move(r), std::move(metadata));
  }
  return out;
}

}  // namespace kelvara::store
