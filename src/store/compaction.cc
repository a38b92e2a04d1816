// Compaction, merging another store in, and in-place metadata updates.
//
// Compaction makes its new record table, graph, metadata index and token
// storage aside from a snapshot, holding no lock while it builds (searches
// and writes go on), brings them up to date with the writes made meanwhile,
// and swaps them in under one short exclusive section: a failed build, or
// one the caller's Interrupt stopped, leaves the store exactly as it was. The
// graph is repaired (the deleted nodes' neighbours reconnected, see
// vector/hnsw/repair.h), not rebuilt; only an SQ8 graph, a store without a
// graph, or one whose largest segment loses more than half its nodes is built
// anew; and so is one whose settings an exclusive call changed while it
// was built (SQ8 switched on, other graph parameters): the swap keeps the
// settings that call chose. Merging and metadata updates are writes like
// any other (commit.cc): logged and synced before they apply.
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

// A compaction's claim on the store (StoreSync::compacting) and, while it
// lives, the tracking of in-place changes; given back however the call ends.
class CompactionClaim {
 public:
  explicit CompactionClaim(StoreSync& sync) : sync_(sync) {}
  ~CompactionClaim() {
    // The caller holds the gate's exclusive side again (or runs alone).
    sync_.track_in_place = false;
    sync_.changed_in_place = Bitmap();
    {
      std::lock_guard lock(sync_.compaction_mutex);
      sync_.compacting = false;
      sync_.building = false;
      sync_.abandoned = false;
    }
    sync_.compaction_cv.notify_all();
  }
  CompactionClaim(const CompactionClaim&) = delete;
  CompactionClaim& operator=(const CompactionClaim&) = delete;

 private:
  StoreSync& sync_;
};

// Marks the build that reads the store without a lock (StoreSync::building)
// from before the access is given back until before it is taken again: a
// close waits for the mark to go, so it never takes the store from under
// the build, and never waits for a build that waits for its locks.
class BuildingMark {
 public:
  explicit BuildingMark(StoreSync& sync) : sync_(sync) {
    std::lock_guard lock(sync_.compaction_mutex);
    sync_.building = true;
  }
  void end() {
    if (!marked_) return;
    marked_ = false;
    {
      std::lock_guard lock(sync_.compaction_mutex);
      sync_.building = false;
    }
    sync_.compaction_cv.notify_all();
  }
  ~BuildingMark() { end(); }
  BuildingMark(const BuildingMark&) = delete;
  BuildingMark& operator=(const BuildingMark&) = delete;

 private:
  StoreSync& sync_;
  bool marked_ = true;
};

Error store_closed() { return Error(ErrorKind::Closed, "Database is closed"); }

// The catch-ups link the records written during the build into the new
// graph concurrently from this many on: a batch linked on the worker pool
// reads only the lists it links into, and the last catch-up runs while
// writes wait.
constexpr std::size_t CATCH_UP_PARALLEL_MIN = 64;

}  // namespace

StoreResult<std::size_t> VectorStore::compact() {
  StoreSync& sync = *sync_;
  // Inside an exclusive call nothing runs beside the compaction: it keeps
  // every lock and claims nothing. It cannot wait for a compaction that
  // builds meanwhile (that one needs the locks it holds to finish), and
  // would free the table that one reads: it is refused.
  std::optional<CompactionClaim> claim;
  if (sync.is_exclusive_owner()) {
    std::lock_guard lock(sync.compaction_mutex);
    if (sync.compacting)
      return Err(Error(ErrorKind::Locked, "Another compaction is running; an exclusive call cannot wait for it"));
  } else {
    // One compaction at a time: a second one waits for the first to swap,
    // its own access given back meanwhile (the first needs it to finish).
    for (;;) {
      {
        std::lock_guard lock(sync.compaction_mutex);
        if (!sync.compacting) {
          sync.compacting = true;
          break;
        }
      }
      MaintenancePause pause(*this);
      std::unique_lock lock(sync.compaction_mutex);
      sync.compaction_cv.wait(lock, [&] { return !sync.compacting; });
    }
    claim.emplace(sync);
  }
  if (sync.closed) return Err(store_closed());
  const std::uint64_t tombstones = records.deleted().cardinality();
  if (tombstones == 0) return std::size_t{0};

  // 1. Snapshot, with no write in flight: the renumbered record table, in
  //    which each kept record's new slot is its rank among the live records
  //    in slot order; the slot count and tombstones of this moment; a clone
  //    of the graph (its frozen segments shared, the mutable one copied)
  //    and a copy of the token storage, which the live store goes on
  //    changing.
  const Interrupt* stop = Interrupt::current();
  RecordStore::Compacted compacted = records.compacted();
  if (is_requested(stop)) return Err(interrupted_error());
  const std::size_t snapshot_slots = records.slots().size();
  const Bitmap snapshot_deleted = records.deleted();
  const hnsw::SegmentConfig config = segment_config(records.dimensions());
  std::optional<hnsw::SegmentManager> source;
  if (segments.has_value()) source = segments->clone();
  std::optional<muvera::MultiVecStorage> tokens;
  if (multivec_storage.has_value()) tokens = *multivec_storage;
  const Bitmap no_change;
  if (claim.has_value()) {
    sync.changed_in_place = Bitmap();
    sync.track_in_place = true;
  }
  const Bitmap& changed_in_place = claim.has_value() ? sync.changed_in_place : no_change;
  static_assert(DROPPED_SLOT == hnsw::REMOVED_NODE);
  std::vector<std::uint32_t> new_slot = std::move(compacted.new_slot);

  // What the writes did since the live table had `seen_slots` slots and the
  // tombstones `seen_deleted`, in two steps. read_writes copies it from the
  // live store (the caller holds the state lock's shared side at least): the
  // tombstones, the current metadata of the slots changed in place, and the
  // records appended since and still live. apply_writes, which needs no
  // lock, applies it to the new table, index and tokens: records tombstoned
  // since (deleted, or replaced by a newer version) go at their new slots
  // first; the slots changed in place get their current metadata (again, if
  // an earlier round copied them already); the appended records follow
  // (their new slots are given back, for the graph). The copy keeps the
  // shared side short: a write group waiting for the exclusive side holds
  // back every search that arrives after it, and putting records into the
  // new table can grow its id map (a rehash of every live id).
  RecordStore& table = compacted.table;
  metadata::MetadataIndex index;
  std::size_t seen_slots = snapshot_slots;
  Bitmap seen_deleted = snapshot_deleted;
  struct Appended {
    std::uint32_t slot = 0;
    std::string id;
    std::vector<float> vector;
    std::optional<Json> metadata;
    std::vector<float> tokens;  // token_count rows of token_dim floats
    std::size_t token_dim = 0, token_count = 0;
  };
  struct Writes {
    Bitmap deleted;                                        // the live tombstones
    std::vector<std::pair<std::uint32_t, Json>> changed;   // old slot, its metadata now
    std::vector<Appended> appended;
    std::size_t end = 0;                                   // the live slot count
  };
  const auto read_writes = [&]() {
    Writes w;
    w.deleted = records.deleted();
    for (const std::uint32_t slot : changed_in_place) {
      if (slot >= seen_slots) break;
      const Record* now = records.get_by_slot(slot);
      if (now != nullptr && now->metadata.has_value()) w.changed.emplace_back(slot, *now->metadata);
    }
    w.end = records.slots().size();
    for (std::size_t s = seen_slots; s < w.end; ++s) {
      const auto slot = static_cast<std::uint32_t>(s);
      const Record* r = records.get_by_slot(slot);
      if (r == nullptr) continue;
      Appended a;
      a.slot = slot;
      a.id = r->id;
      a.vector.assign(r->vector.begin(), r->vector.end());
      a.metadata = r->metadata;
      if (tokens.has_value() && multivec_storage.has_value()) {
        const muvera::TokenMatrix matrix = multivec_storage->get_tokens(slot);
        a.tokens.assign(matrix.floats.begin(), matrix.floats.end());
        a.token_dim = matrix.dim;
        a.token_count = matrix.count;
      }
      w.appended.push_back(std::move(a));
    }
    return w;
  };
  const auto apply_writes = [&](Writes w) -> StoreResult<std::vector<std::uint32_t>> {
    Bitmap gone = w.deleted;
    gone -= seen_deleted;
    for (const std::uint32_t slot : gone) {
      if (slot >= seen_slots) break;
      const std::uint32_t to = new_slot[slot];
      const Record* kept = to == hnsw::REMOVED_NODE ? nullptr : table.get_by_slot(to);
      if (kept == nullptr) continue;
      if (kept->metadata.has_value()) index.remove(to, *kept->metadata);
      const std::string id = kept->id;
      (void)table.delete_(id);
    }
    for (auto& [slot, metadata] : w.changed) {
      const std::uint32_t to = new_slot[slot];
      const Record* kept = to == hnsw::REMOVED_NODE ? nullptr : table.get_by_slot(to);
      if (kept == nullptr) continue;
      if (kept->metadata.has_value()) index.remove(to, *kept->metadata);
      index.index_json(to, metadata);
      KELVARA_TRY(table.update_metadata(to, std::move(metadata)));
    }
    std::vector<std::uint32_t> appended;
    new_slot.resize(w.end, hnsw::REMOVED_NODE);
    for (Appended& a : w.appended) {
      if (tokens.has_value()) KELVARA_TRY(tokens->pad_to(table.slots().size()));
      auto to = table.upsert(std::move(a.id), a.vector, std::move(a.metadata));
      if (!to) return Err(Error::context("Compaction could not take a record written during it", to.error()));
      const Record& stored = *table.slots()[*to];
      if (stored.metadata.has_value()) index.index_json(*to, *stored.metadata);
      if (tokens.has_value() && a.token_count != 0) {
        auto at = tokens->add(muvera::TokenMatrix{a.tokens, a.token_dim, a.token_count});
        if (!at) return Err(std::move(at).error());
        if (*at != *to) return Err(Error(ErrorKind::Internal, "A document's tokens missed its record's slot"));
      }
      new_slot[a.slot] = *to;
      appended.push_back(*to);
    }
    seen_slots = w.end;
    seen_deleted = std::move(w.deleted);
    return appended;
  };
  // Both steps at once, for a caller that keeps writes out (no write group
  // can wait on the state lock meanwhile).
  const auto catch_up = [&]() { return apply_writes(read_writes()); };

  // 2. Aside, holding no lock a write needs: the metadata index, graph and
  //    token storage for the new table. The graph is repaired from the
  //    clone, reading the rows of the old slots, which never change (the
  //    live table only appends meanwhile). Then a first catch-up: what the
  //    writes did is copied under the state lock's shared side alone
  //    (writes validate and queue, and apply once it ends), then applied
  //    with no lock, and the records it appended inserted into the new
  //    graph: the catch-up under the gate below is left with what was
  //    written since the copy.
  const std::uint32_t live = table.live_count();
  std::optional<hnsw::SegmentManager> graph;
  // A graph built anew over the new table's live records with `settings`,
  // reading its rows.
  const auto build_over_table = [&](const hnsw::SegmentConfig& settings) -> StoreResult<void> {
    std::vector<std::uint32_t> slots;
    slots.reserve(table.live_count());
    table.for_each_live([&](std::uint32_t slot, const Record&) { slots.push_back(slot); });
    auto fresh = hnsw::SegmentManager::build_borrowing(settings, table.vectors(), std::move(slots));
    if (!fresh) return Err(rebuild_failed(fresh.error()));
    graph = std::move(fresh).value();
    return {};
  };
  // The settings of the graph the store holds now; under the state lock.
  // An exclusive call may have replaced it while this one built from the
  // snapshot's (a rebuild, an optimize, SQ8 switched on, other graph
  // parameters): the new graph must then be made with the settings that
  // call chose, or the swap would undo its decision.
  const auto live_settings = [&]() {
    return segments.has_value() ? segments->config() : segment_config(records.dimensions());
  };
  // Brings the new graph up to date with the records `appended` since it
  // was made, in the settings of the store's graph at the catch-up: built
  // again over the new table (which holds them) when an exclusive call
  // changed those settings meanwhile, else the records inserted.
  const auto settle_graph = [&](const hnsw::SegmentConfig& settings,
                                std::span<const std::uint32_t> appended) -> StoreResult<void> {
    if (!graph.has_value()) return {};
    const hnsw::SegmentConfig& made = graph->config();
    // What the graph holds and how it links it; the segments' capacity
    // may differ (a graph loaded from disk keeps the one it was saved with).
    if (made.dimensions != settings.dimensions || !(made.params == settings.params) ||
        made.distance_fn != settings.distance_fn || made.quantization != settings.quantization) {
      KELVARA_TRY(build_over_table(settings));
      return {};
    }
    if (appended.empty()) return {};
    auto inserted = graph->insert_rows(table.vectors(), appended, CATCH_UP_PARALLEL_MIN);
    if (!inserted) return Err(rebuild_failed(inserted.error()));
    return {};
  };
  StoreResult<void> built = [&]() -> StoreResult<void> {
    std::optional<BuildingMark> building;
    if (claim.has_value()) building.emplace(sync);
    MaintenancePause pause(*this);
    // Ends before the pause takes the access again, on every path.
    struct EndFirst {
      std::optional<BuildingMark>& mark;
      ~EndFirst() {
        if (mark.has_value()) mark->end();
      }
    } end_first{building};
    if (compaction_build_hook) compaction_build_hook();
    table.for_each_live([&](std::uint32_t slot, const Record& r) {
      if (is_requested(stop)) return;
      if (r.metadata.has_value()) index.index_json(slot, *r.metadata);
    });
    if (is_requested(stop)) return Err(interrupted_error());
    // With nothing left the graph goes: its nodes would alias the new slots.
    if (live != 0 && source.has_value()) {
      auto repaired = source->repaired(new_slot, records.vectors());
      if (!repaired) return Err(rebuild_failed(repaired.error()));
      graph = std::move(repaired).value();
    }
    source.reset();
    if (live != 0 && !graph.has_value()) KELVARA_TRY(build_over_table(config));
    // A repaired graph still reads the rows of the old slots: it is pointed
    // at the new table's (whose rows stay where they are when the table
    // moves into place). One that cannot be is dropped, as set_graph drops
    // it.
    if (graph.has_value() && !graph->borrow_vectors(table.vectors()).ok()) graph.reset();
    // Token sets are keyed by slot: rewritten densely in new-slot order, so
    // the tokens of replaced and deleted documents go with their slots.
    if (tokens.has_value()) tokens->compact(compacted.remap);
    if (is_requested(stop)) return Err(interrupted_error());
    // The build no longer reads the store without a lock: a close may go on.
    if (building.has_value()) building->end();
    std::vector<std::uint32_t> appended;
    std::optional<hnsw::SegmentConfig> settings;
    Writes writes;
    {
      // Readers' side only when the access was given back: otherwise this
      // thread keeps every other out already.
      std::shared_lock<RwLock> state;
      if (pause.paused()) state = std::shared_lock<RwLock>(sync.state);
      {
        // Closed and gone: said below, with the access taken again.
        std::lock_guard lock(sync.compaction_mutex);
        if (sync.abandoned) return {};
      }
      writes = read_writes();
      settings = live_settings();
    }
    auto caught = apply_writes(std::move(writes));
    if (!caught) return Err(std::move(caught).error());
    appended = std::move(caught).value();
    KELVARA_TRY(settle_graph(*settings, appended));
    if (is_requested(stop)) return Err(interrupted_error());
    return {};
  }();
  // The maintenance access is held again, no write in flight.
  {
    std::lock_guard lock(sync.compaction_mutex);
    if (sync.abandoned) return Err(store_closed());
  }
  if (sync.closed) return Err(store_closed());
  KELVARA_TRY(built);

  // 3. The last catch-up, with the writes made during the first. The few
  //    records it appends go straight into the new graph: the checkpoint
  //    below saves it whole, and the graph is still this call's own (no
  //    copy of its segment, as the indexer would make).
  auto caught = catch_up();
  if (!caught) return Err(std::move(caught).error());
  const std::vector<std::uint32_t> appended = std::move(caught).value();
  KELVARA_TRY(settle_graph(live_settings(), appended));
  if (is_requested(stop)) return Err(interrupted_error());

  // 4. Swap, in one short exclusive section; what it replaces is freed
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

  // 5. A persistent store writes the renumbered records as a checkpoint.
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
    KELVARA_TRY(refuse_if_multi_vector());
    RecordChange change;
    change.id = std::string(id);
    change.vector = std::move(vector->data);
    // Without new metadata the record keeps what it holds when the write
    // applies, not what it held now: a write committed meanwhile stands.
    change.is_update = true;
    change.keep_metadata = !metadata.has_value();
    change.metadata = metadata.has_value() ? std::move(*metadata) : record->metadata.value_or(Json::object());
    auto written = write_one(std::move(change));
    if (!written) return Err(std::move(written).error());
    return {};
  }
  if (metadata.has_value()) return update_metadata(id, std::move(*metadata));
  return {};
}

}  // namespace kelvara::store
