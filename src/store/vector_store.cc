/*
 * Builds an in-memory store from its options, checks incoming vectors and metadata, and turns each
 * write call into RecordChange values for the shared commit. A single record goes through
 * write_one and many through write_batch; both validate before they commit, and both then try a
 * checkpoint whose failure they drop. Graph builds and reads take the record table as their
 * source: a rebuild indexes its live slots, and get, ids and items copy out of it. Emptying a
 * store works by exchanging its whole state with a fresh one, while the concurrency state stays
 * where it is.
 */
#include "store/vector_store.h"

#include <cmath>
#include <limits>
#include <string>
#include <unordered_set>

#include "distance/distance.h"
#include "types/interrupt.h"
#include "vector/hnsw/index.h"

namespace kelvara::store {

namespace {

// The record table takes its dimension as a 32-bit number; build() compares with this limit before
// it narrows.
constexpr std::uint64_t U32_MAX = std::numeric_limits<std::uint32_t>::max();

Error graph_error(std::string_view prefix, const hnsw::HNSWError& e) {
  return Error::context(prefix, hnsw::to_store_error(e));
}

// The one place graph parameters are put together, so what build() validates is what
// segment_config() later hands to every graph build. Only m and ef_construction vary between
// stores.
hnsw::HNSWParams params_for(std::size_t m, std::size_t ef_construction) {
  return hnsw::HNSWParams{m, ef_construction, hnsw::DEFAULT_ML, 42, 8};
}

}  // namespace

// ---- options ----

StoreResult<VectorStoreOptions> VectorStoreOptions::with_metric(std::string_view name) && {
  auto parsed = Metric::parse(name);
  if (!parsed) return Err(std::move(parsed).error());
  metric = *parsed;
  return std::move(*this);
}

StoreResult<void> VectorStore::check_graph_settings(std::optional<std::size_t> m,
                                                   std::optional<std::size_t> ef_construction,
                                                   std::optional<std::size_t> ef_search, bool stored) {
  // Each value travels with its name so that the refusal can say which setting it means; the first
  // one out of range, in this order, is reported.
  const std::pair<const char*, std::optional<std::size_t>> settings[] = {
      {"m", m}, {"ef_construction", ef_construction}, {"ef_search", ef_search}};
  for (const auto& [name, value] : settings) {
    // An absent setting passes. 0 passes only for a store's own stored settings, while 65536 is
    // refused either way.
    if (value && ((*value < 1 && !stored) || *value > MAX_GRAPH_SETTING)) {
      return Err(Error(ErrorKind::InvalidValue,
                       std::string(name) + " must be between 1 and 65535, got " + std::to_string(*value)));
    }
  }
  return {};
}

StoreResult<void> VectorStore::set_ef_search(std::size_t n) {
  // `stored` keeps its default of false here, so 0 is refused as well as values above the limit.
  KELVARA_TRY(check_graph_settings(std::nullopt, std::nullopt, n));
  hnsw_ef_search = n;
  return {};
}

void VectorStore::discard() {
  // Dropping the old state releases its data file, lock, log and text index.
  // The concurrency state stays: the caller may hold its locks.
  {
    // A compaction building aside reads this state without a lock: it is
    // told the store is gone, and the old state stays until it no longer
    // reads it (it then ends with "Database is closed").
    StoreSync& sync = *sync_;
    // The lock lives only to the end of this block: it is given back before the indexer is stopped
    // below.
    std::unique_lock lock(sync.compaction_mutex);
    // Set under the mutex and before the wait, so a compaction that finishes building can find it.
    // The wait gives the mutex up while it sleeps, which lets the compaction clear `building`.
    if (sync.compacting) sync.abandoned = true;
    sync.compaction_cv.wait(lock, [&] { return !sync.building; });
  }
  // The state goes into a fresh store that dies at the end of this call;
  // the concurrency state never moves: a call arriving meanwhile waits on
  // it, and then finds the database closed.
  sync_.stop();
  // Read before the swap: afterwards `records` is the fresh store's table, which has no dimension.
  const std::uint32_t dims = records.dimensions();
  VectorStore released;
  swap_state(released);
  // The list of records waiting for the graph belongs to the concurrency state, which the swap
  // leaves alone. Without this call it would still name slots of the state just given up.
  graph_holds_everything();
  // Only the dimension is carried over. Metric, graph settings, encoder and text configuration are
  // now those of a default store.
  records = RecordStore(dims);
}

void VectorStore::swap_state(VectorStore& other) noexcept {
  using std::swap;
  // A field missing from this list would stay behind in a store that discard() has emptied, and so
  // outlive the records it describes.
  swap(records, other.records);
  swap(segments, other.segments);
  swap(metadata_index, other.metadata_index);
  swap(disk, other.disk);
  swap(text_index, other.text_index);
  swap(text_search_config, other.text_search_config);
  swap(text_index_stale, other.text_index_stale);
  swap(text_index_rebuilt, other.text_index_rebuilt);
  swap(graph_rebuilt, other.graph_rebuilt);
  swap(log_set_aside, other.log_set_aside);
  swap(last_checkpoint, other.last_checkpoint);
  swap(pending_quantization, other.pending_quantization);
  swap(hnsw_m, other.hnsw_m);
  swap(hnsw_ef_construction, other.hnsw_ef_construction);
  swap(hnsw_ef_search, other.hnsw_ef_search);
  swap(distance_metric, other.distance_metric);
  swap(max_tokens, other.max_tokens);
  swap(segment_capacity, other.segment_capacity);
  swap(muvera_encoder, other.muvera_encoder);
  swap(multivec_storage, other.multivec_storage);
  swap(multivec_section_limit, other.multivec_section_limit);
  swap(compaction_build_hook, other.compaction_build_hook);
  swap(checkpoint_files_hook, other.checkpoint_files_hook);
  // Cached bitmaps describe the old records and have to leave with them. A fresh store brings its
  // own cache, so the pointer is not left null.
  swap(filter_bitmaps, other.filter_bitmaps);
  swap(log_replayed, other.log_replayed);
  swap(log_bound, other.log_bound);
  swap(file_layout, other.file_layout);
}

StoreResult<void> VectorStore::close() {
  // Has to come first, since discard() drops the data file and log that the flush writes to; the
  // result is held so that a failure does not skip the discard.
  StoreResult<void> flushed = flush();
  discard();
  return flushed;
}

StoreResult<VectorStore> VectorStoreOptions::build() const {
  // Tested before the cast below: 2^32 would narrow to 0, which stands for a store whose first
  // vector fixes the dimension.
  if (dimensions > U32_MAX) return Err(Error(ErrorKind::Dimension, "dimensions overflow u32"));
  VectorStore s;
  s.records = RecordStore(static_cast<std::uint32_t>(dimensions));
  s.pending_quantization = quantization;
  s.hnsw_m = m.value_or(DEFAULT_HNSW_M);
  s.hnsw_ef_construction = ef_construction.value_or(DEFAULT_EF_CONSTRUCTION);
  s.hnsw_ef_search = ef_search.value_or(DEFAULT_EF_SEARCH);
  s.distance_metric = metric.value_or(Metric::L2);
  if (multi_vector.has_value()) {
    if (quantization) return Err(Error(ErrorKind::InvalidArgument, "Multi-vector stores don't support quantization yet"));
    auto encoder = muvera::MuveraEncoder::create(multi_vector->token_dim, multi_vector->config);
    if (!encoder) return Err(std::move(encoder).error());
    // Replaces the table made from the caller's dimensions: the records of a multi-vector store
    // hold encodings, whose length the encoder fixes. The caller's metric is overridden on the
    // next line for the same reason.
    s.records = RecordStore(static_cast<std::uint32_t>(encoder->fde_dimension()));
    s.distance_metric = Metric::InnerProduct;
    s.multivec_storage.emplace(multi_vector->token_dim);
    // Moved out last, because the record table's dimension is read from the encoder above.
    s.muvera_encoder = std::move(encoder).value();
  }
  // Refuse now what every graph build of this store would refuse later.
  const auto params = params_for(s.hnsw_m, s.hnsw_ef_construction);
  if (auto why = params.validate()) return Err(hnsw::to_store_error(hnsw::HNSWError::invalid_params(*why)));
  if (quantization) {
    // The multi-vector branch has already refused quantization, so the metric tested here is the
    // caller's or the L2 default.
    auto l2 = hnsw::HNSWIndex::validate_l2_required(params, s.distance_metric, "SQ8 quantization");
    if (!l2) return Err(hnsw::to_store_error(l2.error()));
  }
  s.text_search_config = text_search_config;
  if (text_search_config) {
    auto text = text::TextIndex::open_in_memory_with_config(*text_search_config);
    if (!text) return Err(std::move(text).error());
    s.text_index.emplace(std::move(text).value());
  }
  return s;
}

// ---- settings ----

hnsw::SegmentConfig VectorStore::segment_config(std::uint64_t d) const {
  // hnsw_ef_search is not part of this, which is why set_ef_search() can change it without a
  // rebuild.
  return hnsw::SegmentConfig(d)
      .with_params(params_for(hnsw_m, hnsw_ef_construction))
      .with_distance(distance_metric)
      .with_quantization(pending_quantization)
      .with_capacity(segment_capacity.value_or(hnsw::DEFAULT_SEGMENT_CAPACITY));
}

bool VectorStore::needs_index_rebuild() const {
  // The comparison is strict: 100 live records without a graph need none, 101 do.
  return !segments.has_value() && records.len() > LAZY_BUILD_THRESHOLD;
}

StoreResult<void> VectorStore::ensure_index_ready() {
  if (needs_index_rebuild()) return rebuild_index();
  return {};
}

// ---- writes ----

void VectorStore::remove_from_metadata_index(std::uint32_t slot) {
  const auto& slots = records.slots();
  if (slot < slots.size() && slots[slot].has_value()) {
    if (slots[slot]->metadata.has_value()) metadata_index.remove(slot, *slots[slot]->metadata);
    return;
  }
  // The slot is past the table or holds no record, so no metadata tells which entries it has: the
  // index is asked to remove it by slot alone.
  metadata_index.remove(slot);
}

// Values are tested in order and the first bad one is named: {1, nan, inf} is refused for the nan
// at dimension 1. An empty vector passes here, as lengths are checked by the callers.
StoreResult<void> check_vector_values(std::string_view what, std::span<const float> vector, Metric metric) {
  for (std::size_t i = 0; i < vector.size(); ++i) {
    const float x = vector[i];
    if (!std::isfinite(x)) {
      // NaN is tested first: it compares false with 0 and would otherwise be reported as -inf.
      return Err(Error(ErrorKind::InvalidValue, std::string(what) + " has a non-finite value (" +
                                                    (std::isnan(x) ? "nan" : x > 0 ? "inf" : "-inf") +
                                                    ") at dimension " + std::to_string(i)));
    }
  }
  // Cosine divides by the norm as the kernels compute it: every distance to
  // a vector whose norm is 0 there (all zeros, or values so small that their
  // squares vanish) is NaN.
  if (metric == Metric::Cosine && !vector.empty() && distance::norm_squared(vector) == 0.0f) {
    return Err(Error(ErrorKind::InvalidValue, std::string(what) + " has zero norm across its " +
                                                  std::to_string(vector.size()) +
                                                  " dimensions: cosine distance needs a non-zero vector"));
  }
  return {};
}

StoreResult<void> check_metadata_values(const Json& metadata) {
  // Depth first with an explicit stack; each entry carries its path.
  std::vector<std::pair<const Json*, std::string>> stack{{&metadata, ""}};
  while (!stack.empty()) {
    // The entry is moved into locals before pop_back() destroys it.
    auto [value, path] = std::move(stack.back());
    stack.pop_back();
    // Integers, strings, booleans and null have no non-finite form, so only floating-point values
    // are tested.
    if (value->is_number_float() && !std::isfinite(value->get<double>())) {
      const std::string where = path.empty() ? std::string("Metadata") : "Metadata field '" + path + "'";
      return Err(Error(ErrorKind::InvalidValue, where + " is not a finite number (NaN and infinity have no JSON form)"));
    }
    if (value->is_object()) {
      for (auto it = value->begin(); it != value->end(); ++it) {
        // Paths grow on the way down: for {"a": {"b": [1, 2, NaN]}} the entries are "a", then
        // "a.b", then "a.b[2]". The entry pushed last is examined first, so of two bad elements in
        // one array the later is reported.
        stack.emplace_back(&it.value(), path.empty() ? it.key() : path + "." + it.key());
      }
    } else if (value->is_array()) {
      for (std::size_t i = 0; i < value->size(); ++i) {
        stack.emplace_back(&(*value)[i], path + "[" + std::to_string(i) + "]");
      }
    }
  }
  return {};
}

StoreResult<hnsw::SegmentManager> VectorStore::build_over_live() const {
  // Tombstoned slots are left out, so a build over this list also sheds the nodes of deleted and
  // replaced records.
  std::vector<std::uint32_t> slots;
  slots.reserve(records.len());
  records.for_each_live([&](std::uint32_t slot, const Record&) { slots.push_back(slot); });
  auto built = hnsw::SegmentManager::build_borrowing(segment_config(records.dimensions()), records.vectors(),
                                                     std::move(slots));
  if (!built) {
    // An interrupted build keeps its own error instead of the rebuild prefix, so callers can tell
    // a stop they asked for from a failure.
    if (built.error().kind() == hnsw::HNSWError::Kind::Interrupted) return Err(interrupted_error());
    return Err(graph_error("Segment rebuild failed", built.error()));
  }
  return std::move(built).value();
}

StoreResult<std::uint32_t> VectorStore::write_one(RecordChange change) {
  // A store without a dimension yet measures the record against its own length, so the first
  // vector written decides it.
  const std::uint64_t dims = records.dimensions() != 0 ? records.dimensions() : change.vector.size();
  KELVARA_TRY(check_put(change, dims));
  std::vector<RecordChange> changes;
  changes.push_back(std::move(change));
  auto slots = commit(std::move(changes), GraphUpdate::Insert);
  if (!slots) return Err(std::move(slots).error());
  // The write is durable in the log: a failed checkpoint is tried again at
  // the next write.
  (void)checkpoint_if_log_full();
  // The list held a single Put and commit gives one slot for each, so front() exists.
  return slots->front();
}

StoreResult<std::uint32_t> VectorStore::set(std::string id, Vector vector, Json metadata) {
  KELVARA_TRY(refuse_if_multi_vector());
  RecordChange change;
  change.id = std::move(id);
  change.vector = std::move(vector.data);
  change.metadata = std::move(metadata);
  return write_one(std::move(change));
}

StoreResult<std::vector<std::uint32_t>> VectorStore::set_batch(std::vector<StoreItem> items) {
  KELVARA_TRY(refuse_if_multi_vector());
  if (!text_index.has_value()) {
    // Tested before the items are taken apart: one item with text refuses the whole batch.
    for (const StoreItem& item : items)
      if (item.text.has_value()) return Err(Error(ErrorKind::InvalidArgument, std::string(MSG_TEXT_NOT_ENABLED)));
  }
  // A default RecordChange is a Put, so the kind is not set below.
  std::vector<RecordChange> batch(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    batch[i].id = std::move(items[i].id);
    batch[i].vector = std::move(items[i].vector.data);
    batch[i].metadata = std::move(items[i].metadata);
    batch[i].text = std::move(items[i].text);
  }
  return write_batch(std::move(batch));
}

StoreResult<std::vector<std::uint32_t>> VectorStore::set_rows(std::vector<std::string> ids,
                                                              std::span<const float> rows, std::size_t dims,
                                                              std::vector<Json> metadata) {
  KELVARA_TRY(refuse_if_multi_vector());
  // Division avoids the overflow that ids.size() * dims could have. Both halves are needed: 10
  // floats of dimension 4 for 2 ids pass the quotient (10 / 4 = 2) and are refused by the
  // remainder 2. With dims 0 only an empty `rows` is accepted, which also keeps the division from
  // running.
  if (dims == 0 ? !rows.empty() : rows.size() / dims != ids.size() || rows.size() % dims != 0)
    return Err(Error(ErrorKind::Dimension, "Rows of " + std::to_string(rows.size()) + " floats do not hold " +
                     std::to_string(ids.size()) + " vectors of dimension " + std::to_string(dims)));
  std::vector<RecordChange> batch(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    batch[i].id = std::move(ids[i]);
    batch[i].borrowed = rows.subspan(i * dims, dims);
    // Ids past the end of `metadata` are written without any.
    if (i < metadata.size()) batch[i].metadata = std::move(metadata[i]);
  }
  // The batch holds the ids and metadata now; their emptied arrays would
  // otherwise stay through the graph build, a large load's peak.
  std::vector<std::string>().swap(ids);
  std::vector<Json>().swap(metadata);
  return write_batch(std::move(batch));
}

StoreResult<std::vector<std::uint32_t>> VectorStore::write_batch(std::vector<RecordChange> batch) {
  if (batch.empty()) return std::vector<std::uint32_t>{};
  // Replacements (ids live now) first, then new records, each group in
  // batch order: the order slots are handed out and logged in.
  std::vector<std::size_t> order;
  order.reserve(batch.size());
  // Liveness is read from the table as it stands before the batch, so an id given twice falls into
  // the same group both times.
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (records.slot_of(batch[i].id).has_value()) order.push_back(i);
  }
  const std::size_t replacements = order.size();
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (!records.slot_of(batch[i].id).has_value()) order.push_back(i);
  }

  // Every item is checked before anything changes.
  KELVARA_TRY(check_batch(batch));
  // Into that order in place (a second array of changes would be a large
  // batch's biggest allocation): batch[k] becomes the old batch[order[k]],
  // one cycle of the permutation at a time.
  for (std::size_t i = 0; i < batch.size(); ++i) {
    // For new n1, n2 and replacements r1, r2 given as [n1, r1, n2, r2], order is [1, 3, 0, 2].
    // From i = 0, n1 is held, r1 moves to 0, r2 to 1 and n2 to 3, and n1 fills the gap at 2: [r1,
    // r2, n1, n2].
    if (order[i] == i) continue;
    RecordChange held = std::move(batch[i]);
    std::size_t j = i;
    while (order[j] != i) {
      const std::size_t from = order[j];
      batch[j] = std::move(batch[from]);
      // Marks the position as settled, so the outer loop passes over it and no cycle is walked
      // twice.
      order[j] = j;
      j = from;
    }
    batch[j] = std::move(held);
    order[j] = j;
  }
  // Worked out before the batch is moved into commit, which would leave its size unreliable.
  const bool adds = batch.size() > replacements;
  // A batch of replacements only leaves a store without a graph so.
  auto slots = commit(std::move(batch), adds ? GraphUpdate::Insert : GraphUpdate::InsertIfPresent);
  if (slots) (void)checkpoint_if_log_full();
  return slots;
}

StoreResult<void> VectorStore::check_batch(std::vector<RecordChange>& batch) const {
  if (batch.empty()) return {};
  const std::uint64_t dims = records.dimensions() != 0 ? records.dimensions() : batch.front().values().size();
  // All lengths are checked before any values, so a wrong length in the last item is reported
  // ahead of a NaN in the first. write_batch calls this before it reorders, so the item number is
  // the caller's.
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const std::size_t n = batch[i].values().size();
    if (n != dims) {
      return Err(Error(ErrorKind::Dimension, "Vector dimension mismatch: expected " + std::to_string(dims) +
                                                 ", got " + std::to_string(n) + " (item " + std::to_string(i) + ")"));
    }
  }
  // Takes the changes by reference because check_put also fills in the metadata text the log will
  // store.
  for (RecordChange& change : batch) KELVARA_TRY(check_put(change, dims));
  return {};
}

StoreResult<std::size_t> VectorStore::delete_batch(std::span<const std::string> ids) {
  std::vector<RecordChange> changes;
  // The views point into the caller's `ids`, which stay put for the call.
  std::unordered_set<std::string_view> seen;
  for (const std::string& id : ids) {
    // Unknown and repeated ids are skipped, not refused: [a, a, z] with only a live makes one
    // change and returns 1.
    if (!records.slot_of(id).has_value() || !seen.insert(id).second) continue;
    RecordChange change;
    change.kind = RecordChange::Kind::Delete;
    change.id = id;
    changes.push_back(std::move(change));
  }
  const std::size_t removed = changes.size();
  // Deleting leaves the graph alone: the nodes stay in it until a rebuild, and searches have to
  // drop dead slots.
  KELVARA_TRY(commit(std::move(changes), GraphUpdate::None));
  (void)checkpoint_if_log_full();
  return removed;
}

StoreResult<void> VectorStore::rebuild_index() {
  if (records.is_empty()) return {};
  auto built = build_over_live();
  if (!built) return Err(std::move(built).error());
  set_graph(std::move(built).value());
  return {};
}

void VectorStore::set_graph(std::optional<hnsw::SegmentManager> graph) {
  // The tests run in order: no graph is left as it is, one that already borrows (as
  // build_over_live makes) is kept, and only another kind is asked to borrow. When that fails the
  // graph is dropped.
  if (graph.has_value() && !graph->borrows_vectors() && !graph->borrow_vectors(records.vectors()).ok())
    graph.reset();
  segments = std::move(graph);
  // Also right when no graph is left: the next full build starts from the live records, not from
  // the waiting list.
  graph_holds_everything();
}

StoreResult<std::size_t> VectorStore::optimize() {
  if (!segments.has_value()) return std::size_t{0};
  // Flushed first so that the vectors of the mutable segment are among the frozen ones the merge
  // takes.
  auto flushed = segments->flush();
  if (!flushed) return Err(hnsw::to_store_error(flushed.error()));
  auto merged = segments->merge_all_frozen();
  if (!merged) return Err(hnsw::to_store_error(merged.error()));
  return merged->has_value() ? static_cast<std::size_t>((*merged)->vectors_merged) : std::size_t{0};
}

// ---- reads ----

std::optional<std::pair<std::vector<float>, Json>> VectorStore::get(std::string_view id) const {
  const Record* r = records.get(id);
  if (r == nullptr) return std::nullopt;
  // The vector is copied out of the table, so the result stays valid after later writes.
  return std::make_pair(std::vector<float>(r->vector.begin(), r->vector.end()),
                        r->metadata.value_or(Json::object()));
}

std::vector<std::string> VectorStore::ids() const {
  std::vector<std::string> out;
  out.reserve(records.len());
  records.for_each_live([&](std::uint32_t, const Record& r) { out.push_back(r.id); });
  return out;
}

std::vector<StoreItem> VectorStore::items() const {
  std::vector<StoreItem> out;
  out.reserve(records.len());
  const Interrupt* stop = Interrupt::current();
  records.for_each_live([&](std::uint32_t, const Record& r) {
    // This ends the callback, not the walk: the remaining records are still visited, but none is
    // copied.
    if (is_requested(stop)) return;
    // Missing metadata becomes null here, unlike the empty object that get() returns.
    out.push_back(StoreItem{r.id, Vector(std::vector<float>(r.vector.begin(), r.vector.end())), r.metadata.value_or(Json())});
  });
  return out;
}

}  // namespace kelvara::store
