// Compaction, merging another store in, and in-place metadata updates.
//
// Compaction and merging build their new graph (and compaction its new
// metadata index) aside, from the slots the records will have, before the
// record table changes: a failed build leaves the store exactly as it was.
// Merging and metadata updates reach the log before they are acknowledged.
#include <string>
#include <vector>

#include "kelv/wal.h"
#include "vector/muvera/token_tail.h"
#include "vector/store/vector_store.h"

namespace kelvara::vector::store {

namespace {

Error rebuild_failed(const hnsw::HNSWError& e) { return Error::context("Segment rebuild failed", Error(e.message())); }

Error log_error(const io::IoError& e) { return Error(e.message()); }

// The metadata as the log stores it: compact JSON, or no bytes for a record
// without metadata. Refused when the log could not read the entry back.
StoreResult<std::string> log_text(std::string_view id, std::size_t vector_len, const std::optional<Json>& metadata) {
  std::string text;
  try {
    if (metadata.has_value()) text = metadata->dump();
  } catch (const Json::exception& e) {
    return Err(Error(e.what()));
  }
  auto fits = kelv::check_insert_limits(id, vector_len, text.size());
  if (!fits.ok()) return Err(log_error(fits.error()));
  return text;
}

std::span<const std::uint8_t> as_bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

StoreResult<hnsw::SegmentManager> VectorStore::build_graph(std::span<const float> data,
                                                           std::vector<std::uint32_t> slots) const {
  auto built = hnsw::SegmentManager::build_parallel_with_slots_flat(segment_config(records.dimensions()), data,
                                                                     std::move(slots));
  if (!built) return Err(rebuild_failed(built.error()));
  return std::move(built).value();
}

void VectorStore::compact_token_storage(const SlotRemap& remap) {
  // Token sets are keyed by slot: rewritten densely in new-slot order, so
  // the tokens of replaced and deleted documents go with their slots.
  if (multivec_storage.has_value()) multivec_storage->compact(remap);
}

StoreResult<std::size_t> VectorStore::compact() {
  const std::uint64_t tombstones = records.deleted().cardinality();
  if (tombstones == 0) return std::size_t{0};

  // 1. Aside: each kept record's new slot is its rank among the live records
  //    in slot order, which is how the record table renumbers them.
  const std::size_t dims = records.dimensions();
  std::vector<float> data;
  data.reserve(static_cast<std::size_t>(records.len()) * dims);
  std::vector<std::uint32_t> new_slots;
  new_slots.reserve(records.len());
  metadata::MetadataIndex index;
  records.for_each_live([&](std::uint32_t, const Record& r) {
    const auto slot = static_cast<std::uint32_t>(new_slots.size());
    if (r.metadata.has_value()) index.index_json(slot, *r.metadata);
    data.insert(data.end(), r.vector.begin(), r.vector.end());
    new_slots.push_back(slot);
  });
  // With nothing left the graph goes: its nodes would alias the new slots.
  std::optional<hnsw::SegmentManager> graph;
  if (!new_slots.empty()) {
    auto built = build_graph(data, std::move(new_slots));
    if (!built) return Err(std::move(built).error());
    graph = std::move(built).value();
  }
  data = {};

  // 2. Swap: nothing below fails before the flush.
  const SlotRemap remap = records.compact();
  compact_token_storage(remap);
  segments = std::move(graph);
  metadata_index = std::move(index);

  // 3. A persistent store writes the renumbered records as a checkpoint.
  if (storage.has_value()) KELVARA_TRY(flush());
  return static_cast<std::size_t>(tombstones);
}

StoreResult<std::size_t> VectorStore::merge_from(const VectorStore& other) {
  if (&other == this) return Err(Error("Cannot merge a database into itself"));
  KELVARA_TRY(refuse_if_multi_vector());
  if (records.dimensions() != other.records.dimensions()) {
    return Err(Error("Dimension mismatch: self=" + std::to_string(records.dimensions()) +
                     ", other=" + std::to_string(other.records.dimensions())));
  }
  if (other.is_empty()) return std::size_t{0};

  // 1. What to copy: the source's live records whose id is not live here
  //    (this store's record wins), in the source's slot order.
  std::vector<const Record*> copied;
  other.records.for_each_live([&](std::uint32_t, const Record& r) {
    if (!records.slot_of(r.id).has_value()) copied.push_back(&r);
  });
  if (copied.empty()) {
    KELVARA_TRY(rebuild_index());
    return std::size_t{0};
  }

  // 2. Check everything before anything changes.
  if (!records.has_room_for(copied.size())) {
    return Err(Error("Record table is full: no room for " + std::to_string(copied.size()) + " new records"));
  }
  std::vector<std::string> logged_metadata;
  if (storage.has_value()) {
    logged_metadata.reserve(copied.size());
    for (const Record* r : copied) {
      auto text = log_text(r->id, r->vector.size(), r->metadata);
      if (!text) return Err(std::move(text).error());
      logged_metadata.push_back(std::move(text).value());
    }
  }

  // 3. The graph over every live record here plus the copies, under the
  //    slots they will get (appended in order after the current ones).
  const std::size_t dims = records.dimensions();
  const std::size_t total = static_cast<std::size_t>(records.len()) + copied.size();
  std::vector<float> data;
  data.reserve(total * dims);
  std::vector<std::uint32_t> slots;
  slots.reserve(total);
  records.for_each_live([&](std::uint32_t slot, const Record& r) {
    data.insert(data.end(), r.vector.begin(), r.vector.end());
    slots.push_back(slot);
  });
  const auto base = static_cast<std::uint32_t>(records.slots().size());
  for (std::size_t k = 0; k < copied.size(); ++k) {
    data.insert(data.end(), copied[k]->vector.begin(), copied[k]->vector.end());
    slots.push_back(base + static_cast<std::uint32_t>(k));
  }
  auto built = build_graph(data, std::move(slots));
  if (!built) return Err(std::move(built).error());
  data = {};

  // 4. Apply, logging each copy (replayed all or none); one sync
  //    acknowledges the merge.
  if (storage.has_value()) storage->wal().begin_group();
  for (std::size_t k = 0; k < copied.size(); ++k) {
    const Record& r = *copied[k];
    auto slot = records.upsert(r.id, r.vector, r.metadata);
    if (!slot) return Err(std::move(slot).error());
    if (r.metadata.has_value()) metadata_index.index_json(*slot, *r.metadata);
    if (storage.has_value()) {
      auto appended = storage->wal_append_insert(r.id, r.vector, as_bytes(logged_metadata[k]));
      if (!appended.ok()) return Err(log_error(appended.error()));
    }
  }
  segments = std::move(built).value();
  if (storage.has_value()) {
    auto synced = storage->wal_sync();
    if (!synced.ok()) return Err(log_error(synced.error()));
  }
  return copied.size();
}

StoreResult<void> VectorStore::update_metadata(std::string_view id, Json metadata) {
  const std::optional<std::uint32_t> slot = records.slot_of(id);
  if (!slot.has_value()) return Err(Error("Vector with ID '" + std::string(id) + "' not found"));
  const Record* record = records.get_by_slot(*slot);
  if (record == nullptr) return Err(Error("Vector with ID '" + std::string(id) + "' has been deleted"));
  KELVARA_TRY(check_metadata_values(metadata));
  auto text = log_text(id, record->vector.size(), metadata);
  if (!text) return Err(std::move(text).error());

  // In place: the slot, vector and graph node stay.
  remove_from_metadata_index(*slot);
  metadata_index.index_json(*slot, metadata);
  KELVARA_TRY(records.update_metadata(*slot, std::move(metadata)));

  // The log has no metadata-only entry: an insert of the current vector with
  // the new metadata replays to the same record.
  if (storage.has_value()) {
    // A multi-vector record's entry carries its tokens too: replay moves
    // the record to a new slot, and its tokens must follow it there.
    std::vector<std::uint8_t> tail;
    if (multivec_storage.has_value()) muvera::append_token_tail(tail, multivec_storage->get_tokens(*slot));
    auto appended = multivec_storage.has_value()
                        ? storage->wal_append_insert(record->id, record->vector, as_bytes(*text),
                                                     kelv::WAL_MARKER_TOKENS, tail)
                        : storage->wal_append_insert(record->id, record->vector, as_bytes(*text));
    if (!appended.ok()) return Err(log_error(appended.error()));
    auto synced = storage->wal_sync();
    if (!synced.ok()) return Err(log_error(synced.error()));
  }
  return {};
}

StoreResult<void> VectorStore::update(std::string_view id, std::optional<Vector> vector, std::optional<Json> metadata) {
  const Record* record = records.get(id);
  if (record == nullptr) return Err(Error("Vector with ID '" + std::string(id) + "' not found"));
  if (vector.has_value()) {
    Json kept = metadata.has_value() ? std::move(*metadata) : record->metadata.value_or(Json::object());
    auto written = set(std::string(id), std::move(*vector), std::move(kept));
    if (!written) return Err(std::move(written).error());
    return {};
  }
  if (metadata.has_value()) return update_metadata(id, std::move(*metadata));
  return {};
}

}  // namespace kelvara::vector::store
