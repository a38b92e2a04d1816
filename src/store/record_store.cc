#include "store/record_store.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "vector/hnsw/worker_pool.h"

namespace kelvara::store {
namespace {

// Old slots one task of compacted() takes.
constexpr std::size_t COMPACT_GRAIN = 16384;

}  // namespace

std::size_t IdHash::operator()(std::string_view s) const noexcept {
  // FNV-style multiply over 8-byte words, then a final avalanche: fast and
  // the same in every process.
  constexpr std::uint64_t K = 0x9E3779B97F4A7C15ull;
  std::uint64_t h = s.size() * K;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    __builtin_memcpy(&w, s.data() + i, 8);
    h = (h ^ w) * K;
    h ^= h >> 29;
  }
  std::uint64_t tail = 0;
  for (std::size_t j = 0; i + j < s.size(); ++j) tail |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(s[i + j])) << (8 * j);
  h = (h ^ tail) * K;
  h ^= h >> 32;
  h *= 0xD6E8FEB86659FD93ull;
  h ^= h >> 32;
  return static_cast<std::size_t>(h);
}

RecordStore RecordStore::from_snapshot(std::vector<std::optional<Record>> slots, VectorRows vectors,
                                       Bitmap deleted) {
  RecordStore t(static_cast<std::uint32_t>(vectors.dimensions()));
  t.vectors_ = std::move(vectors);
  std::size_t count = t.vectors_.size();
  if (count > SLOT_LIMIT) count = SLOT_LIMIT;
  // One slot per row: records without a row are left out below.
  slots.resize(count);
  t.slots_ = std::move(slots);
  // Tombstones past the list would bury the records later appended there.
  if (!deleted.isEmpty() && deleted.maximum() >= t.slots_.size()) {
    Bitmap beyond;
    beyond.addRange(t.slots_.size(), std::uint64_t{deleted.maximum()} + 1);
    deleted -= beyond;
  }
  t.deleted_ = std::move(deleted);
  // Sized once for every slot, not rehashed as the ids arrive.
  const auto key = t.id_key();
  t.id_to_slot_.reserve(t.slots_.size(), key);
  for (std::size_t s = 0; s < t.slots_.size(); ++s) {
    const auto slot = static_cast<std::uint32_t>(s);
    auto& rec = t.slots_[s];
    if (!rec.has_value()) continue;
    rec->vector = t.vectors_.row(s);
    if (rec->metadata && is_empty_metadata(*rec->metadata)) rec->metadata.reset();
    if (t.deleted_.contains(slot)) continue;
    if (const auto earlier = t.id_to_slot_.assign(rec->id, slot, key)) {
      // One id live twice: the later slot wins, as a replay would leave it.
      t.deleted_.add(*earlier);
    } else {
      ++t.live_count_;
    }
  }
  return t;
}

StoreResult<std::uint32_t> RecordStore::upsert(std::string id, std::span<const float> vector,
                                               std::optional<Json> metadata) {
  if (dimensions_ != 0 && vector.size() != dimensions_) {
    return Err(Error(ErrorKind::Dimension, "Vector dimension mismatch: expected " + std::to_string(dimensions_) +
                                               ", got " + std::to_string(vector.size())));
  }
  if (vector.empty()) return Err(Error(ErrorKind::Dimension, "Vector dimension must be greater than 0"));
  if (dimensions_ == 0 && vector.size() > SLOT_LIMIT - 1)
    return Err(Error(ErrorKind::Dimension, "dimensions overflow u32"));
  if (!has_room_for(1)) {
    return Err(Error(ErrorKind::InvalidArgument, "Record table is full: " + std::to_string(slots_.size()) + " slots in use"));
  }
  if (dimensions_ == 0) {
    // Rows of dimension 0 exist only for slots without a record (a table
    // from a snapshot without vectors): they become zero rows of the length
    // now fixed.
    dimensions_ = static_cast<std::uint32_t>(vector.size());
    VectorRows fresh(dimensions_);
    for (std::size_t s = 0; s < vectors_.size(); ++s) fresh.append_zeros();
    vectors_ = std::move(fresh);
  }
  if (metadata && is_empty_metadata(*metadata)) metadata.reset();
  const auto slot = static_cast<std::uint32_t>(slots_.size());
  const std::size_t row = vectors_.append(vector);
  Record& stored = slots_.emplace_back(std::in_place, std::move(id), std::move(metadata)).value();
  stored.vector = vectors_.row(row);
  // The record is in place first: the map reads ids through the slots.
  if (const auto earlier = id_to_slot_.assign(stored.id, slot, id_key())) {
    if (!deleted_.contains(*earlier)) {
      deleted_.add(*earlier);
      --live_count_;
    }
  }
  ++live_count_;
  touch();
  return slot;
}

void RecordStore::reserve(std::size_t n) {
  if (slots_.size() + n > slots_.capacity()) slots_.reserve(std::max(slots_.size() + n, slots_.capacity() * 2));
  id_to_slot_.reserve(id_to_slot_.size() + n, id_key());
}

RecordStore::Room RecordStore::room_for(std::size_t n) const {
  Room room;
  room.ids = id_to_slot_.grown_for(n, id_key());
  if (slots_.size() + n > slots_.capacity()) {
    // Copied, not moved: readers still read the records in place.
    room.slots.emplace();
    room.slots->reserve(std::max(slots_.capacity() * 2, slots_.size() + n));
    room.slots->assign(slots_.begin(), slots_.end());
  }
  return room;
}

RecordStore::Room RecordStore::adopt_room(Room room) {
  Room old;
  if (room.slots.has_value()) {
    old.slots = std::exchange(slots_, std::move(*room.slots));
  }
  // The id map reads ids through the slots, which are the same ids in the
  // same slots after the exchange above.
  if (room.ids.has_value()) old.ids = std::exchange(id_to_slot_, std::move(*room.ids));
  return old;
}

std::optional<std::uint32_t> RecordStore::delete_(std::string_view id) {
  const auto found = id_to_slot_.find(id, id_key());
  if (!found) return std::nullopt;
  const std::uint32_t slot = *found;
  if (deleted_.contains(slot)) return std::nullopt;
  deleted_.add(slot);
  if (live_count_ > 0) --live_count_;
  (void)id_to_slot_.erase(id, id_key());
  touch();
  return slot;
}

std::optional<std::uint32_t> RecordStore::slot_of(std::string_view id) const {
  const auto found = id_to_slot_.find(id, id_key());
  if (!found || !is_live(*found)) return std::nullopt;
  return found;
}

const Record* RecordStore::get(std::string_view id) const {
  auto slot = slot_of(id);
  return slot ? get_by_slot(*slot) : nullptr;
}

const Record* RecordStore::get_by_slot(std::uint32_t slot) const {
  if (!is_live(slot) || !slots_[slot].has_value()) return nullptr;
  return &*slots_[slot];
}

std::vector<std::pair<std::uint32_t, const Record*>> RecordStore::iter_live() const {
  std::vector<std::pair<std::uint32_t, const Record*>> out;
  out.reserve(live_count_);
  for_each_live([&](std::uint32_t slot, const Record& r) { out.emplace_back(slot, &r); });
  return out;
}

StoreResult<void> RecordStore::update_metadata(std::uint32_t slot, Json metadata) {
  if (!is_live(slot) || !slots_[slot].has_value())
    return Err(Error(ErrorKind::NotFound, "Slot " + std::to_string(slot) + " not found"));
  if (is_empty_metadata(metadata)) {
    slots_[slot]->metadata.reset();
  } else {
    slots_[slot]->metadata = std::move(metadata);
  }
  rewritten_metadata_.add(slot);
  touch();
  return {};
}

IdMap RecordStore::id_to_slot() const {
  IdMap out;
  out.reserve(id_to_slot_.size());
  id_to_slot_.for_each([&](std::uint32_t slot) { out.emplace(slots_[slot]->id, slot); });
  return out;
}

std::vector<std::pair<std::uint32_t, Json>> RecordStore::export_metadata() const {
  std::vector<std::pair<std::uint32_t, Json>> out;
  for (std::size_t s = 0; s < slots_.size(); ++s) {
    if (slots_[s].has_value() && slots_[s]->metadata.has_value()) {
      out.emplace_back(static_cast<std::uint32_t>(s), *slots_[s]->metadata);
    }
  }
  return out;
}

std::uint64_t RecordStore::next_version() {
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

RecordStore::Compacted RecordStore::compacted() const {
  Compacted out{RecordStore(dimensions_), SlotRemap(), std::vector<std::uint32_t>(slots_.size(), DROPPED_SLOT)};
  RecordStore& t = out.table;
  t.slot_limit_ = slot_limit_;
  // The old slots go in runs of COMPACT_GRAIN, one task each: a run's kept
  // records are counted first, so that each run knows its first new slot,
  // then copied into place. This table is only read meanwhile.
  const std::size_t n = slots_.size();
  const std::size_t runs = (n + COMPACT_GRAIN - 1) / COMPACT_GRAIN;
  const auto kept = [&](std::size_t s) {
    return slots_[s].has_value() && !deleted_.contains(static_cast<std::uint32_t>(s));
  };
  std::vector<std::size_t> first(runs + 1, 0);
  vector::hnsw::pool::parallel_for(runs, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) {
      std::size_t count = 0;
      for (std::size_t s = r * COMPACT_GRAIN; s < std::min(n, (r + 1) * COMPACT_GRAIN); ++s) count += kept(s) ? 1 : 0;
      first[r + 1] = count;
    }
  });
  for (std::size_t r = 0; r < runs; ++r) first[r + 1] += first[r];
  const std::size_t live = first[runs];

  // The rows, made up front (uninitialised) and filled by the tasks: the
  // new table starts empty, so each run of rows after the first starts a
  // chunk, and row i lies in chunk i / rows_per_chunk().
  std::vector<float*> chunk_start;
  const std::size_t dims = dimensions_;
  const std::size_t per_chunk = t.vectors_.rows_per_chunk();
  t.vectors_.reserve(live);
  if (dims == 0) {
    for (std::size_t i = 0; i < live; ++i) t.vectors_.append_zeros();
  } else {
    for (std::size_t made = 0; made < live;) {
      const std::span<float> run = t.vectors_.append_uninitialized_run(live - made);
      chunk_start.push_back(run.data());
      made += run.size() / dims;
    }
  }
  t.slots_.resize(live);
  out.remap.resize(live);
  vector::hnsw::pool::parallel_for(runs, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) {
      std::size_t to = first[r];
      for (std::size_t s = r * COMPACT_GRAIN; s < std::min(n, (r + 1) * COMPACT_GRAIN); ++s) {
        if (!kept(s)) continue;
        const auto new_slot = static_cast<std::uint32_t>(to);
        out.new_slot[s] = new_slot;
        out.remap[to] = {static_cast<std::uint32_t>(s), new_slot};
        Record& copied = t.slots_[to].emplace(slots_[s]->id, slots_[s]->metadata);
        if (dims == 0) {
          copied.vector = t.vectors_.row(to);
        } else {
          float* row = chunk_start[to / per_chunk] + (to % per_chunk) * dims;
          std::memcpy(row, vectors_.row(s).data(), dims * sizeof(float));
          copied.vector = std::span<const float>(row, dims);
        }
        ++to;
      }
    }
  });
  t.live_count_ = static_cast<std::uint32_t>(live);

  // The id map: this table's, with every slot renumbered (the ids are the
  // same, so every entry keeps its bucket). Built anew, reading the new
  // records' ids, should an entry name a slot that was not kept.
  const auto key = t.id_key();
  t.id_to_slot_ = id_to_slot_;
  if (!t.id_to_slot_.renumber(out.new_slot, DROPPED_SLOT) || t.id_to_slot_.size() != live) {
    t.id_to_slot_.clear();
    t.id_to_slot_.reserve(live, key);
    for (std::size_t s = 0; s < live; ++s) (void)t.id_to_slot_.assign(t.slots_[s]->id, static_cast<std::uint32_t>(s), key);
  }
  return out;
}

}  // namespace kelvara::store
