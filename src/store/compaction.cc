// Compaction, merging another store in, and in-place metadata updates.
//
// Compaction makes its new graph and metadata index aside, for the slots the
// records will have, before the record table changes: a failed build, or one
// the caller's Interrupt stopped, leaves the store exactly as it was. The
// graph is repaired (the deleted nodes' neighbours reconnected, see
// vector/hnsw/repair.h), not rebuilt; only an SQ8 graph, a store without a
// graph, or one whose largest segment loses more than half its nodes is built
// anew. Merging and metadata updates are writes like any other (commit.cc):
// logged and synced before they apply.
#include <string>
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
  std::vector<std::uint32_t> new_slot(records.slots().size(), hnsw::REMOVED_NODE);
  std::uint32_t live = 0;
  metadata::MetadataIndex index;
  const Interrupt* stop = Interrupt::current();
  records.for_each_live([&](std::uint32_t slot, const Record& r) {
    if (is_requested(stop)) return;
    if (r.metadata.has_value()) index.index_json(live, *r.metadata);
    new_slot[slot] = live++;
  });
  if (is_requested(stop)) return Err(interrupted_error());
  // With nothing left the graph goes: its nodes would alias the new slots.
  std::optional<hnsw::SegmentManager> graph;
  if (live != 0 && segments.has_value()) {
    auto repaired = segments->repaired(new_slot, records.vectors());
    if (!repaired) return Err(rebuild_failed(repaired.error()));
    graph = std::move(repaired).value();
  }
  if (live != 0 && !graph.has_value()) {
    std::vector<float> data;
    data.reserve(static_cast<std::size_t>(live) * dims);
    std::vector<std::uint32_t> slots;
    slots.reserve(live);
    records.for_each_live([&](std::uint32_t, const Record& r) {
      data.insert(data.end(), r.vector.begin(), r.vector.end());
      slots.push_back(static_cast<std::uint32_t>(slots.size()));
    });
    auto built = build_graph(data, std::move(slots));
    if (!built) return Err(std::move(built).error());
    graph = std::move(built).value();
  }
  new_slot = {};
  if (is_requested(stop)) return Err(interrupted_error());

  // 2. Swap: nothing below fails before the flush.
  const SlotRemap remap = records.compact();
  compact_token_storage(remap);
  // A repaired graph still reads the rows of the old slots: set_graph points
  // it at the renumbered ones.
  set_graph(std::move(graph));
  metadata_index = std::move(index);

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
