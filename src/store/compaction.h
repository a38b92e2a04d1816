// One compaction of a VectorStore (VectorStore::compact()), as its steps:
// the claim, the snapshot, the build aside, the two catch-ups, the swap and
// the checkpoint of the renumbered store. Compaction::run() takes them in
// that order; each step's comment says under which access it runs
// (concurrency.h, "compaction", describes the protocol).
//
// Thread safety: a Compaction belongs to the one thread inside compact(),
// which holds maintenance access to the store, runs inside an exclusive
// call, or uses the store alone; nothing else touches its state.
//
// Invariants, between the steps from the snapshot to the swap:
//  1. new_slot_[s] is old slot s's slot in table_, or hnsw::REMOVED_NODE,
//     for every s < seen_slots_.
//  2. table_, index_ and tokens_ hold, renumbered, the live store's records
//     as they were when it had seen_slots_ slots and the tombstones
//     seen_deleted_.
//  3. graph_, once made, holds every live record of table_ but those the
//     last apply_writes() appended, until settle_graph() takes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "store/vector_store.h"

namespace kelvara::store {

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

class Compaction {
 public:
  // "store" must outlive the compaction; the calling thread holds the
  // access compact() is called under.
  explicit Compaction(VectorStore& store);
  Compaction(const Compaction&) = delete;
  Compaction& operator=(const Compaction&) = delete;

  // The steps in order; gives the number of tombstones removed (0: nothing
  // changed). Messages and failures are compact()'s.
  StoreResult<std::size_t> run();

 private:
  // A record appended to the live table since the last catch-up.
  struct Appended {
    std::uint32_t slot = 0;
    std::string id;
    std::vector<float> vector;
    std::optional<Json> metadata;
    std::vector<float> tokens;  // token_count rows of token_dim floats
    std::size_t token_dim = 0, token_count = 0;
  };
  // What the writes did since seen_slots_ and seen_deleted_, copied from
  // the live store.
  struct Writes {
    Bitmap deleted;                                        // the live tombstones
    std::vector<std::pair<std::uint32_t, Json>> changed;   // old slot, its metadata now
    std::vector<Appended> appended;
    std::size_t end = 0;                                   // the live slot count
  };

  // ---- the steps ----
  // Takes the claim: one compaction at a time, a second one waiting for
  // the first with its maintenance access given back meanwhile. Inside an
  // exclusive call nothing runs beside it: no claim is taken, and a
  // compaction building meanwhile refuses the call.
  StoreResult<void> claim();
  // 1. Under maintenance access, no write in flight: the renumbered record
  //    table, the slot count and tombstones of this moment, a clone of the
  //    graph, a copy of the token storage; in-place changes tracked from
  //    here on.
  StoreResult<void> take_snapshot();
  // 2. With the access given back (MaintenancePause), holding no lock a
  //    write needs: the metadata index, graph and token storage for the new
  //    table, then the first catch-up. The access is held again when it
  //    returns, on every path.
  StoreResult<void> build_aside();
  //    Its parts, holding no lock: they read only the new table and the
  //    rows of the old slots, which never change (the live table only
  //    appends meanwhile).
  StoreResult<void> index_metadata();
  StoreResult<void> make_graph();
  StoreResult<void> compact_tokens();
  //    The first catch-up: the writes copied under the state lock's shared
  //    side alone (when `paused`; otherwise this thread keeps every other
  //    out already), applied with no lock, the records they appended
  //    inserted into the new graph.
  StoreResult<void> first_catch_up(bool paused);
  // Under maintenance access again: a store closed during the build ends
  // the compaction with "Database is closed".
  StoreResult<void> refuse_if_closed() const;
  // 3. Under maintenance access, no write in flight: the writes made
  //    during the first catch-up, their records straight into the new graph
  //    (still this call's own).
  StoreResult<void> last_catch_up();
  // 4. The swap, in one short exclusive section (publish()); the old table
  //    and graph freed after it, the graph before the rows it borrowed.
  void swap();
  // 5. Under maintenance access: a persistent store writes the renumbered
  //    records as a checkpoint.
  StoreResult<void> checkpoint();

  // ---- the catch-ups' parts ----
  // Copies what the writes did from the live store; the caller holds the
  // state lock's shared side at least.
  Writes read_writes() const;
  // Applies it to the new table, index and tokens, holding no lock:
  // records tombstoned since go at their new slots first; the slots changed
  // in place get their current metadata (again, if an earlier round copied
  // them already); the appended records follow. Gives their new slots.
  StoreResult<std::vector<std::uint32_t>> apply_writes(Writes writes);
  //    Its parts: the records tombstoned since `seen_deleted_` taken out of
  //    the new table and index; the current metadata of the slots changed
  //    in place put in; the records appended since (up to the live slot
  //    count `end`) added, giving their new slots.
  void drop_deleted(const Bitmap& deleted);
  StoreResult<void> update_changed(std::vector<std::pair<std::uint32_t, Json>>& changed);
  StoreResult<std::vector<std::uint32_t>> add_appended(std::vector<Appended>& records, std::size_t end);
  // Both at once, for a caller that keeps writes out.
  StoreResult<std::vector<std::uint32_t>> catch_up();
  // Brings the new graph up to date with the records `appended` since it
  // was made, in the settings of the store's graph at the catch-up: built
  // again over the new table (which holds them) when an exclusive call
  // changed those settings meanwhile, else the records inserted.
  StoreResult<void> settle_graph(const hnsw::SegmentConfig& settings, std::span<const std::uint32_t> appended);
  // A graph built anew over the new table's live records with `settings`,
  // reading its rows.
  StoreResult<void> build_over_table(const hnsw::SegmentConfig& settings);
  // The settings of the graph the store holds now; under the state lock.
  hnsw::SegmentConfig live_settings() const;
  // The slots of the snapshot's table changed in place since (none inside
  // an exclusive call, where no write runs beside the compaction).
  const Bitmap& changed_in_place() const;

  VectorStore& store_;
  StoreSync& sync_;
  // Declared first among the owned state: given back last.
  std::optional<CompactionClaim> claim_;
  const Interrupt* stop_;

  // ---- the snapshot ----
  RecordStore::Compacted compacted_;
  // The new table, index and token storage, swapped in at the end.
  RecordStore& table_ = compacted_.table;
  metadata::MetadataIndex index_;
  std::optional<muvera::MultiVecStorage> tokens_;
  std::vector<std::uint32_t> new_slot_;
  hnsw::SegmentConfig config_{0};
  // The clone of the store's graph, until it is repaired.
  std::optional<hnsw::SegmentManager> source_;
  std::size_t seen_slots_ = 0;
  Bitmap seen_deleted_;
  const Bitmap no_change_;

  // The new graph; declared after the table whose rows it borrows.
  std::optional<hnsw::SegmentManager> graph_;
  // What the swap replaced and frees after the checkpoint.
  std::optional<metadata::MetadataIndex> old_index_;
  std::optional<muvera::MultiVecStorage> old_tokens_;
};

}  // namespace kelvara::store
