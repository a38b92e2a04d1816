// RecordStore: the store's authoritative table of records (string id,
// full-precision vector, optional JSON metadata), addressed by slot. Slots
// are handed out in insertion order and never reused: replacing or deleting
// a record tombstones its slot, and only compaction renumbers
// (compacted() makes the renumbered table).
//
// Thread safety: none of its own; the database object's lock guards it.
//
// Invariants:
//  1. A slot is live when it lies inside slots() and is not in deleted().
//     The live slots that hold a record are exactly the targets of the id
//     map, and live_count() counts them; a live slot may hold no record
//     (a table rebuilt from persisted data that lacked one).
//  2. A tombstoned slot keeps its record until compaction: readers test
//     liveness, never the presence of a record alone.
//  3. Vectors are held once, in one VectorRows table: row s is slot s's
//     vector (zeros for a slot without one), and a record's `vector` views
//     its row. Rows never move, so a record's view stays valid while the
//     table grows; compacted() makes new rows and new views. An SQ8
//     database's table borrows the rows its data file holds from a map of
//     the file (VectorRows' borrowed chunks).
//  4. Once dimensions() is non-zero every row has exactly that length, and
//     vectors().size() == slots().size().
//  5. slots().size() never exceeds slot_limit() (2^32: slots are u32).
//  6. No record's metadata is the empty object: the table keeps none for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "store/id_index.h"
#include "store/layers.h"
#include "types/bitmap.h"
#include "types/vector_rows.h"

#include "types/error.h"
#include "store/filter.h"

namespace kelvara::store {

struct Record {
  std::string id;
  // The slot's row of the table's VectorRows (set by the table).
  std::span<const float> vector;
  // None for a record without metadata. The table keeps the empty object
  // as none (it stands for a record without metadata, and readers judge the
  // empty object in its place), so a record written without metadata holds
  // no JSON value of its own and a checkpoint lists no text for it.
  std::optional<Json> metadata;

  Record() = default;
  Record(std::string id_, std::optional<Json> metadata_) : id(std::move(id_)), metadata(std::move(metadata_)) {}
};

// Fast unseeded hash of id bytes; also looks up string_views without a copy.
struct IdHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept;
};
// A copy of the id map, for checks and tests.
using IdMap = std::unordered_map<std::string, std::uint32_t, IdHash, std::equal_to<>>;

// Whether `metadata` is the empty object, which a record keeps as none.
inline bool is_empty_metadata(const Json& metadata) { return metadata.is_object() && metadata.empty(); }

// What compacted() gives a slot it drops.
inline constexpr std::uint32_t DROPPED_SLOT = 0xFFFFFFFFu;

// Old slot to new slot, ascending by old slot.
using SlotRemap = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

class RecordStore {
 public:
  // Slots are unsigned 32-bit: 0 .. 2^32 - 1.
  static constexpr std::uint64_t SLOT_LIMIT = std::uint64_t{1} << 32;

  explicit RecordStore(std::uint32_t dimensions = 0) : vectors_(dimensions), dimensions_(dimensions) {}

  // A table over persisted slots that adopts `vectors` as its rows (row s
  // is slot s's vector; the records' own views are ignored), trusting
  // nothing: a record without a row is left out, its slot empty and
  // tombstoned; when two live slots carry one id, the later one wins and the
  // earlier is tombstoned; slots past SLOT_LIMIT are dropped; metadata that
  // is the empty object becomes none. The table has
  // one slot per row. Afterwards live_count() equals the id map's size.
  static RecordStore from_snapshot(std::vector<std::optional<Record>> slots, VectorRows vectors, Bitmap deleted);

  // Inserts or replaces `id` in a new slot and returns it. The first vector
  // of a table with dimension 0 fixes the dimension. Fails, changing
  // nothing, with "Vector dimension mismatch: expected {}, got {}",
  // "Vector dimension must be greater than 0", or when the table has no slot
  // left.
  StoreResult<std::uint32_t> upsert(std::string id, std::span<const float> vector, std::optional<Json> metadata);
  // Tombstones the live record of `id` and returns its slot; nothing when the
  // id is not live.
  std::optional<std::uint32_t> delete_(std::string_view id);

  // The live record of `id`, or null.
  const Record* get(std::string_view id) const;
  // The live slot of `id`, if any.
  std::optional<std::uint32_t> slot_of(std::string_view id) const;
  // The record of a live slot, or null.
  const Record* get_by_slot(std::uint32_t slot) const;
  bool is_live(std::uint32_t slot) const { return slot < slots_.size() && !deleted_.contains(slot); }

  std::uint32_t len() const { return live_count_; }
  bool is_empty() const { return live_count_ == 0; }
  std::uint32_t dimensions() const { return dimensions_; }
  // Fixes the dimension when it is still 0; otherwise keeps it.
  void set_dimensions(std::uint32_t d) {
    if (dimensions_ == 0 && d != 0) {
      dimensions_ = d;
      vectors_ = VectorRows(d);
      touch();
      layout_ = next_version();
    }
  }

  // A stamp that changes with every change of the table (unique in the
  // process, so a table that replaces another never shows the old stamp):
  // the flush compares it to skip rewriting an unchanged store.
  std::uint64_t version() const { return version_; }

  // A stamp that changes only when slots are renumbered or their rows
  // replaced (set_dimensions(), a new table such as compacted()'s): while it holds,
  // every slot keeps its id and vector, so a checkpoint that already wrote
  // slots 0..n-1 writes only the slots after them.
  std::uint64_t layout() const { return layout_; }
  // The slots below the table's end whose metadata update_metadata replaced
  // since the last clear_rewritten_metadata() (a checkpoint writes them
  // again).
  const Bitmap& rewritten_metadata() const { return rewritten_metadata_; }
  void clear_rewritten_metadata() { rewritten_metadata_ = Bitmap(); }

  // Calls f(slot, record) for every live slot holding a record, ascending.
  template <typename F>
  void for_each_live(F&& f) const {
    for (std::size_t s = 0; s < slots_.size(); ++s) {
      const auto slot = static_cast<std::uint32_t>(s);
      if (slots_[s].has_value() && !deleted_.contains(slot)) f(slot, *slots_[s]);
    }
  }
  // The (slot, record) pairs of for_each_live, ascending.
  std::vector<std::pair<std::uint32_t, const Record*>> iter_live() const;

  // Replaces the metadata of a live slot's record; "Slot {} not found" when
  // the slot is not live or holds no record.
  StoreResult<void> update_metadata(std::uint32_t slot, Json metadata);

  // The metadata of every slot whose record has some (ascending slot order).
  std::vector<std::pair<std::uint32_t, Json>> export_metadata() const;

  // A new table holding this one's live records renumbered densely in slot
  // order (tombstoned and empty slots dropped), with the old-to-new map.
  // This table is only read: readers go on using it meanwhile, and the
  // caller swaps the new one in. The copy runs on the worker pool.
  struct Compacted;
  Compacted compacted() const;

  // Room for `n` more records (new slots and live ids) without growing
  // the tables one doubling at a time: a large batch's slots are made once,
  // at their size, never copied to a table twice as large. Small batches
  // still grow geometrically.
  void reserve(std::size_t n);

  // Room for `n` more records, made aside: when appending them would grow
  // the id map or the slot list, the grown copies are built here while
  // this table is only read (readers go on using it), and adopt_room() puts
  // them in place in a moment. Nothing when no growth is due.
  struct Room;
  Room room_for(std::size_t n) const;
  // Puts room_for()'s copies in place; the table must not have changed
  // since. Gives back what they replace, for the caller to free later.
  Room adopt_room(Room room);

  // Whether `n` more slots can be appended.
  bool has_room_for(std::uint64_t n) const { return slots_.size() + n <= slot_limit_; }
  std::uint64_t slot_limit() const { return slot_limit_; }
  // Lowers the slot limit so that tests can reach it.
  void set_slot_limit_for_testing(std::uint64_t limit) { slot_limit_ = limit; }

  const std::vector<std::optional<Record>>& slots() const { return slots_; }
  // Row s: slot s's vector (zeros for a slot without a record).
  const VectorRows& vectors() const { return vectors_; }
  const Bitmap& deleted() const { return deleted_; }
  // A copy of the id map: every live id and its slot.
  IdMap id_to_slot() const;
  std::uint32_t live_count() const { return live_count_; }

 private:
  std::vector<std::optional<Record>> slots_;
  VectorRows vectors_;
  Bitmap deleted_;
  // Live id -> slot; the ids are the slots' records' own.
  IdIndex<IdHash> id_to_slot_;
  std::uint32_t live_count_ = 0;
  std::uint32_t dimensions_ = 0;
  std::uint64_t slot_limit_ = SLOT_LIMIT;
  std::uint64_t version_ = next_version();
  std::uint64_t layout_ = next_version();
  Bitmap rewritten_metadata_;

  static std::uint64_t next_version();
  // The id of a slot the id map names (it always holds a record).
  auto id_key() const {
    return [this](std::uint32_t slot) -> std::string_view { return slots_[slot]->id; };
  }
  void touch() { version_ = next_version(); }
};

struct RecordStore::Room {
  std::optional<IdIndex<IdHash>> ids;
  std::optional<std::vector<std::optional<Record>>> slots;
};

struct RecordStore::Compacted {
  RecordStore table;
  SlotRemap remap;
  // new_slot[s]: old slot s's new slot, or DROPPED_SLOT; one entry per old slot.
  std::vector<std::uint32_t> new_slot;
};

}  // namespace kelvara::store
