// Compaction, merging another store in, and in-place metadata updates.
//
// Compaction makes its new record table, graph, metadata index and token
// storage aside, reading the live ones only (searches go on), and swaps them
// in under one short exclusive section: a failed build, or one the caller's
// Interrupt stopped, leaves the store exactly as it was. The
// graph is repaired (the deleted nodes' neighbours reconnected, see
// vector/hnsw/repair.h), not rebuilt; only an SQ8 graph, a store without a
// graph, or one whose largest segment loses more than half its nodes is built
// anew. Merging and metadata updates are writes like any other (commit.cc):
// logged and synced before they apply.
#include <string>
#include <utility>
#include <vector>

#include "types/interrupt.h"
#include "store/vector_store.h"
#include "vector/hnsw/repair.h"

namespace kelvara::store {

namespace {

Error rebuild_failed(const hnsw::HNSWError& e) {
  if (e.kind() == hnsw::HNSWError::Kind::Interrupted) return interrupted_error();
  return Error::context("Segment rebuild failed", hnsw::to_store_error(e));
}

}  // namespace

StoreResult<hnsw::SegmentManager> VectorStore::build_graph(std::span<const float> data,
                                                           std::vector<std::uint32_t> slots) const {
  auto built = hnsw::SegmentManager::build_parallel_with_slots_flat(segment_config(records.dimensions()), data,
                                                                     std::move(slots));
  if (!built) return Err(rebuild_failed(built.error()));
  return std::move(built).value();
}

StoreResult<std::size_t> VectorStore::compact() {
  const std::uint64_t tombstones = records.deleted().cardinality();
  if (tombstones == 0) return std::size_t{0};

  // 1. Aside, only reading the store (under maintenance access searches go
  //    on meanwhile): the renumbered record table, in which each kept
  //    record's new slot is its rank among the live records in slot order,
  //    and the metadata index, graph and token storage for its slots.
  const Interrupt* stop = Interrupt::current();
  RecordStore::Compacted compacted = records.compacted();
  if (is_requested(stop)) return Err(interrupted_error());
  RecordStore& table = compacted.table;
  const std::uint32_t live = table.live_count();
  metadata::MetadataIndex index;
  table.for_each_live([&](std::uint32_t slot, const Record& r) {
    if (is_requested(stop)) return;
    if (r.metadata.has_value()) index.index_json(slot, *r.metadata);
  });
  if (is_requested(stop)) return Err(interrupted_error());
  // With nothing left the graph goes: its nodes would alias the new slots.
  std::optional<hnsw::SegmentManager> graph;
  if (live != 0 && segments.has_value()) {
    std::vector<std::uint32_t> new_slot(records.slots().size(), hnsw::REMOVED_NODE);
    for (const auto& [from, to] : compacted.remap) new_slot[from] = to;
    auto repaired = segments->repaired(new_slot, records.vectors());
    if (!repaired) return Err(rebuild_failed(repaired.error()));
    graph = std::move(repaired).value();
  }
  if (live != 0 && !graph.has_value()) {
    std::vector<float> data;
    data.reserve(static_cast<std::size_t>(live) * table.dimensions());
    std::vector<std::uint32_t> slots;
    slots.reserve(live);
    table.for_each_live([&](std::uint32_t slot, const Record& r) {
      data.insert(data.end(), r.vector.begin(), r.vector.end());
      slots.push_back(slot);
    });
    auto built = build_graph(data, std::move(slots));
    if (!built) return Err(std::move(built).error());
    graph = std::move(built).value();
  }
  // A repaired graph still reads the rows of the old slots: it is pointed
  // at the new table's (whose rows stay where they are when the table moves
  // into place). One that cannot be is dropped, as set_graph drops it.
  if (graph.has_value() && !graph->borrow_vectors(table.vectors()).ok()) graph.reset();
  std::optional<muvera::MultiVecStorage> tokens;
  if (multivec_storage.has_value()) {
    // Token sets are keyed by slot: rewritten densely in new-slot order, so
    // the tokens of replaced and deleted documents go with their slots.
    tokens = *multivec_storage;
    tokens->compact(compacted.remap);
  }
  if (is_requested(stop)) return Err(interrupted_error());

  // 2. Swap, in one short exclusive section; what it replaces is freed
  //    after it (the graph before the rows it borrowed).
  std::optional<RecordStore> old_records;
  std::optional<hnsw::SegmentManager> old_graph;
  std::optional<metadata::MetadataIndex> old_index;
  std::optional<muvera::MultiVecStorage> old_tokens;
  (void)publish([&]() -> StoreResult<void> {
    old_records.emplace(std::exchange(records, std::move(table)));
    old_graph = std::exchange(segments, std::move(graph));
    old_index.emplace(std::exchange(metadata_index, std::move(index)));
    if (tokens.has_value()) old_tokens = std::exchange(multivec_storage, std::move(tokens));
    graph_holds_everything();
    return {};
  });
  old_graph.reset();
  old_records.reset();

  // 3. A persistent store writes the renumbered records as a checkpoint.
  if (disk.has_value()) KELVARA_TRY(flush());
  return static_cast<std::size_t>(tombstones);
}

StoreResult<std::size_t> VectorStore::merge_from(const VectorStore& other) {
  if (&other == this) return Err(Error(ErrorKind::InvalidArgument, "Cannot merge a database into itself"));
  KELVARA_TRY(refuse_if_multi_vector());
  if (records.dimensions() != other.records.dimensions()) {
    return Err(Error(ErrorKind::Dimension, "Dimension mismatch: self=" + std::to_string(records.dimensions()) +
                     ", other=" + std::to_string(other.records.dimensions())));
  }
  if (other.is_empty()) return std::size_t{0};

  // The source's live records whose id is not live here (this store's
  // record wins), in the source's slot order, checked before anything
  // changes.
  std::vector<RecordChange> changes;
  for (const auto& [slot, r] : other.records.iter_live()) {
    if (records.slot_of(r->id).has_value()) continue;
    RecordChange change;
    change.id = r->id;
    change.vector.assign(r->vector.begin(), r->vector.end());
    change.metadata = r->metadata;
    KELVARA_TRY(check_put(change, records.dimensions()));
    changes.push_back(std::move(change));
  }
  if (changes.empty()) {
    KELVARA_TRY(rebuild_index());
    return std::size_t{0};
  }
  const std::size_t copied = changes.size();
  KELVARA_TRY(commit(std::move(changes), GraphUpdate::Rebuild));
  (void)checkpoint_if_log_full();
  return copied;
}

StoreResult<void> VectorStore::update_metadata(std::string_view id, Json metadata) {
  const std::optional<std::uint32_t> slot = records.slot_of(id);
  if (!slot.has_value()) return Err(Error(ErrorKind::NotFound, "Vector with ID '" + std::string(id) + "' not found"));
  const Record* record = records.get_by_slot(*slot);
  if (record == nullptr) return Err(Error(ErrorKind::NotFound, "Vector with ID '" + std::string(id) + "' has been deleted"));

  // In place: the slot, vector and graph node stay. The log has no
  // metadata-only entry: an insert of the current vector with the new
  // metadata replays to the same record, and a multi-vector record's entry
  // carries its tokens too (replay moves the record to a new slot, and its
  // tokens must follow it there).
  RecordChange change;
  change.in_place = true;
  change.id = std::string(id);
  change.vector.assign(record->vector.begin(), record->vector.end());
  change.metadata = std::move(metadata);
  if (multivec_storage.has_value()) {
    const muvera::TokenMatrix tokens = multivec_storage->get_tokens(*slot);
    if (!tokens.empty()) {
      change.tokens.emplace(muvera::PooledTokens{std::vector<float>(tokens.floats.begin(), tokens.floats.end()),
                                                 tokens.dim, tokens.count});
    }
  }
  KELVARA_TRY(check_loggable(change));
  std::vector<RecordChange> changes;
  changes.push_back(std::move(change));
  KELVARA_TRY(commit(std::move(changes), GraphUpdate::None));
  (void)checkpoint_if_log_full();
  return {};
}

StoreResult<void> VectorStore::update(std::string_view id, std::optional<Vector> vector, std::optional<Json> metadata) {
  const Record* record = records.get(id);
  if (record == nullptr) return Err(Error(ErrorKind::NotFound, "Vector with ID '" + std::string(id) + "' not found"));
  if (vector.has_value()) {
    Json kept = metadata.has_value() ? std::move(*metadata) : record->metadata.value_or(Json::object());
    auto written = set(std::string(id), std::move(*vector), std::move(kept));
    if (!written) return Err(std::move(written).error());
    return {};
  }
  if (metadata.has_value()) return update_metadata(id, std::move(*metadata));
  return {};
}

}  // namespace kelvara::store
