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
// settings that call chose. compact() runs as the steps of a Compaction
// (compaction.h), each under the access its comment names. Merging and
// metadata updates are writes like any other (commit.cc): logged and synced
// before they apply.
#include "store/compaction.h"

#include <string>
#include <utility>
#include <vector>

#include "types/interrupt.h"
#include "vector/hnsw/repair.h"

namespace kelvara::store {

namespace {

Error rebuild_failed(const hnsw::HNSWError& e) {
  if (e.kind() == hnsw::HNSWError::Kind::Interrupted) return interrupted_error();
  return Error::context("Segment rebuild failed", hnsw::to_store_error(e));
}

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

static_assert(DROPPED_SLOT == hnsw::REMOVED_NODE);

}  // namespace

StoreResult<std::size_t> VectorStore::compact() {
  Compaction compaction(*this);
  return compaction.run();
}

Compaction::Compaction(VectorStore& store)
    : store_(store), sync_(*store.sync_), stop_(Interrupt::current()) {}

StoreResult<std::size_t> Compaction::run() {
  KELVARA_TRY(claim());
  if (sync_.closed) return Err(store_closed());
  const std::uint64_t tombstones = store_.records.deleted().cardinality();
  if (tombstones == 0) return std::size_t{0};
  KELVARA_TRY(take_snapshot());
  const StoreResult<void> built = build_aside();
  // A close during the build is said before the build's own failure.
  KELVARA_TRY(refuse_if_closed());
  KELVARA_TRY(built);
  KELVARA_TRY(last_catch_up());
  swap();
  KELVARA_TRY(checkpoint());
  return static_cast<std::size_t>(tombstones);
}

StoreResult<void> Compaction::claim() {
  // Inside an exclusive call nothing runs beside the compaction: it keeps
  // every lock and claims nothing. It cannot wait for a compaction that
  // builds meanwhile (that one needs the locks it holds to finish), and
  // would free the table that one reads: it is refused.
  if (sync_.is_exclusive_owner()) {
    std::lock_guard lock(sync_.compaction_mutex);
    if (sync_.compacting)
      return Err(Error(ErrorKind::Locked, "Another compaction is running; an exclusive call cannot wait for it"));
    return {};
  }
  // One compaction at a time: a second one waits for the first to swap,
  // its own access given back meanwhile (the first needs it to finish).
  for (;;) {
    {
      std::lock_guard lock(sync_.compaction_mutex);
      if (!sync_.compacting) {
        sync_.compacting = true;
        break;
      }
    }
    VectorStore::MaintenancePause pause(store_);
    std::unique_lock lock(sync_.compaction_mutex);
    sync_.compaction_cv.wait(lock, [&] { return !sync_.compacting; });
  }
  claim_.emplace(sync_);
  return {};
}

StoreResult<void> Compaction::take_snapshot() {
  // With no write in flight: the renumbered record table, in which each
  // kept record's new slot is its rank among the live records in slot
  // order; the slot count and tombstones of this moment; a clone of the
  // graph (its frozen segments shared, the mutable one copied) and a copy
  // of the token storage, which the live store goes on changing.
  const RecordStore& records = store_.records;
  compacted_ = records.compacted();
  if (is_requested(stop_)) return Err(interrupted_error());
  seen_slots_ = records.slots().size();
  seen_deleted_ = records.deleted();
  config_ = store_.segment_config(records.dimensions());
  if (store_.segments.has_value()) source_ = store_.segments->clone();
  if (store_.multivec_storage.has_value()) tokens_ = *store_.multivec_storage;
  if (claim_.has_value()) {
    sync_.changed_in_place = Bitmap();
    sync_.track_in_place = true;
  }
  new_slot_ = std::move(compacted_.new_slot);
  return {};
}

StoreResult<void> Compaction::build_aside() {
  std::optional<BuildingMark> building;
  if (claim_.has_value()) building.emplace(sync_);
  VectorStore::MaintenancePause pause(store_);
  // Ends before the pause takes the access again, on every path.
  struct EndFirst {
    std::optional<BuildingMark>& mark;
    ~EndFirst() {
      if (mark.has_value()) mark->end();
    }
  } end_first{building};
  if (store_.compaction_build_hook) store_.compaction_build_hook();
  KELVARA_TRY(index_metadata());
  KELVARA_TRY(make_graph());
  KELVARA_TRY(compact_tokens());
  // The build no longer reads the store without a lock: a close may go on.
  if (building.has_value()) building->end();
  return first_catch_up(pause.paused());
}

StoreResult<void> Compaction::index_metadata() {
  table_.for_each_live([&](std::uint32_t slot, const Record& r) {
    if (is_requested(stop_)) return;
    if (r.metadata.has_value()) index_.index_json(slot, *r.metadata);
  });
  if (is_requested(stop_)) return Err(interrupted_error());
  return {};
}

StoreResult<void> Compaction::make_graph() {
  // The graph is repaired from the clone, reading the rows of the old
  // slots. With nothing left the graph goes: its nodes would alias the new
  // slots.
  const std::uint32_t live = table_.live_count();
  if (live != 0 && source_.has_value()) {
    auto repaired = source_->repaired(new_slot_, store_.records.vectors());
    if (!repaired) return Err(rebuild_failed(repaired.error()));
    graph_ = std::move(repaired).value();
  }
  source_.reset();
  if (live != 0 && !graph_.has_value()) KELVARA_TRY(build_over_table(config_));
  // A repaired graph still reads the rows of the old slots: it is pointed
  // at the new table's (whose rows stay where they are when the table
  // moves into place). One that cannot be is dropped, as set_graph drops
  // it.
  if (graph_.has_value() && !graph_->borrow_vectors(table_.vectors()).ok()) graph_.reset();
  return {};
}

StoreResult<void> Compaction::compact_tokens() {
  // Token sets are keyed by slot: rewritten densely in new-slot order, so
  // the tokens of replaced and deleted documents go with their slots.
  if (tokens_.has_value()) tokens_->compact(compacted_.remap);
  if (is_requested(stop_)) return Err(interrupted_error());
  return {};
}

StoreResult<void> Compaction::first_catch_up(bool paused) {
  // The copy keeps the shared side short: a write group waiting for the
  // exclusive side holds back every search that arrives after it, and
  // putting records into the new table can grow its id map (a rehash of
  // every live id). The catch-up under the access is left with what was
  // written since the copy.
  std::optional<hnsw::SegmentConfig> settings;
  Writes writes;
  {
    std::shared_lock<RwLock> state;
    if (paused) state = std::shared_lock<RwLock>(sync_.state);
    {
      // Closed and gone: said by refuse_if_closed(), with the access taken
      // again.
      std::lock_guard lock(sync_.compaction_mutex);
      if (sync_.abandoned) return {};
    }
    writes = read_writes();
    settings = live_settings();
  }
  auto caught = apply_writes(std::move(writes));
  if (!caught) return Err(std::move(caught).error());
  const std::vector<std::uint32_t> appended = std::move(caught).value();
  KELVARA_TRY(settle_graph(*settings, appended));
  if (is_requested(stop_)) return Err(interrupted_error());
  return {};
}

StoreResult<void> Compaction::refuse_if_closed() const {
  {
    std::lock_guard lock(sync_.compaction_mutex);
    if (sync_.abandoned) return Err(store_closed());
  }
  if (sync_.closed) return Err(store_closed());
  return {};
}

StoreResult<void> Compaction::last_catch_up() {
  // The checkpoint saves the new graph whole, and it is still this call's
  // own (no copy of its segment, as the indexer would make).
  auto caught = catch_up();
  if (!caught) return Err(std::move(caught).error());
  const std::vector<std::uint32_t> appended = std::move(caught).value();
  KELVARA_TRY(settle_graph(live_settings(), appended));
  if (is_requested(stop_)) return Err(interrupted_error());
  return {};
}

void Compaction::swap() {
  std::optional<RecordStore> old_records;
  std::optional<hnsw::SegmentManager> old_graph;
  (void)store_.publish([&]() -> StoreResult<void> {
    old_records.emplace(std::exchange(store_.records, std::move(table_)));
    old_graph = std::exchange(store_.segments, std::move(graph_));
    old_index_.emplace(std::exchange(store_.metadata_index, std::move(index_)));
    if (tokens_.has_value()) old_tokens_ = std::exchange(store_.multivec_storage, std::move(tokens_));
    store_.graph_holds_everything();
    return {};
  });
  old_graph.reset();
  old_records.reset();
}

StoreResult<void> Compaction::checkpoint() {
  if (store_.disk.has_value()) KELVARA_TRY(store_.flush());
  return {};
}

Compaction::Writes Compaction::read_writes() const {
  const RecordStore& records = store_.records;
  Writes w;
  w.deleted = records.deleted();
  for (const std::uint32_t slot : changed_in_place()) {
    if (slot >= seen_slots_) break;
    const Record* now = records.get_by_slot(slot);
    if (now != nullptr && now->metadata.has_value()) w.changed.emplace_back(slot, *now->metadata);
  }
  w.end = records.slots().size();
  for (std::size_t s = seen_slots_; s < w.end; ++s) {
    const auto slot = static_cast<std::uint32_t>(s);
    const Record* r = records.get_by_slot(slot);
    if (r == nullptr) continue;
    Appended a;
    a.slot = slot;
    a.id = r->id;
    a.vector.assign(r->vector.begin(), r->vector.end());
    a.metadata = r->metadata;
    if (tokens_.has_value() && store_.multivec_storage.has_value()) {
      const muvera::TokenMatrix matrix = store_.multivec_storage->get_tokens(slot);
      a.tokens.assign(matrix.floats.begin(), matrix.floats.end());
      a.token_dim = matrix.dim;
      a.token_count = matrix.count;
    }
    w.appended.push_back(std::move(a));
  }
  return w;
}

StoreResult<std::vector<std::uint32_t>> Compaction::apply_writes(Writes w) {
  drop_deleted(w.deleted);
  KELVARA_TRY(update_changed(w.changed));
  auto appended = add_appended(w.appended, w.end);
  if (!appended) return Err(std::move(appended).error());
  seen_slots_ = w.end;
  seen_deleted_ = std::move(w.deleted);
  return appended;
}

void Compaction::drop_deleted(const Bitmap& deleted) {
  Bitmap gone = deleted;
  gone -= seen_deleted_;
  for (const std::uint32_t slot : gone) {
    if (slot >= seen_slots_) break;
    const std::uint32_t to = new_slot_[slot];
    const Record* kept = to == hnsw::REMOVED_NODE ? nullptr : table_.get_by_slot(to);
    if (kept == nullptr) continue;
    if (kept->metadata.has_value()) index_.remove(to, *kept->metadata);
    const std::string id = kept->id;
    (void)table_.delete_(id);
  }
}

StoreResult<void> Compaction::update_changed(std::vector<std::pair<std::uint32_t, Json>>& changed) {
  for (auto& [slot, metadata] : changed) {
    const std::uint32_t to = new_slot_[slot];
    const Record* kept = to == hnsw::REMOVED_NODE ? nullptr : table_.get_by_slot(to);
    if (kept == nullptr) continue;
    if (kept->metadata.has_value()) index_.remove(to, *kept->metadata);
    index_.index_json(to, metadata);
    KELVARA_TRY(table_.update_metadata(to, std::move(metadata)));
  }
  return {};
}

StoreResult<std::vector<std::uint32_t>> Compaction::add_appended(std::vector<Appended>& records, std::size_t end) {
  std::vector<std::uint32_t> appended;
  new_slot_.resize(end, hnsw::REMOVED_NODE);
  for (Appended& a : records) {
    if (tokens_.has_value()) KELVARA_TRY(tokens_->pad_to(table_.slots().size()));
    auto to = table_.upsert(std::move(a.id), a.vector, std::move(a.metadata));
    if (!to) return Err(Error::context("Compaction could not take a record written during it", to.error()));
    const Record& stored = *table_.slots()[*to];
    if (stored.metadata.has_value()) index_.index_json(*to, *stored.metadata);
    if (tokens_.has_value() && a.token_count != 0) {
      auto at = tokens_->add(muvera::TokenMatrix{a.tokens, a.token_dim, a.token_count});
      if (!at) return Err(std::move(at).error());
      if (*at != *to) return Err(Error(ErrorKind::Internal, "A document's tokens missed its record's slot"));
    }
    new_slot_[a.slot] = *to;
    appended.push_back(*to);
  }
  return appended;
}

StoreResult<std::vector<std::uint32_t>> Compaction::catch_up() { return apply_writes(read_writes()); }

StoreResult<void> Compaction::settle_graph(const hnsw::SegmentConfig& settings,
                                           std::span<const std::uint32_t> appended) {
  if (!graph_.has_value()) return {};
  const hnsw::SegmentConfig& made = graph_->config();
  // What the graph holds and how it links it; the segments' capacity
  // may differ (a graph loaded from disk keeps the one it was saved with).
  if (made.dimensions != settings.dimensions || !(made.params == settings.params) ||
      made.distance_fn != settings.distance_fn || made.quantization != settings.quantization) {
    KELVARA_TRY(build_over_table(settings));
    return {};
  }
  if (appended.empty()) return {};
  auto inserted = graph_->insert_rows(table_.vectors(), appended, CATCH_UP_PARALLEL_MIN);
  if (!inserted) return Err(rebuild_failed(inserted.error()));
  return {};
}

StoreResult<void> Compaction::build_over_table(const hnsw::SegmentConfig& settings) {
  std::vector<std::uint32_t> slots;
  slots.reserve(table_.live_count());
  table_.for_each_live([&](std::uint32_t slot, const Record&) { slots.push_back(slot); });
  auto fresh = hnsw::SegmentManager::build_borrowing(settings, table_.vectors(), std::move(slots));
  if (!fresh) return Err(rebuild_failed(fresh.error()));
  graph_ = std::move(fresh).value();
  return {};
}

hnsw::SegmentConfig Compaction::live_settings() const {
  // An exclusive call may have replaced the store's graph while this one
  // built from the snapshot's (a rebuild, an optimize, SQ8 switched on,
  // other graph parameters): the new graph must then be made with the
  // settings that call chose, or the swap would undo its decision.
  return store_.segments.has_value() ? store_.segments->config() : store_.segment_config(store_.records.dimensions());
}

const Bitmap& Compaction::changed_in_place() const {
  return claim_.has_value() ? sync_.changed_in_place : no_change_;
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
