// The store's concurrency: which calls run side by side, what a search sees,
// and the state that coordinates them (owned by each VectorStore).
//
//   reads      searches (vector, filtered, text, hybrid, batch, multi-vector),
//              lookups, counts and iteration run side by side, with each
//              other and with writes. A read holds the state lock's shared
//              side for its whole length.
//   writes     set, set_batch, set_rows, delete, update and the other record
//              writes validate side by side under the shared side. Their log
//              entries are synced in groups: a writer arriving while a sync
//              runs queues, and the next sync covers every queued writer
//              (group commit). A group is applied to the record table, the
//              metadata index and the text index under the exclusive side,
//              in log order; that section is all a read ever waits for. It
//              applies the whole group (a search sees a list whole or not
//              at all), and only that: the record table's growth for the
//              group's new records (a larger id map, a longer slot list) is
//              built before it on copies, under the shared side, and what
//              the group replaced or consumed is freed after it, so its
//              length follows the group's size, not the table's.
//   graph      new records reach the graph outside every section a read
//              waits for: the store's indexer thread copies the small
//              mutable segment, inserts the records into the copy and swaps
//              it in under a short exclusive section. Until then the records
//              are `pending`, and every search scans them exactly and merges
//              them into its results. A write of many records returns once
//              the graph holds them (so a load leaves a searchable graph);
//              small writes return once durable and visible.
//   maintenance
//              flush (automatic checkpoints included) and compact: one at a
//              time (the checkpoint claim), no write in flight (new writes
//              wait at the gate), the pending records indexed first, the
//              indexer held off; reads go on beside them. They read the
//              store under the state lock's shared side and take the
//              exclusive side only to publish what searches read (the text
//              index's commit, a compaction's swap, the checkpoint's
//              bookkeeping).
//   checkpoint
//              a flush that appends to the data file holds the access only
//              for its cut (the text index's commit, and a snapshot: the
//              log's end, the slot count, the tombstones, copies of the
//              records it appends and of the metadata rewritten in place, a
//              clone of the graph) and for its end (the log restarted with
//              the entries written since the cut, the bookkeeping). Between
//              them it writes the segment directory and the data file from
//              the snapshot, keeping only the checkpoint claim: writes log,
//              apply and return, and the indexer takes their records into
//              the live graph. Exclusive calls, compactions' accesses and
//              other checkpoints wait for the claim. Whole-file checkpoints
//              (the first, after a compaction, of a multi-vector store) and
//              an SQ8 graph's (its mutable segment is frozen for the save
//              and replaces the live one) hold the access throughout. An
//              automatic checkpoint runs on the indexer thread once a
//              group's leader finds the log above its bound: the writes,
//              that one included, return at once and wait only for its cut
//              and its end (a write of more records than the bound waits
//              for it after its access ends). While it waits for its access
//              it gives up whenever records wait for the graph, which only
//              that thread indexes. A failure is kept, told once, and tried
//              again after a pause that doubles up to a minute. The log
//              counts towards its bound only what follows the cut of a
//              checkpoint writing its files, so the writes made meanwhile
//              may take it past the bound by what one checkpoint's length
//              lets through.
//   compaction
//              takes maintenance access for two short sections only: a
//              snapshot (the renumbered copy of the record table, the
//              tombstones and slot count of that moment, a clone of the
//              graph) and, once its table, graph, metadata index and token
//              storage are built, a catch-up and swap. Between them it
//              holds no lock: reads, writes, the indexer and checkpoints go
//              on. Each write group applied meanwhile notes the slots it
//              changed in place (`changed_in_place`). A first catch-up
//              copies, under the state lock's shared side alone, what
//              changed since (deletes, records appended since, in-place
//              changes), then applies it to the new table and inserts the
//              appended records into the new graph with no lock; the
//              second, under the access, takes what was written during the
//              first, before the swap. Its checkpoint of the renumbered
//              store still holds the gate. One compaction runs
//              at a time: a second one waits for the first, its access
//              given back meanwhile. Exclusive calls run during the build;
//              closing (discard()) waits until the build no longer reads
//              the store, and the compaction then ends with "Database is
//              closed".
//   exclusive  close, rebuild, optimize, enabling text search and setting ef
//              run alone: no write in flight, the pending records indexed
//              first (close leaves them when more wait than writes ever
//              leave behind, stopping the indexer's round at once), no read
//              running. A commit by a caller that holds no write access
//              runs under this access too.
//
// What a search sees: every write acknowledged before it began, exactly
// once and whole (a write's group is applied under one exclusive section),
// and nothing of a write that has not been applied.
//
// Lock order: checkpoint, then gate, then indexing, then state. The
// group-commit queue and the indexer's mutex are leaves.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "store/layers.h"
#include "types/bitmap.h"
#include "types/error.h"
#include "types/interrupt.h"
#include "types/rw_lock.h"

namespace kelvara::store {

// A write whose records are more than this waits until the graph holds
// them before it returns.
inline constexpr std::size_t WAIT_FOR_GRAPH_MIN = 1024;
// With more pending records than this, every write waits for the graph to
// take its records (the exact scan of pending records stays short).
inline constexpr std::size_t PENDING_MAX = 16384;
// A mutable segment larger than this is frozen rather than copied for an
// update that inserts fewer than 1 / MUTABLE_COPY_PER_RECORD of its size.
inline constexpr std::size_t MUTABLE_COPY_MIN = 32768;
inline constexpr std::size_t MUTABLE_COPY_PER_RECORD = 256;

struct GroupWriter;

struct StoreSync {
  // The checkpoint claim, taken before the gate by exclusive and
  // maintenance calls: a checkpoint keeps it while it writes its files with
  // the gate given back, so that no other checkpoint, compaction swap or
  // exclusive call runs meanwhile, and none of them waits at the gate
  // (where it would hold up the writes).
  std::mutex checkpoint;
  // Writes hold the shared side for their whole call, exclusive and
  // maintenance calls the exclusive side: no write is in flight during them.
  RwLock gate;
  // The store's state (records, metadata index, text index, graph,
  // pending): reads and validation hold the shared side; applying a write
  // group, publishing a graph and exclusive calls the exclusive side.
  mutable RwLock state;
  // The thread inside an exclusive call, if any (its writes commit directly).
  std::atomic<std::thread::id> exclusive_owner{};
  // Set once the database is closed; guarded by `state`.
  bool closed = false;
  // A group's leader found the log above its bound: the indexer thread
  // checkpoints beside the writes (retried after checkpoint_retry_at when
  // the last one failed).
  std::atomic<bool> checkpoint_wanted{false};
  // The last automatic checkpoint's failure, until one succeeds; whether a
  // caller has been told of it; when the next one may run, and the pause
  // after a failure, doubled by each failure in a row. Guarded by
  // indexer_mutex.
  std::optional<Error> checkpoint_error;
  bool checkpoint_error_told = false;
  std::chrono::steady_clock::time_point checkpoint_retry_at{};
  std::chrono::milliseconds checkpoint_backoff{0};
  // While a checkpoint writes its files: where the log ended at its cut
  // (the entries before it are that checkpoint's, and count no more
  // towards the log's bound). Set and cleared with the gate's exclusive
  // side held, read under its shared side at least.
  std::uint64_t log_cut_entries = 0;
  std::uint64_t log_cut_bytes = 0;

  // Group commit: writers queue; the front one leads a group.
  std::mutex queue_mutex;
  std::condition_variable queue_cv;
  std::deque<GroupWriter*> queue;

  // Held by whoever changes the graph: the indexer's round, exclusive and
  // maintenance calls.
  std::mutex indexing;
  // Record slots committed with a graph insert still to come, in commit
  // order; guarded by `state`.
  std::vector<std::uint32_t> pending;

  // The compaction under way, if any: `compacting` from its snapshot to
  // the end of its swap, `building` while it reads the store without a
  // lock, `abandoned` once the store was discarded under it. All guarded
  // by compaction_mutex.
  std::mutex compaction_mutex;
  std::condition_variable compaction_cv;
  bool compacting = false;
  bool building = false;
  bool abandoned = false;
  // While a compaction builds aside: the slots of its snapshot's table
  // that write groups changed in place since (metadata updates). Switched
  // on and off only with the gate's exclusive side held; added to under the
  // state lock's exclusive side, read under its shared side at least.
  bool track_in_place = false;
  Bitmap changed_in_place;

  // The indexer thread and the writers that wait for it.
  std::mutex indexer_mutex;
  std::condition_variable indexer_cv;
  std::thread indexer;
  bool stop = false;          // guarded by indexer_mutex
  bool work = false;          // guarded by indexer_mutex
  std::uint64_t queued = 0;   // slots ever made pending; guarded by indexer_mutex
  std::uint64_t indexed = 0;  // of them, taken by the graph or dropped
  std::uint64_t failures = 0; // rounds that failed
  // The first failure the indexer thread met and no call has reported yet;
  // guarded by indexer_mutex.
  std::optional<Error> indexer_error;

  // Tests only (VectorStoreTestHooks::before_commit, during_index_round).
  std::function<void()> before_commit_hook;
  std::function<void()> index_round_hook;

  // Requested by stop_indexer(): the indexer's graph update in progress
  // stops between two nodes, and an automatic checkpoint waiting for its
  // access gives up. Installed as the indexer thread's Interrupt.
  Interrupt indexer_interrupt;

  // Stops the indexer thread at once (the pending records stay pending, an
  // automatic checkpoint not begun is dropped). Never called with an access
  // of this store held, except by a caller the indexer cannot wait for (it
  // waits for no lock without checking indexer_interrupt).
  void stop_indexer() {
    {
      std::lock_guard lock(indexer_mutex);
      stop = true;
    }
    indexer_interrupt.request();
    indexer_cv.notify_all();
    if (indexer.joinable()) indexer.join();
    std::lock_guard lock(indexer_mutex);
    stop = false;
    indexer_interrupt.clear();
  }
  bool is_exclusive_owner() const { return exclusive_owner.load(std::memory_order_relaxed) == std::this_thread::get_id(); }
};

// A VectorStore's StoreSync, which never moves while the store lives: moving
// a store stops the source's indexer first (the moved store starts its own
// when a write needs it).
class SyncHolder {
 public:
  SyncHolder() : sync_(std::make_unique<StoreSync>()) {}
  SyncHolder(SyncHolder&& other) noexcept {
    other.stop();
    sync_ = std::move(other.sync_);
  }
  SyncHolder& operator=(SyncHolder&& other) noexcept {
    if (this == &other) return *this;
    stop();
    other.stop();
    sync_ = std::move(other.sync_);
    return *this;
  }
  ~SyncHolder() { stop(); }

  StoreSync& operator*() const { return *sync_; }
  StoreSync* operator->() const { return sync_.get(); }
  StoreSync* get() const { return sync_.get(); }
  void stop() {
    if (sync_) sync_->stop_indexer();
  }
  std::unique_ptr<StoreSync> take() {
    stop();
    return std::move(sync_);
  }
  void adopt(std::unique_ptr<StoreSync> sync) { sync_ = std::move(sync); }

 private:
  std::unique_ptr<StoreSync> sync_;
};

}  // namespace kelvara::store
