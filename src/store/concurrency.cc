// The store's concurrency (concurrency.h): access, group commit and the
// indexer that brings the graph up to date outside the write's exclusive
// section.
#include <algorithm>
#include <chrono>
#include <utility>

#include "store/vector_store.h"
#include "types/interrupt.h"

namespace kelvara::store {

namespace {

// Writers in one group at most: a sync covers them all, and their apply is
// one exclusive section.
constexpr std::size_t MAX_GROUP = 64;

Error closed_error() { return Error(ErrorKind::Closed, "Database is closed"); }

}  // namespace

// One writer queued for a group.
struct GroupWriter {
  std::vector<RecordChange>* changes = nullptr;
  GraphUpdate graph = GraphUpdate::None;
  // Runs in a group of its own: a write whose validation depends on more
  // than the store's settings (deletes, in-place updates, the first write).
  bool alone = false;
  std::optional<StoreResult<std::vector<std::uint32_t>>> result;
  bool done = false;  // guarded by the queue's mutex
  // After the group: the pending count to wait for, if the writer waits.
  std::optional<std::uint64_t> wait_until;
};

// ---------------------------------------------------------------- access

struct VectorStore::WriteAccess::Held {
  VectorStore* store = nullptr;
  StoreSync* sync = nullptr;
  std::shared_lock<RwLock> gate;
  std::shared_lock<RwLock> state;
  Held* previous = nullptr;
};

namespace {
// The write access the calling thread holds, if any (commit gives its state
// lock back while it waits).
thread_local VectorStore::WriteAccess::Held* active_write = nullptr;
}  // namespace

VectorStore::WriteAccess::WriteAccess(VectorStore& store) : held_(std::make_unique<Held>()) {
  held_->store = &store;
  held_->sync = store.sync_.get();
  held_->gate = std::shared_lock<RwLock>(store.sync_->gate);
  held_->state = std::shared_lock<RwLock>(store.sync_->state);
  held_->previous = active_write;
  active_write = held_.get();
}

VectorStore::WriteAccess::WriteAccess(WriteAccess&&) noexcept = default;
VectorStore::WriteAccess& VectorStore::WriteAccess::operator=(WriteAccess&&) noexcept = default;

VectorStore::WriteAccess::~WriteAccess() {
  if (!held_) return;
  if (active_write == held_.get()) active_write = held_->previous;
  held_.reset();
}

bool VectorStore::in_write_access() const {
  for (const WriteAccess::Held* a = active_write; a != nullptr; a = a->previous)
    if (a->sync == sync_.get()) return true;
  return false;
}

void VectorStore::request_checkpoint() {
  StoreSync& sync = *sync_;
  {
    std::lock_guard lock(sync.indexer_mutex);
    if (sync.checkpoint_wanted.exchange(true)) return;
    start_indexer_locked();
  }
  sync.indexer_cv.notify_all();
}

void VectorStore::checkpoint_if_wanted() { run_automatic_checkpoint(false); }

void VectorStore::run_automatic_checkpoint(bool from_indexer) {
  StoreSync& sync = *sync_;
  std::optional<MaintenanceAccess> access;
  if (from_indexer) {
    access = MaintenanceAccess::unless_stopped(*this);
  } else {
    access.emplace(*this);
  }
  // Given up for the graph's work or a stop: still wanted, tried again.
  if (!access.has_value() || sync.closed) return;
  if (!sync.checkpoint_wanted.exchange(false)) return;
  // A flush since the request may have folded the log already.
  StoreResult<void> done = log_over_bound() ? flush() : StoreResult<void>{};
  std::lock_guard lock(sync.indexer_mutex);
  if (done.ok()) {
    sync.checkpoint_error.reset();
    sync.checkpoint_backoff = std::chrono::milliseconds(0);
    return;
  }
  // The writes are in the log: the checkpoint is tried again later, after
  // a pause that grows while it keeps failing, not at every write.
  sync.checkpoint_backoff = std::clamp(sync.checkpoint_backoff * 2, CHECKPOINT_RETRY_MIN, CHECKPOINT_RETRY_MAX);
  sync.checkpoint_retry_at = std::chrono::steady_clock::now() + sync.checkpoint_backoff;
  sync.checkpoint_error = std::move(done).error();
  sync.checkpoint_error_told = false;
  sync.checkpoint_wanted.store(true);
}

std::optional<std::string> VectorStore::take_checkpoint_notice() {
  std::lock_guard lock(sync_->indexer_mutex);
  if (!sync_->checkpoint_error.has_value() || sync_->checkpoint_error_told) return std::nullopt;
  sync_->checkpoint_error_told = true;
  return "Automatic checkpoint failed: " + sync_->checkpoint_error->message() +
         "; the writes are durable in the write-ahead log, and flush() tries the checkpoint again";
}

struct VectorStore::ExclusiveAccess::Held {
  StoreSync* sync = nullptr;
  // Released last (members go in reverse order).
  std::unique_lock<std::mutex> checkpoint;
  std::unique_lock<RwLock> gate;
  std::unique_lock<std::mutex> indexing;
  std::unique_lock<RwLock> state;
  std::thread::id previous_owner;
};

VectorStore::ExclusiveAccess::ExclusiveAccess(VectorStore& store, Pending pending) : held_(std::make_unique<Held>()) {
  StoreSync& sync = *store.sync_;
  held_->sync = &sync;
  // Stopped before any lock is taken: its graph update in progress ends
  // between two nodes instead of running to its end first.
  if (pending == Pending::Leave) sync.stop_indexer();
  held_->checkpoint = std::unique_lock<std::mutex>(sync.checkpoint);
  held_->gate = std::unique_lock<RwLock>(sync.gate);
  held_->indexing = std::unique_lock<std::mutex>(sync.indexing);
  // The records written so far go into the graph first: what an exclusive
  // call saves or rebuilds is then the whole store. Closing leaves them
  // only when there are more than writes ever leave behind (the rest of a
  // write its caller stopped); with no write in flight and the graph held,
  // nothing else changes `pending` here.
  if (pending == Pending::Index || sync.pending.size() <= PENDING_MAX) {
    while (store.index_round()) {
    }
  }
  held_->state = std::unique_lock<RwLock>(sync.state);
  held_->previous_owner = sync.exclusive_owner.exchange(std::this_thread::get_id());
}

VectorStore::ExclusiveAccess::ExclusiveAccess(ExclusiveAccess&&) noexcept = default;
VectorStore::ExclusiveAccess& VectorStore::ExclusiveAccess::operator=(ExclusiveAccess&&) noexcept = default;

VectorStore::ExclusiveAccess::~ExclusiveAccess() {
  if (held_) held_->sync->exclusive_owner.store(held_->previous_owner);
}

struct VectorStore::MaintenanceAccess::Held {
  StoreSync* sync = nullptr;
  // Released last (members go in reverse order).
  std::unique_lock<std::mutex> checkpoint;
  std::unique_lock<RwLock> gate;
  std::unique_lock<std::mutex> indexing;
  std::shared_lock<RwLock> state;
  Held* previous = nullptr;
};

namespace {
// The maintenance access the calling thread holds, if any (publish() trades
// its shared side for the exclusive one).
thread_local VectorStore::MaintenanceAccess::Held* active_maintenance = nullptr;

// The maintenance access the calling thread holds on `sync` with its state
// lock's shared side taken, or null.
VectorStore::MaintenanceAccess::Held* held_access(const StoreSync* sync) {
  VectorStore::MaintenanceAccess::Held* held = active_maintenance;
  while (held != nullptr && held->sync != sync) held = held->previous;
  return held != nullptr && held->state.owns_lock() ? held : nullptr;
}
}  // namespace

VectorStore::MaintenanceAccess::MaintenanceAccess(VectorStore& store) : held_(std::make_unique<Held>()) {
  StoreSync& sync = *store.sync_;
  held_->sync = &sync;
  held_->checkpoint = std::unique_lock<std::mutex>(sync.checkpoint);
  held_->gate = std::unique_lock<RwLock>(sync.gate);
  held_->indexing = std::unique_lock<std::mutex>(sync.indexing);
  // As for an exclusive call, the pending records go into the graph first;
  // with writes held at the gate and the indexer held off, nothing but this
  // call asks for the state lock's exclusive side until the access ends or
  // is given back (MaintenancePause, CheckpointWindow).
  while (store.index_round()) {
  }
  held_->state = std::shared_lock<RwLock>(sync.state);
  held_->previous = active_maintenance;
  active_maintenance = held_.get();
}

std::optional<VectorStore::MaintenanceAccess> VectorStore::MaintenanceAccess::unless_stopped(VectorStore& store) {
  // The indexer thread's access: taken in the lock order as the constructor
  // takes it, but never waiting long for the claim or the gate, so that a
  // caller holding them can stop the indexer and join it.
  StoreSync& sync = *store.sync_;
  constexpr auto STEP = std::chrono::milliseconds(10);
  // Gives up, too, when records wait for the graph: a writer holding the
  // gate may be waiting for them, and only this thread indexes them.
  const auto give_up = [&] {
    if (sync.indexer_interrupt.requested()) return true;
    std::lock_guard lock(sync.indexer_mutex);
    return sync.work;
  };
  std::unique_lock<std::mutex> claim(sync.checkpoint, std::defer_lock);
  while (!claim.try_lock()) {
    if (give_up()) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::unique_lock<RwLock> gate(sync.gate, std::defer_lock);
  while (!sync.gate.try_lock_for(STEP)) {
    if (give_up()) return std::nullopt;
  }
  gate = std::unique_lock<RwLock>(sync.gate, std::adopt_lock);
  MaintenanceAccess access(store, std::move(claim), std::move(gate));
  return access;
}

VectorStore::MaintenanceAccess::MaintenanceAccess(VectorStore& store, std::unique_lock<std::mutex> claim,
                                                  std::unique_lock<RwLock> gate)
    : held_(std::make_unique<Held>()) {
  StoreSync& sync = *store.sync_;
  held_->sync = &sync;
  held_->checkpoint = std::move(claim);
  held_->gate = std::move(gate);
  held_->indexing = std::unique_lock<std::mutex>(sync.indexing);
  while (store.index_round()) {
  }
  held_->state = std::shared_lock<RwLock>(sync.state);
  held_->previous = active_maintenance;
  active_maintenance = held_.get();
}

VectorStore::MaintenanceAccess::MaintenanceAccess(MaintenanceAccess&&) noexcept = default;
VectorStore::MaintenanceAccess& VectorStore::MaintenanceAccess::operator=(MaintenanceAccess&&) noexcept = default;

VectorStore::MaintenanceAccess::~MaintenanceAccess() {
  if (held_ && active_maintenance == held_.get()) active_maintenance = held_->previous;
}

VectorStore::MaintenancePause::MaintenancePause(VectorStore& store) : store_(store) {
  held_ = held_access(store.sync_.get());
  if (held_ == nullptr) return;
  held_->state.unlock();
  held_->indexing.unlock();
  held_->gate.unlock();
  held_->checkpoint.unlock();
}

VectorStore::MaintenancePause::~MaintenancePause() {
  if (held_ == nullptr) return;
  // Taken again in the lock order, as the access was first taken: the
  // records written meanwhile go into the graph first.
  held_->checkpoint.lock();
  held_->gate.lock();
  held_->indexing.lock();
  while (store_.index_round()) {
  }
  held_->state.lock();
}

bool VectorStore::holds_maintenance_access() const { return held_access(sync_.get()) != nullptr; }

VectorStore::CheckpointWindow::CheckpointWindow(VectorStore& store) : store_(store) {
  held_ = held_access(store.sync_.get());
  if (held_ == nullptr) return;
  held_->state.unlock();
  held_->indexing.unlock();
  held_->gate.unlock();
}

void VectorStore::CheckpointWindow::close() {
  if (held_ == nullptr) return;
  // In the lock order; the records written meanwhile stay pending (the
  // indexer takes them), so the writes held at the gate meanwhile wait for
  // no graph work of this call. A write in flight may be waiting for the
  // graph to take its records while this call waits for it to leave the
  // gate: on the indexer thread (an automatic checkpoint) nobody else would
  // take them, so the records go into the graph while the gate is awaited.
  StoreSync& sync = *held_->sync;
  while (!sync.gate.try_lock_for(std::chrono::milliseconds(10))) {
    std::unique_lock<std::mutex> indexing(sync.indexing, std::try_to_lock);
    if (!indexing.owns_lock()) continue;
    while (store_.index_round()) {
    }
  }
  held_->gate = std::unique_lock<RwLock>(sync.gate, std::adopt_lock);
  held_->indexing.lock();
  held_->state.lock();
  held_ = nullptr;
}

VectorStore::CheckpointWindow::~CheckpointWindow() { close(); }

StoreResult<void> VectorStore::publish(const std::function<StoreResult<void>()>& change) {
  MaintenanceAccess::Held* held = held_access(sync_.get());
  if (held == nullptr) return change();
  // The shared side goes back first: the state lock prefers its exclusive
  // side, so asking for it while holding the shared one would wait forever.
  struct Trade {
    std::shared_lock<RwLock>& shared;
    std::unique_lock<RwLock> exclusive;
    explicit Trade(std::shared_lock<RwLock>& s, RwLock& lock) : shared(s) {
      shared.unlock();
      exclusive = std::unique_lock<RwLock>(lock);
    }
    ~Trade() {
      exclusive.unlock();
      shared.lock();
    }
  } trade(held->state, sync_->state);
  return change();
}

StoreResult<VectorStore::ReadAccess> VectorStore::read_access(std::optional<ReadNeed> need) const {
  {
    ReadAccess access(*this);
    if (sync_->closed) return Err(closed_error());
    if (!need.has_value() || !needs_index_rebuild()) return access;
  }
  {
    // The graph is built under exclusive access, where the need is tested
    // again: concurrent readers wait for one build instead of each making
    // their own.
    auto& self = const_cast<VectorStore&>(*this);
    auto exclusive = self.exclusive_access();
    if (!exclusive.ok()) return Err(std::move(exclusive).error());
    if (self.needs_index_rebuild()) KELVARA_TRY(self.rebuild_index());
  }
  ReadAccess access(*this);
  if (sync_->closed) return Err(closed_error());
  return access;
}

StoreResult<VectorStore::WriteAccess> VectorStore::write_access() {
  WriteAccess access(*this);
  if (sync_->closed) return Err(closed_error());
  return access;
}

StoreResult<VectorStore::ExclusiveAccess> VectorStore::exclusive_access(Pending pending) {
  ExclusiveAccess access(*this, pending);
  if (sync_->closed) return Err(closed_error());
  return access;
}

StoreResult<VectorStore::MaintenanceAccess> VectorStore::maintenance_access() {
  MaintenanceAccess access(*this);
  if (sync_->closed) return Err(closed_error());
  return access;
}

VectorStore::~VectorStore() { sync_.stop(); }

void VectorStore::graph_holds_everything() {
  sync_->pending.clear();
  {
    std::lock_guard lock(sync_->indexer_mutex);
    sync_->indexed = sync_->queued;
  }
  sync_->indexer_cv.notify_all();
}

// ---------------------------------------------------------------- group commit

StoreResult<std::vector<std::uint32_t>> VectorStore::commit(std::vector<RecordChange> changes, GraphUpdate graph) {
  if (changes.empty()) return std::vector<std::uint32_t>{};
  // Inside an exclusive call, or a store driven without access (one thread
  // at a time): every step on this thread.
  WriteAccess::Held* access = active_write;
  if (sync_->is_exclusive_owner() || holds_maintenance_access()) return commit_alone(std::move(changes), graph);
  if (graph == GraphUpdate::Rebuild || access == nullptr || access->sync != sync_.get()) {
    // A caller that holds no write access runs alone: the indexer and the
    // readers are kept out while the graph changes in place.
    ExclusiveAccess alone(*this);
    return commit_alone(std::move(changes), graph);
  }
  GroupWriter me;
  me.changes = &changes;
  me.graph = graph;
  me.alone = records.dimensions() == 0;
  for (const RecordChange& c : changes) {
    if (c.kind == RecordChange::Kind::Delete || c.in_place || c.is_update) me.alone = true;
  }
  // The validation is done: the state lock goes back while the write waits
  // for its group, and comes back before the caller goes on.
  struct StateReturn {
    std::shared_lock<RwLock>& lock;
    explicit StateReturn(std::shared_lock<RwLock>& l) : lock(l) { lock.unlock(); }
    ~StateReturn() { lock.lock(); }
  } state_return(access->state);
  if (sync_->before_commit_hook) sync_->before_commit_hook();

  StoreSync& sync = *sync_;
  {
    std::unique_lock queue(sync.queue_mutex);
    sync.queue.push_back(&me);
    sync.queue_cv.wait(queue, [&] { return me.done || sync.queue.front() == &me; });
    if (!me.done) {
      // This writer leads the group of the writers queued behind it.
      std::vector<GroupWriter*> group;
      for (GroupWriter* w : sync.queue) {
        if (!group.empty() && (w->alone || group.front()->alone || group.size() == MAX_GROUP)) break;
        group.push_back(w);
      }
      queue.unlock();
      // The group leaves the queue however its commit ends, so that the
      // writers behind it never wait for a leader that is gone.
      struct Release {
        StoreSync& sync;
        std::span<GroupWriter* const> group;
        ~Release() {
          {
            std::lock_guard lock(sync.queue_mutex);
            for (GroupWriter* w : group) {
              if (!w->result.has_value())
                w->result = Err(Error(ErrorKind::Internal, "The write's group failed before it was applied"));
              sync.queue.front()->done = true;
              sync.queue.pop_front();
            }
          }
          sync.queue_cv.notify_all();
        }
      } release{sync, group};
      commit_group(group);
    }
  }
  if (me.wait_until.has_value()) wait_for_indexed(*me.wait_until);
  return std::move(*me.result);
}

StoreResult<void> VectorStore::recheck(std::vector<RecordChange>& changes) {
  const std::uint32_t dims = records.dimensions();
  for (RecordChange& c : changes) {
    if (c.kind != RecordChange::Kind::Put) continue;
    if (c.in_place || c.is_update) {
      // Another write may have changed the record since this one read it:
      // the entry logged carries the record as this group applies to it.
      const std::optional<std::uint32_t> slot = records.slot_of(c.id);
      const Record* record = slot.has_value() ? records.get_by_slot(*slot) : nullptr;
      if (record == nullptr) return Err(Error(ErrorKind::NotFound, "Vector with ID '" + c.id + "' not found"));
      if (c.in_place || c.keep_vector) c.vector.assign(record->vector.begin(), record->vector.end());
      if (c.in_place) {
        c.tokens.reset();
        if (multivec_storage.has_value()) {
          const muvera::TokenMatrix tokens = multivec_storage->get_tokens(*slot);
          if (!tokens.empty()) {
            c.tokens.emplace(muvera::PooledTokens{std::vector<float>(tokens.floats.begin(), tokens.floats.end()),
                                                  tokens.dim, tokens.count});
          }
        }
      }
      if (c.keep_metadata) c.metadata = record->metadata.value_or(Json::object());
      KELVARA_TRY(check_loggable(c));
      continue;
    }
    // Validated while the store had no dimension yet, and another write
    // fixed one since.
    if (dims != 0 && c.values().size() != dims) {
      return Err(Error(ErrorKind::Dimension, "Vector dimension mismatch: expected " + std::to_string(dims) +
                                                 ", got " + std::to_string(c.values().size())));
    }
  }
  return check_room(changes);
}

void VectorStore::commit_group(std::span<GroupWriter* const> group) {
  // The group before this one is applied whole, and no other writer runs:
  // the rechecks see the state the group applies to.
  std::vector<GroupWriter*> accepted;
  std::vector<const std::vector<RecordChange>*> lists;
  for (GroupWriter* w : group) {
    if (auto checked = recheck(*w->changes); !checked.ok()) {
      w->result = Err(std::move(checked).error());
      continue;
    }
    accepted.push_back(w);
    lists.push_back(w->changes);
  }
  if (accepted.empty()) return;
  // Only a writer alone in its group may be stopped by its Interrupt: the
  // others did not ask.
  const bool interruptible = group.size() == 1;
  if (interruptible && Interrupt::current_requested()) {
    accepted.front()->result = Err(interrupted_error());
    return;
  }
  if (disk.has_value()) {
    if (auto logged = log_changes(lists, interruptible); !logged.ok()) {
      for (GroupWriter* w : accepted) w->result = Err(logged.error());
      return;
    }
    // Only the leader touches the log now.
    if (log_over_bound()) request_checkpoint();
  }
  // Texts are analyzed before the exclusive section, which then only adds
  // their terms.
  if (text_index.has_value()) {
    for (GroupWriter* w : accepted) {
      for (RecordChange& c : *w->changes) {
        if (c.kind != RecordChange::Kind::Put || !c.metadata.has_value() || !c.metadata->is_object()) continue;
        const auto it = c.metadata->find("text");
        if (it != c.metadata->end() && it->is_string()) c.analyzed_text = text::analyze_text(it->get_ref<const std::string&>());
      }
    }
  }
  std::uint64_t appended = 0;
  std::size_t pending_after = 0;
  // The applied changes are freed after the exclusive section: a list's
  // ids, metadata texts and analyzed texts are no cost of the searches
  // waiting for it.
  std::vector<std::vector<RecordChange>> applied;
  applied.reserve(accepted.size());
  // So is the growth of the record table's id map and slot list that the
  // group's new records need: grown copies are made first, under the shared
  // side (this leader is the only writer of the table), and put in place at
  // the start of the section. The old ones are freed after it.
  RecordStore::Room room;
  {
    std::size_t new_slots = 0;
    for (const GroupWriter* w : accepted) {
      for (const RecordChange& c : *w->changes) new_slots += c.kind == RecordChange::Kind::Put && !c.in_place;
    }
    std::shared_lock state(sync_->state);
    room = records.room_for(new_slots);
  }
  {
    std::unique_lock state(sync_->state);
    room = records.adopt_room(std::move(room));
    for (GroupWriter* w : accepted) {
      std::vector<std::uint32_t> slots = apply(*w->changes);
      applied.push_back(std::move(*w->changes));
      w->changes->clear();
      // A graph that the indexer is building (records are pending) counts
      // as present: it is built over the slots live when it began, so the
      // records written since must follow it.
      const bool graph_coming = segments.has_value() || !sync_->pending.empty();
      const bool to_graph = !slots.empty() && (w->graph == GraphUpdate::Insert ||
                                               (w->graph == GraphUpdate::InsertIfPresent && graph_coming));
      if (to_graph) {
        sync_->pending.insert(sync_->pending.end(), slots.begin(), slots.end());
        appended += slots.size();
        if (slots.size() >= WAIT_FOR_GRAPH_MIN) w->wait_until = appended;  // made absolute below
      }
      w->result = std::move(slots);
    }
    pending_after = sync_->pending.size();
  }
  if (appended == 0) return;
  std::uint64_t base = 0;
  {
    std::lock_guard lock(sync_->indexer_mutex);
    base = sync_->queued;
  }
  for (GroupWriter* w : accepted) {
    if (w->wait_until.has_value()) {
      *w->wait_until += base;
    } else if (pending_after > PENDING_MAX) {
      w->wait_until = base + appended;
    }
  }
  wake_indexer(appended);
}

// ---------------------------------------------------------------- the indexer

void VectorStore::wake_indexer(std::uint64_t appended) {
  {
    std::lock_guard lock(sync_->indexer_mutex);
    sync_->queued += appended;
    sync_->work = true;
    start_indexer_locked();
  }
  sync_->indexer_cv.notify_all();
}

void VectorStore::start_indexer_locked() {
  if (!sync_->indexer.joinable()) sync_->indexer = std::thread([this] { indexer_loop(); });
}

void VectorStore::indexer_loop() {
  StoreSync& sync = *sync_;
  Interrupt::Scope stoppable(sync.indexer_interrupt);
  for (;;) {
    bool work = false;
    bool checkpoint = false;
    {
      std::unique_lock lock(sync.indexer_mutex);
      const auto due = [&] {
        return sync.checkpoint_wanted.load() && std::chrono::steady_clock::now() >= sync.checkpoint_retry_at;
      };
      const auto ready = [&] { return sync.stop || sync.work || due(); };
      if (sync.checkpoint_wanted.load()) {
        sync.indexer_cv.wait_until(lock, sync.checkpoint_retry_at, ready);
      } else {
        sync.indexer_cv.wait(lock, ready);
      }
      if (sync.stop) return;
      work = std::exchange(sync.work, false);
      checkpoint = due();
    }
    if (work && !index_pending()) {
      // An exclusive call holds the graph and indexes what is pending
      // itself; look again once it may be done.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::lock_guard lock(sync.indexer_mutex);
      sync.work = true;
      continue;
    }
    // Beside the writes: the writer whose group found the log over its
    // bound has returned. A failure is kept for the callers to hear of.
    if (checkpoint) {
      try {
        run_automatic_checkpoint(true);
      } catch (const std::exception& e) {
        note_indexer_failure(Error(ErrorKind::Internal, std::string("Automatic checkpoint failed: ") + e.what()));
      }
    }
  }
}

bool VectorStore::index_pending() {
  StoreSync& sync = *sync_;
  std::unique_lock indexing(sync.indexing, std::try_to_lock);
  if (!indexing.owns_lock()) return false;
  // Nothing escapes this thread: a round that throws leaves its records
  // pending (searches scan them exactly) and its failure for the next
  // call to report.
  try {
    while (index_round()) {
      if (sync.indexer_interrupt.requested()) break;
    }
  } catch (const std::exception& e) {
    note_indexer_failure(Error(ErrorKind::Internal, std::string("Background indexing failed: ") + e.what()));
  } catch (...) {
    note_indexer_failure(Error(ErrorKind::Internal, "Background indexing failed"));
  }
  return true;
}

void VectorStore::note_indexer_failure(Error error) {
  StoreSync& sync = *sync_;
  {
    std::lock_guard lock(sync.indexer_mutex);
    ++sync.failures;
    if (!sync.indexer_error.has_value()) sync.indexer_error = std::move(error);
  }
  sync.indexer_cv.notify_all();
}

std::optional<Error> VectorStore::take_indexer_failure() {
  std::lock_guard lock(sync_->indexer_mutex);
  return std::exchange(sync_->indexer_error, std::nullopt);
}

bool VectorStore::index_round() {
  StoreSync& sync = *sync_;
  std::size_t taken = 0;
  bool build = false;
  std::vector<std::uint32_t> slots;
  std::uint32_t dims = 0;
  {
    std::shared_lock state(sync.state);
    dims = records.dimensions();
    taken = sync.pending.size();
    if (taken == 0) return false;
    build = !segments.has_value();
    if (build) {
      slots.reserve(records.live_count());
      records.for_each_live([&](std::uint32_t slot, const Record&) { slots.push_back(slot); });
    } else {
      slots.reserve(taken);
      for (std::size_t i = 0; i < taken; ++i) {
        if (records.get_by_slot(sync.pending[i]) != nullptr) slots.push_back(sync.pending[i]);
      }
    }
  }
  if (sync.index_round_hook) sync.index_round_hook();
  // Only holders of sync.indexing change the graph, so it is read here
  // without the state lock; searches go on reading it meanwhile. The rows
  // read are those of committed records, which never change.
  std::optional<hnsw::SegmentManager> next;
  bool ok = true;
  if (build) {
    if (!slots.empty()) {
      auto built = hnsw::SegmentManager::build_borrowing(segment_config(dims), records.vectors(),
                                                         std::move(slots));
      if (built.ok()) {
        next = std::move(built).value();
      } else {
        ok = false;
      }
    }
  } else if (!slots.empty()) {
    next = segments->clone();
    const std::size_t held = next->mutable_segment().len();
    // Copying a large segment for a few records costs more than the
    // records: it is frozen instead, and a small one takes them.
    if (held > MUTABLE_COPY_MIN && held > MUTABLE_COPY_PER_RECORD * slots.size()) ok = next->freeze_mutable().ok();
    if (ok) ok = next->insert_rows(records.vectors(), slots).ok();
  }
  if (!ok) {
    std::lock_guard lock(sync.indexer_mutex);
    ++sync.failures;
    sync.indexer_cv.notify_all();
    return false;
  }
  std::optional<hnsw::SegmentManager> old;
  {
    std::unique_lock state(sync.state);
    if (next.has_value()) {
      old = std::move(segments);
      segments = std::move(next);
    }
    sync.pending.erase(sync.pending.begin(), sync.pending.begin() + static_cast<std::ptrdiff_t>(taken));
  }
  old.reset();  // outside the exclusive section
  {
    std::lock_guard lock(sync.indexer_mutex);
    sync.indexed += taken;
  }
  sync.indexer_cv.notify_all();
  return true;
}

void VectorStore::wait_for_indexed(std::uint64_t target) {
  StoreSync& sync = *sync_;
  std::unique_lock lock(sync.indexer_mutex);
  const std::uint64_t failures = sync.failures;
  // The write is committed: a caller that asks it to stop stops waiting,
  // and the indexer goes on without it.
  while (!sync.indexer_cv.wait_for(lock, std::chrono::milliseconds(20), [&] {
    return sync.indexed >= target || sync.failures != failures || sync.stop;
  })) {
    if (Interrupt::current_requested()) return;
  }
}

void VectorStore::wait_for_graph() {
  std::uint64_t target = 0;
  {
    std::lock_guard lock(sync_->indexer_mutex);
    target = sync_->queued;
  }
  wait_for_indexed(target);
}

}  // namespace kelvara::store
