/*
 * Reads and writes the neighbour rows of a graph under construction. A writer takes the node's
 * lock, stores the ids and publishes the count last; a reader loads the count first and then
 * copies that many ids without locking. Level 0 computes a row's place in one flat array, while
 * the upper levels go through a per-node block that may be absent. Tables must be sized before
 * threads share them, because growing can move the arrays under a reader.
 */
#include "vector/hnsw/neighbor_storage.h"

#include <mutex>
#include <thread>

namespace kelvara::vector::hnsw::neighbor_storage {

void ByteMutex::lock() {
  for (unsigned spins = 0;; ++spins) {
    if (locked_.exchange(1, std::memory_order_acquire) == 0) return;
    // Wait on plain loads so the cache line is not bounced by writes.
    while (locked_.load(std::memory_order_relaxed) != 0) {
      // spins is not reset after a lost exchange, so a thread that has waited this long goes on
      // yielding in later rounds.
      if (++spins >= 64) std::this_thread::yield();
    }
  }
}

// ---- Level 0 ----------------------------------------------------------------

void Level0Storage::ensure_capacity(std::uint32_t node) {
  // Widened before the addition, so that the largest 32-bit node id does not wrap to 0 rows.
  const std::size_t rows = std::size_t{node} + 1;
  if (rows <= rows_) return;
  // The stride is fixed, so existing rows keep their positions and lists. New cells are zero,
  // which makes each new row an empty list.
  data_.resize(rows * stride_);
  write_locks_.resize(rows);
  rows_ = rows;
}

std::vector<std::uint32_t> Level0Storage::get_neighbors(std::uint32_t node) const {
  if (node >= rows_) return {};
  const std::size_t n = std::min<std::size_t>(count_cell(node)->load(std::memory_order_acquire), capacity_);
  const AtomicCell<std::uint32_t>* row = ids_of(node);
  std::vector<std::uint32_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = row[i].load(std::memory_order_relaxed);
  return out;
}

void Level0Storage::set_neighbors(std::uint32_t node, std::span<const std::uint32_t> ids) {
  if (node >= rows_) return;
  std::lock_guard<ByteMutex> guard(write_locks_[node]);
  const std::size_t n = std::min(ids.size(), capacity_);
  AtomicCell<std::uint32_t>* row = ids_of(node);
  for (std::size_t i = 0; i < n; ++i) row[i].store(ids[i], std::memory_order_relaxed);
  // A shorter list leaves old ids behind it: going from 5 ids to 3 does not touch slots 3 and 4,
  // and only the count excludes them.
  count_cell(node)->store(static_cast<std::uint32_t>(n), std::memory_order_release);
}

bool Level0Storage::add_neighbor(std::uint32_t node, std::uint32_t id) {
  if (node >= rows_) return false;
  std::lock_guard<ByteMutex> guard(write_locks_[node]);
  // Relaxed is enough, because counts change only under this mutex and taking it makes the
  // previous writer's count visible.
  const std::size_t c = count_cell(node)->load(std::memory_order_relaxed);
  if (c >= capacity_) return false;
  ids_of(node)[c].store(id, std::memory_order_relaxed);
  count_cell(node)->store(static_cast<std::uint32_t>(c + 1), std::memory_order_release);
  return true;
}

bool Level0Storage::contains(std::uint32_t node, std::uint32_t id) const {
  if (node >= rows_) return false;
  const std::size_t n = std::min<std::size_t>(count_cell(node)->load(std::memory_order_acquire), capacity_);
  const AtomicCell<std::uint32_t>* row = ids_of(node);
  for (std::size_t i = 0; i < n; ++i) {
    if (row[i].load(std::memory_order_relaxed) == id) return true;
  }
  return false;
}

std::size_t Level0Storage::count(std::uint32_t node) const {
  if (node >= rows_) return 0;
  return count_cell(node)->load(std::memory_order_acquire);
}

// ---- Upper levels -----------------------------------------------------------

void UpperLevelStorage::ensure_capacity(std::uint32_t node) {
  const std::size_t rows = std::size_t{node} + 1;
  if (rows <= nodes_.size()) return;
  // Both tables grow together, so a node that passes the size check on locks_ also has an entry in
  // nodes_, though perhaps a null one.
  nodes_.resize(rows);
  locks_.resize(rows);
}

void UpperLevelStorage::allocate_node(std::uint32_t node, std::uint8_t level) {
  ensure_capacity(node);
  auto links = std::make_unique<UpperNodeLinks>();
  // One block holds all levels: with level 2 and rows of 128, level 1 has slots 0 to 127 and level
  // 2 has 128 to 255.
  links->data.resize(std::size_t{level} * max_m_);
  links->counts.resize(level);
  links->max_level = level;
  // This frees any earlier links, so a reader still holding them would be left with a dangling
  // pointer.
  nodes_[node] = std::move(links);
}

std::vector<std::uint32_t> UpperLevelStorage::get_neighbors(std::uint32_t node,
                                                            std::size_t level) const {
  const UpperNodeLinks* links = links_at(node, level);
  if (links == nullptr) return {};
  const std::size_t n =
      std::min<std::size_t>(links->counts[level - 1].load(std::memory_order_acquire), capacity_);
  // Rows are spaced by max_m_, not capacity_. With max_m_ 300, level 2 starts at slot 300 although
  // a row uses at most 255.
  const AtomicCell<std::uint32_t>* row = links->data.data() + (level - 1) * max_m_;
  std::vector<std::uint32_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = row[i].load(std::memory_order_relaxed);
  return out;
}

void UpperLevelStorage::set_neighbors(std::uint32_t node, std::size_t level,
                                      std::span<const std::uint32_t> ids) {
  // Checked before locking because the lock itself is looked up by node; links_at() then covers a
  // missing block or level.
  if (node >= locks_.size()) return;
  std::lock_guard<ByteMutex> guard(locks_[node]);
  UpperNodeLinks* links = links_at(node, level);
  if (links == nullptr) return;
  const std::size_t n = std::min(ids.size(), capacity_);
  AtomicCell<std::uint32_t>* row = links->data.data() + (level - 1) * max_m_;
  for (std::size_t i = 0; i < n; ++i) row[i].store(ids[i], std::memory_order_relaxed);
  // The cast cannot lose anything, as capacity_ is at most 255.
  links->counts[level - 1].store(static_cast<std::uint8_t>(n), std::memory_order_release);
}

bool UpperLevelStorage::add_neighbor(std::uint32_t node, std::size_t level, std::uint32_t id) {
  if (node >= locks_.size()) return false;
  std::lock_guard<ByteMutex> guard(locks_[node]);
  UpperNodeLinks* links = links_at(node, level);
  if (links == nullptr) return false;
  const std::size_t c = links->counts[level - 1].load(std::memory_order_relaxed);
  if (c >= capacity_) return false;
  links->data[(level - 1) * max_m_ + c].store(id, std::memory_order_relaxed);
  links->counts[level - 1].store(static_cast<std::uint8_t>(c + 1), std::memory_order_release);
  return true;
}

std::size_t UpperLevelStorage::count(std::uint32_t node, std::size_t level) const {
  const UpperNodeLinks* links = links_at(node, level);
  if (links == nullptr) return 0;
  return links->counts[level - 1].load(std::memory_order_acquire);
}

// ---- Both ---------------------------------------------------------------------

void NeighborStorage::allocate_node(std::uint32_t node, std::uint8_t level) {
  level0.ensure_capacity(node);
  // A node of level 0 gets no upper entry, so the upper table can be shorter than the level-0
  // table.
  if (level > 0) upper.allocate_node(node, level);
}

bool NeighborStorage::contains_neighbor(std::uint32_t node, std::size_t level,
                                        std::uint32_t id) const {
  if (level == 0) return level0.contains(node, id);
  // Stays false when the callback is not run, as for a node without this level.
  bool found = false;
  upper.with_neighbors(node, level, [&](std::span<const std::uint32_t> ids) {
    found = std::find(ids.begin(), ids.end(), id) != ids.end();
  });
  return found;
}

}  // namespace kelvara::vector::hnsw::neighbor_storage
