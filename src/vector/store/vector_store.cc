#include "vector/store/vector_store.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "distance/distance.h"
#include "kelv/wal.h"
#include "vector/hnsw/index.h"
#include "vector/muvera/token_tail.h"

namespace kelvara::vector::store {

namespace {

constexpr std::uint64_t U32_MAX = std::numeric_limits<std::uint32_t>::max();

Error dimension_mismatch(std::uint64_t expected, std::uint64_t actual) {
  return Error("Vector dimension mismatch: store expects " + std::to_string(expected) + ", got " +
               std::to_string(actual));
}

Error graph_error(std::string_view prefix, const hnsw::HNSWError& e) {
  return Error::context(prefix, Error(e.message()));
}

// The log's failures reach callers with the file layer's own text.
Error log_error(const io::IoError& e) { return Error(e.message()); }

// The metadata as the log stores it (compact JSON), refused before anything
// changes when the log could not read the entry back.
StoreResult<std::string> log_text(std::string_view id, std::size_t vector_len, const Json& metadata) {
  std::string text = metadata.dump();
  auto fits = kelv::check_insert_limits(id, vector_len, text.size());
  if (!fits.ok()) return Err(log_error(fits.error()));
  return text;
}

std::span<const std::uint8_t> as_bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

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

StoreResult<VectorStore> VectorStoreOptions::build() const {
  if (dimensions > U32_MAX) return Err(Error("dimensions overflow u32"));
  VectorStore s;
  s.records = RecordStore(static_cast<std::uint32_t>(dimensions));
  s.pending_quantization = quantization;
  s.hnsw_m = m.value_or(DEFAULT_HNSW_M);
  s.hnsw_ef_construction = ef_construction.value_or(DEFAULT_EF_CONSTRUCTION);
  s.hnsw_ef_search = ef_search.value_or(DEFAULT_EF_SEARCH);
  s.distance_metric = metric.value_or(Metric::L2);
  if (multi_vector.has_value()) {
    if (quantization) return Err(Error("Multi-vector stores don't support quantization yet"));
    auto encoder = muvera::MuveraEncoder::create(multi_vector->token_dim, multi_vector->config);
    if (!encoder) return Err(std::move(encoder).error());
    s.records = RecordStore(static_cast<std::uint32_t>(encoder->fde_dimension()));
    s.distance_metric = Metric::InnerProduct;
    s.multivec_storage.emplace(multi_vector->token_dim);
    s.muvera_encoder = std::move(encoder).value();
  }
  // Refuse now what every graph build of this store would refuse later.
  const auto params = params_for(s.hnsw_m, s.hnsw_ef_construction);
  if (auto why = params.validate()) return Err(Error(hnsw::HNSWError::invalid_params(*why).message()));
  if (quantization) {
    auto l2 = hnsw::HNSWIndex::validate_l2_required(params, s.distance_metric, "SQ8 quantization");
    if (!l2) return Err(Error(l2.error().message()));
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
  return hnsw::SegmentConfig(d)
      .with_params(params_for(hnsw_m, hnsw_ef_construction))
      .with_distance(distance_metric)
      .with_quantization(pending_quantization)
      .with_capacity(segment_capacity.value_or(hnsw::DEFAULT_SEGMENT_CAPACITY));
}

bool VectorStore::needs_index_rebuild() const {
  return !segments.has_value() && records.len() > LAZY_BUILD_THRESHOLD;
}

StoreResult<void> VectorStore::ensure_index_ready() {
  if (needs_index_rebuild()) return rebuild_index();
  return {};
}

StoreResult<void> VectorStore::resolve_dimensions(std::uint64_t n) {
  const std::uint32_t d = records.dimensions();
  if (d != 0 && d != n) return Err(dimension_mismatch(d, n));
  if (n > U32_MAX) return Err(Error("dimensions overflow u32"));
  records.set_dimensions(static_cast<std::uint32_t>(n));
  return {};
}

// ---- validation ----

void VectorStore::remove_from_metadata_index(std::uint32_t slot) {
  const auto& slots = records.slots();
  if (slot < slots.size() && slots[slot].has_value()) {
    if (slots[slot]->metadata.has_value()) metadata_index.remove(slot, *slots[slot]->metadata);
    return;
  }
  metadata_index.remove(slot);
}

StoreResult<void> check_vector_values(std::string_view what, std::span<const float> vector, Metric metric) {
  for (std::size_t i = 0; i < vector.size(); ++i) {
    const float x = vector[i];
    if (!std::isfinite(x)) {
      return Err(Error(std::string(what) + " has a non-finite value (" + (std::isnan(x) ? "nan" : x > 0 ? "inf" : "-inf") +
                       ") at dimension " + std::to_string(i)));
    }
  }
  // Cosine divides by the norm as the kernels compute it: every distance to
  // a vector whose norm is 0 there (all zeros, or values so small that their
  // squares vanish) is NaN.
  if (metric == Metric::Cosine && !vector.empty() && distance::norm_squared(vector) == 0.0f) {
    return Err(Error(std::string(what) + " has zero norm across its " + std::to_string(vector.size()) +
                     " dimensions: cosine distance needs a non-zero vector"));
  }
  return {};
}

StoreResult<void> check_metadata_values(const Json& metadata) {
  // Depth first with an explicit stack; each entry carries its path.
  std::vector<std::pair<const Json*, std::string>> stack{{&metadata, ""}};
  while (!stack.empty()) {
    auto [value, path] = std::move(stack.back());
    stack.pop_back();
    if (value->is_number_float() && !std::isfinite(value->get<double>())) {
      return Err(Error((path.empty() ? std::string("Metadata") : "Metadata field '" + path + "'") +
                       " is not a finite number (NaN and infinity have no JSON form)"));
    }
    if (value->is_object()) {
      for (auto it = value->begin(); it != value->end(); ++it) {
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

StoreResult<void> VectorStore::validate_item(std::string_view id, std::span<const float> vector, const Json& metadata,
                                             std::uint64_t dims) const {
  if (vector.size() != dims) return Err(dimension_mismatch(dims, vector.size()));
  // A zero-length first vector would fix the store at dimension 0 for good.
  if (dims == 0) return Err(Error("Vector dimension must be greater than 0"));
  KELVARA_TRY(check_vector_values("Vector for '" + std::string(id) + "'", vector, distance_metric));
  // The log stores metadata as JSON text: what it cannot hold (a NaN comes
  // back as null, a string that is not UTF-8 does not serialise) is refused
  // here rather than after memory changed.
  KELVARA_TRY(check_metadata_values(metadata));
  try {
    (void)metadata.dump();
  } catch (const Json::exception& e) {
    return Err(Error(e.what()));
  }
  return {};
}

StoreResult<hnsw::SegmentManager> VectorStore::build_over_live() const {
  std::vector<std::vector<float>> vectors;
  std::vector<std::uint32_t> slots;
  vectors.reserve(records.len());
  slots.reserve(records.len());
  records.for_each_live([&](std::uint32_t slot, const Record& r) {
    vectors.push_back(r.vector);
    slots.push_back(slot);
  });
  auto built = hnsw::SegmentManager::build_parallel_with_slots(segment_config(records.dimensions()),
                                                               std::move(vectors), std::move(slots));
  if (!built) return Err(graph_error("Segment rebuild failed", built.error()));
  return std::move(built).value();
}

// ---- writes ----

StoreResult<std::uint32_t> VectorStore::set(std::string id, Vector vector, Json metadata) {
  KELVARA_TRY(refuse_if_multi_vector());
  return set_record(std::move(id), std::move(vector), std::move(metadata), nullptr);
}

StoreResult<std::uint32_t> VectorStore::set_record(std::string id, Vector vector, Json metadata,
                                                   const muvera::TokenMatrix* tokens) {
  const std::uint64_t n = vector.dim();
  // 1. Validate everything before anything changes.
  if (records.dimensions() != 0 && records.dimensions() != n) return Err(dimension_mismatch(records.dimensions(), n));
  if (n > U32_MAX) return Err(Error("dimensions overflow u32"));
  KELVARA_TRY(validate_item(id, vector.view(), metadata, n));
  if (!records.has_room_for(1)) return Err(Error("Record table is full: no slot left for a new record"));
  std::string logged_metadata;
  if (storage.has_value()) {
    auto text = log_text(id, vector.dim(), metadata);
    if (!text) return Err(std::move(text).error());
    logged_metadata = std::move(text).value();
  }
  std::vector<std::uint8_t> token_tail;
  if (tokens != nullptr && storage.has_value()) {
    muvera::append_token_tail(token_tail, *tokens);
    // The whole entry must fit the log's limit, checked before anything changes.
    const std::uint64_t entry = 4 + std::uint64_t{id.size()} + 9 + 4 * n + logged_metadata.size() + token_tail.size();
    if (entry > kelv::MAX_WAL_DATA_LEN) {
      return Err(Error("Log entry of " + std::to_string(entry) + " bytes exceeds maximum " +
                       std::to_string(kelv::MAX_WAL_DATA_LEN)));
    }
  }
  KELVARA_TRY(pad_token_storage());

  const std::optional<std::uint32_t> previous = records.slot_of(id);
  const std::uint32_t previous_dims = records.dimensions();
  const auto new_slot = static_cast<std::uint32_t>(records.slots().size());

  // 2. A store without a graph gets one first, nothing changed yet: an empty
  //    manager when this is the only live record, else one built over every
  //    live record (the replaced one left out) plus this vector.
  std::optional<hnsw::SegmentManager> fresh;
  bool fresh_holds_vector = false;
  if (!segments.has_value()) {
    const std::uint32_t others = records.len() - (previous.has_value() ? 1 : 0);
    if (others == 0) {
      auto created = hnsw::SegmentManager::create(segment_config(n));
      if (!created) return Err(graph_error("Failed to create segment manager", created.error()));
      fresh = std::move(created).value();
    } else {
      std::vector<std::vector<float>> vectors;
      std::vector<std::uint32_t> slots;
      vectors.reserve(others + 1);
      slots.reserve(others + 1);
      records.for_each_live([&](std::uint32_t slot, const Record& r) {
        if (previous.has_value() && slot == *previous) return;
        vectors.push_back(r.vector);
        slots.push_back(slot);
      });
      vectors.push_back(vector.data);
      slots.push_back(new_slot);
      auto built =
          hnsw::SegmentManager::build_parallel_with_slots(segment_config(n), std::move(vectors), std::move(slots));
      if (!built) return Err(graph_error("Segment parallel build failed", built.error()));
      fresh = std::move(built).value();
      fresh_holds_vector = true;
    }
  }

  // 3. Record table.
  auto slot = records.upsert(std::move(id), std::move(vector.data), std::move(metadata));
  if (!slot) return Err(std::move(slot).error());
  const Record& stored = *records.slots()[*slot];

  // 4. Graph. A failure puts the table back as it was.
  if (!fresh_holds_vector) {
    hnsw::SegmentManager& graph = fresh.has_value() ? *fresh : *segments;
    auto inserted = graph.insert_with_slot(stored.vector, *slot);
    if (!inserted) {
      records.undo_upsert(previous, previous_dims);
      return Err(graph_error("Segment insert failed", inserted.error()));
    }
  }
  if (fresh.has_value()) segments = std::move(fresh);

  // 5. Metadata index.
  if (previous.has_value()) remove_from_metadata_index(*previous);
  metadata_index.index_json(*slot, *stored.metadata);

  // 6. Log: a persistent store appends the InsertNode entry and syncs it
  //    before the write is acknowledged.
  if (storage.has_value()) {
    auto appended = tokens == nullptr
                        ? storage->wal_append_insert(stored.id, stored.vector, as_bytes(logged_metadata))
                        : storage->wal_append_insert(stored.id, stored.vector, as_bytes(logged_metadata),
                                                     kelv::WAL_MARKER_TOKENS, token_tail);
    if (!appended.ok()) return Err(log_error(appended.error()));
    auto synced = storage->wal_sync();
    if (!synced.ok()) return Err(log_error(synced.error()));
  }
  return *slot;
}

StoreResult<std::vector<std::uint32_t>> VectorStore::set_batch(std::vector<StoreItem> items) {
  std::vector<std::uint32_t> result;
  KELVARA_TRY(refuse_if_multi_vector());
  if (items.empty()) return result;

  // 1. Validate every item before anything changes.
  std::uint64_t dims = records.dimensions();
  if (dims == 0) {
    dims = items.front().vector.dim();
    if (dims > U32_MAX) return Err(Error("dimensions overflow u32"));
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].vector.dim() != dims) {
      return Err(Error("Vector " + std::to_string(i) + " dimension mismatch: expected " + std::to_string(dims) +
                       ", got " + std::to_string(items[i].vector.dim())));
    }
    KELVARA_TRY(validate_item(items[i].id, items[i].vector.view(), items[i].metadata, dims));
  }
  if (!records.has_room_for(items.size())) {
    return Err(Error("Record table is full: no room for " + std::to_string(items.size()) + " new records"));
  }
  std::vector<std::string> logged_metadata;
  if (storage.has_value()) {
    logged_metadata.reserve(items.size());
    for (const StoreItem& item : items) {
      auto text = log_text(item.id, item.vector.dim(), item.metadata);
      if (!text) return Err(std::move(text).error());
      logged_metadata.push_back(std::move(text).value());
    }
  }

  // 2. Replacements (ids live now) first, then new records, each group in
  //    batch order: this is the order slots are handed out and logged in.
  std::vector<std::size_t> order;
  order.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (records.slot_of(items[i].id).has_value()) order.push_back(i);
  }
  const std::size_t replacements = order.size();
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!records.slot_of(items[i].id).has_value()) order.push_back(i);
  }
  const auto base = static_cast<std::uint32_t>(records.slots().size());

  // 3. A store without a graph gets one parallel build over the live set the
  //    batch will leave (its slots are known in advance), before anything
  //    changes. A batch of replacements only leaves a graph-less store so.
  std::optional<hnsw::SegmentManager> fresh;
  if (!segments.has_value() && order.size() > replacements) {
    std::unordered_map<std::string_view, std::uint32_t> batch_slot;  // id -> position in `order`
    batch_slot.reserve(order.size());
    for (std::size_t k = 0; k < order.size(); ++k) batch_slot[items[order[k]].id] = static_cast<std::uint32_t>(k);
    std::vector<std::vector<float>> vectors;
    std::vector<std::uint32_t> slots;
    vectors.reserve(records.len() + batch_slot.size());
    slots.reserve(records.len() + batch_slot.size());
    records.for_each_live([&](std::uint32_t slot, const Record& r) {
      if (batch_slot.contains(r.id)) return;
      vectors.push_back(r.vector);
      slots.push_back(slot);
    });
    for (std::size_t k = 0; k < order.size(); ++k) {
      const StoreItem& item = items[order[k]];
      if (batch_slot[item.id] != k) continue;  // superseded later in the batch
      vectors.push_back(item.vector.data);
      slots.push_back(base + static_cast<std::uint32_t>(k));
    }
    auto built =
        hnsw::SegmentManager::build_parallel_with_slots(segment_config(dims), std::move(vectors), std::move(slots));
    if (!built) return Err(graph_error("Segment parallel build failed", built.error()));
    fresh = std::move(built).value();
  }

  // 4. Log: every record's InsertNode entry, in slot order, as one group
  //    that replays all or none; one sync at the end. A failed append
  //    changes nothing in memory and drops the group.
  if (storage.has_value()) {
    kelv::Wal& wal = storage->wal();
    wal.begin_group();
    for (std::size_t k = 0; k < order.size(); ++k) {
      const StoreItem& item = items[order[k]];
      auto appended = storage->wal_append_insert(item.id, item.vector.view(), as_bytes(logged_metadata[order[k]]));
      if (!appended.ok()) {
        (void)wal.abandon_group();
        return Err(log_error(appended.error()));
      }
    }
  }

  // 5. Apply: table and metadata index per record; an existing graph then
  //    takes all the batch's vectors in one call, in slot order (a large run
  //    is built in parallel). A failure puts table, index and log back.
  struct Applied {
    std::optional<std::uint32_t> previous;
    std::uint32_t dimensions_before;
  };
  std::vector<Applied> applied;
  applied.reserve(order.size());
  auto undo = [&] {
    for (auto a = applied.rbegin(); a != applied.rend(); ++a) {
      remove_from_metadata_index(static_cast<std::uint32_t>(records.slots().size() - 1));
      records.undo_upsert(a->previous, a->dimensions_before);
      if (a->previous.has_value()) {
        const auto& back = records.slots()[*a->previous];
        if (back.has_value() && back->metadata.has_value()) metadata_index.index_json(*a->previous, *back->metadata);
      }
    }
    if (storage.has_value()) (void)storage->wal().abandon_group();
  };
  std::vector<float> graph_rows;
  std::vector<std::uint32_t> graph_slots;
  if (segments.has_value()) {
    graph_rows.reserve(items.size() * dims);
    graph_slots.reserve(items.size());
  }
  result.reserve(items.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    StoreItem& item = items[order[k]];
    const std::optional<std::uint32_t> previous = records.slot_of(item.id);
    const std::uint32_t dimensions_before = records.dimensions();
    auto slot = records.upsert(std::move(item.id), std::move(item.vector.data), std::move(item.metadata));
    if (!slot) {
      undo();
      return Err(std::move(slot).error());
    }
    applied.push_back({previous, dimensions_before});
    const Record& stored = *records.slots()[*slot];
    if (segments.has_value()) {
      graph_rows.insert(graph_rows.end(), stored.vector.begin(), stored.vector.end());
      graph_slots.push_back(*slot);
    }
    if (previous.has_value()) remove_from_metadata_index(*previous);
    metadata_index.index_json(*slot, *stored.metadata);
    result.push_back(*slot);
  }
  if (segments.has_value()) {
    auto inserted = segments->insert_batch_with_slots(graph_rows, graph_slots);
    if (!inserted) {
      undo();
      // The graph may hold some of the batch's nodes, under slots the table
      // will hand out again: it is rebuilt from the live records, or dropped
      // (searches then scan exactly and the next search builds it).
      auto rebuilt = build_over_live();
      if (rebuilt.ok()) {
        segments = std::move(rebuilt).value();
      } else {
        segments.reset();
      }
      return Err(graph_error("Segment insert failed", inserted.error()));
    }
  }
  if (fresh.has_value()) segments = std::move(fresh);
  if (storage.has_value()) {
    auto synced = storage->wal_sync();
    if (!synced.ok()) return Err(log_error(synced.error()));
  }
  return result;
}

StoreResult<std::size_t> VectorStore::delete_batch(std::span<const std::string> ids) {
  // A persistent store logs the deletions and syncs once before any
  // tombstone: a failed log write changes nothing.
  if (storage.has_value()) {
    std::unordered_set<std::string_view> logged;
    storage->wal().begin_group();
    for (const std::string& id : ids) {
      if (!records.slot_of(id).has_value() || !logged.insert(id).second) continue;
      auto entry = kelv::WalEntry::delete_node(id);
      if (!entry.ok()) return Err(log_error(entry.error()));
      auto appended = storage->wal().append(std::move(entry).value());
      if (!appended.ok()) return Err(log_error(appended.error()));
    }
    if (!logged.empty()) {
      auto synced = storage->wal_sync();
      if (!synced.ok()) return Err(log_error(synced.error()));
    }
  }
  std::vector<std::string_view> removed;
  for (const std::string& id : ids) {
    if (auto slot = records.delete_(id)) {
      remove_from_metadata_index(*slot);
      removed.push_back(id);
    }
  }
  if (text_index.has_value()) {
    for (std::string_view id : removed) text_index->delete_document(id);
  }
  return removed.size();
}

StoreResult<void> VectorStore::rebuild_index() {
  if (records.is_empty()) return {};
  auto built = build_over_live();
  if (!built) return Err(std::move(built).error());
  segments = std::move(built).value();
  return {};
}

StoreResult<std::size_t> VectorStore::optimize() {
  if (!segments.has_value()) return std::size_t{0};
  auto flushed = segments->flush();
  if (!flushed) return Err(Error(flushed.error().message()));
  auto merged = segments->merge_all_frozen();
  if (!merged) return Err(Error(merged.error().message()));
  return merged->has_value() ? static_cast<std::size_t>((*merged)->vectors_merged) : std::size_t{0};
}

// ---- reads ----

std::optional<std::pair<std::vector<float>, Json>> VectorStore::get(std::string_view id) const {
  const Record* r = records.get(id);
  if (r == nullptr) return std::nullopt;
  return std::make_pair(r->vector, r->metadata.value_or(Json::object()));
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
  records.for_each_live([&](std::uint32_t, const Record& r) {
    out.push_back(StoreItem{r.id, Vector(r.vector), r.metadata.value_or(Json())});
  });
  return out;
}

}  // namespace kelvara::vector::store
