// Multi-vector documents in the store: the insert (checks, pooling,
// encoding, the record write and the token append) and the two-stage search
// (graph search on the query's encoding, then MaxSim over stored tokens).
//
// Records and token entries share slots: entry i of the token storage
// belongs to record slot i. A document is checked, pooled and encoded, then
// written through the commit pipeline (commit.cc), whose apply step pads
// the token storage with empty entries up to the record's slot and appends
// the tokens there, so a record that has no tokens (a log entry without
// them) never shifts the entries of later documents. The log entry carries
// the pooled tokens. Single-vector writes are refused outright.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "types/interrupt.h"
#include "vector/hnsw/worker_pool.h"
#include "vector/muvera/maxsim.h"
#include "vector/muvera/pooling.h"
#include "store/search.h"
#include "store/vector_store.h"

namespace kelvara::store {

namespace {

constexpr std::string_view MSG_NOT_MULTI = "Store not configured for multi-vector. Use VectorStore::multi_vector()";
constexpr std::string_view MSG_NO_STORAGE = "MultiVecStorage not initialized";
// Documents one task of a batch's preparation takes.
constexpr std::size_t PREPARE_GRAIN = 16;

std::vector<muvera::TokenView> views_of(const std::vector<std::vector<float>>& tokens) {
  std::vector<muvera::TokenView> views;
  views.reserve(tokens.size());
  for (const auto& t : tokens) views.emplace_back(t);
  return views;
}

SearchResult hit_for(const RecordStore& records, std::uint32_t slot, float distance) {
  const Record* r = records.get_by_slot(slot);
  if (r == nullptr) return SearchResult("__slot_" + std::to_string(slot), distance, Json());
  return SearchResult(r->id, distance, r->metadata.value_or(Json::object()));
}

}  // namespace

StoreResult<VectorStore> VectorStore::multi_vector(std::size_t token_dim, const muvera::MultiVectorConfig& config) {
  VectorStoreOptions options;
  options.multi_vector = MultiVectorOptions{token_dim, config};
  return options.build();
}

StoreResult<void> VectorStore::refuse_if_multi_vector() const {
  if (is_multi_vector()) {
    return Err(Error(
        ErrorKind::InvalidArgument, "Cannot store a single vector in a multi-vector store. Pass token embeddings (a list of token vectors)"));
  }
  return {};
}

StoreResult<RecordChange> VectorStore::prepare_document(muvera::TokenList tokens, std::string id,
                                                       Json metadata) const {
  if (tokens.empty()) return Err(Error(ErrorKind::InvalidArgument, "Cannot store empty token set"));
  if (!muvera_encoder.has_value()) return Err(Error(ErrorKind::InvalidArgument, std::string(MSG_NOT_MULTI)));
  if (!multivec_storage.has_value()) return Err(Error(ErrorKind::Internal, std::string(MSG_NO_STORAGE)));
  const std::size_t token_dim = muvera_encoder->token_dimension();
  KELVARA_TRY(muvera::check_document_tokens(tokens, token_dim, max_tokens));

  RecordChange change;
  change.tokens = muvera::pool_tokens(tokens, token_dim, muvera_encoder->config().pool_factor);
  const std::vector<muvera::TokenView> pooled = muvera::token_views(change.tokens->matrix());
  change.vector = muvera_encoder->encode_document(pooled);
  change.id = std::move(id);
  change.metadata = std::move(metadata);
  KELVARA_TRY(check_put(change, records.dimensions()));
  return change;
}

StoreResult<void> VectorStore::store_multi(std::string id, const std::vector<std::vector<float>>& tokens,
                                           Json metadata) {
  if (!is_multi_vector()) {
    return Err(Error(
        ErrorKind::InvalidArgument, "Cannot store token embeddings in regular store. Pass single vector (a list of floats or a 1-D array), "
        "or create multi-vector store with VectorStore::multi_vector()"));
  }
  const std::vector<muvera::TokenView> views = views_of(tokens);
  return store_multi_internal(views, std::move(id), std::move(metadata));
}

StoreResult<void> VectorStore::store_multi_internal(muvera::TokenList tokens, std::string id, Json metadata) {
  auto change = prepare_document(tokens, std::move(id), std::move(metadata));
  if (!change) return Err(std::move(change).error());
  std::vector<RecordChange> changes;
  changes.push_back(std::move(change).value());
  KELVARA_TRY(commit(std::move(changes), GraphUpdate::Insert));
  (void)checkpoint_if_log_full();
  return {};
}

StoreResult<void> VectorStore::store_multi_batch(std::vector<DocumentItem> documents) {
  if (!is_multi_vector()) {
    return Err(Error(
        ErrorKind::InvalidArgument, "Cannot store token embeddings in regular store. Pass single vector (a list of floats or a 1-D array), "
        "or create multi-vector store with VectorStore::multi_vector()"));
  }
  // Every document is checked, pooled and encoded on the worker pool (the
  // encoder and the store are only read); the first refusal in list order
  // is the batch's error. Then the whole list is one write.
  const std::size_t n = documents.size();
  std::vector<std::optional<StoreResult<RecordChange>>> prepared(n);
  const Interrupt* stop = Interrupt::current();
  hnsw::pool::parallel_for(n, PREPARE_GRAIN, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      if (is_requested(stop)) return;
      DocumentItem& document = documents[i];
      const std::vector<muvera::TokenView> views = views_of(document.tokens);
      prepared[i].emplace(prepare_document(views, std::move(document.id), std::move(document.metadata)));
    }
  });
  if (is_requested(stop)) return Err(interrupted_error());
  std::vector<RecordChange> changes;
  changes.reserve(n);
  for (std::optional<StoreResult<RecordChange>>& change : prepared) {
    if (!*change) return Err(std::move(*change).error());
    changes.push_back(std::move(*change).value());
  }
  prepared.clear();
  KELVARA_TRY(commit(std::move(changes), GraphUpdate::Insert));
  (void)checkpoint_if_log_full();
  return {};
}

StoreResult<std::vector<SearchResult>> VectorStore::search_multi(const std::vector<std::vector<float>>& tokens,
                                                                 std::size_t k, const SearchOptions& options) const {
  const std::vector<muvera::TokenView> views = views_of(tokens);
  return search_multi(views, k, options);
}

StoreResult<std::vector<SearchResult>> VectorStore::search_multi(muvera::TokenList tokens, std::size_t k,
                                                                 const SearchOptions& options) const {
  if (!muvera_encoder.has_value()) {
    return Err(Error(ErrorKind::InvalidArgument, "Cannot query regular store with token embeddings. Pass single vector (a list of floats or a "
                     "1-D array)"));
  }
  if (options.filter.has_value()) return Err(Error(ErrorKind::InvalidArgument, "Metadata filters are not yet supported for multi-vector search"));
  if (options.max_distance.has_value())
    return Err(Error(ErrorKind::InvalidArgument, "max_distance is not yet supported for multi-vector search"));
  const std::optional<std::size_t> factor = options.rerank.candidate_factor();
  if (factor.has_value() && !multivec_storage.has_value()) return Err(Error(ErrorKind::Internal, std::string(MSG_NO_STORAGE)));
  KELVARA_TRY(muvera::check_query_tokens(tokens, muvera_encoder->token_dimension()));

  std::vector<SearchResult> out;
  const std::size_t slot_count = records.slots().size();
  std::size_t n = std::min(k, slot_count);
  if (factor.has_value()) {
    auto count = muvera::rerank_candidate_count(k, *factor, slot_count);
    if (!count) return Err(std::move(count).error());
    n = *count;
  }
  const std::span<const std::uint32_t> pending = sync_->pending;
  if (n == 0 || (!segments.has_value() && pending.empty())) return out;

  const std::vector<float> encoding = muvera_encoder->encode_query(tokens);
  const std::size_t ef = muvera::multi_vector_ef(hnsw_ef_search, muvera_encoder->fde_dimension(), n, slot_count);
  Result<std::vector<hnsw::SegmentSearchResult>, hnsw::HNSWError> found = std::vector<hnsw::SegmentSearchResult>{};
  if (segments.has_value()) found = segments->search(encoding, n, ef);
  if (!found) return Err(hnsw::to_store_error(found.error()));
  if (!pending.empty()) {
    // Documents committed since the graph was last brought up to date,
    // ranked by the same inner product of encodings.
    std::vector<SlotDistance> pairs;
    pairs.reserve(found->size());
    for (const hnsw::SegmentSearchResult& hit : *found) pairs.push_back({hit.slot, hit.distance});
    merge_pending(records, encoding, n, pending, distance_metric, pairs);
    found->clear();
    for (const SlotDistance& p : pairs) {
      const auto slot = static_cast<std::uint32_t>(p.slot);
      found->push_back(hnsw::SegmentSearchResult{slot, p.distance, slot});
    }
  }

  if (!factor.has_value()) {
    // Graph order, live slots only; not refilled.
    for (const hnsw::SegmentSearchResult& hit : *found) {
      if (!records.is_live(hit.slot)) continue;
      out.push_back(hit_for(records, hit.slot, hit.distance));
    }
    return out;
  }

  std::vector<std::uint32_t> candidates;
  candidates.reserve(found->size());
  for (const hnsw::SegmentSearchResult& hit : *found) {
    if (!records.is_live(hit.slot) || hit.slot >= multivec_storage->len()) continue;
    candidates.push_back(hit.slot);
  }
  if (candidates.empty()) return out;
  const std::vector<muvera::RerankHit> ranked = muvera::rerank(tokens, *multivec_storage, candidates, k);
  out.reserve(ranked.size());
  for (const muvera::RerankHit& hit : ranked) out.push_back(hit_for(records, hit.slot, hit.score));
  return out;
}

}  // namespace kelvara::store
