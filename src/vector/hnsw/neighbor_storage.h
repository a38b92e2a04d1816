// Neighbour tables of the parallel graph build: every list of the graph under
// construction is a fixed-capacity row of atomic 32-bit node ids with an
// atomic count in front of it (at level 0 in the row's first word, so one
// cache line brings the count and the first ids). All rows are allocated before concurrent use
// and never move; the writers of a node serialise on that node's mutex (one
// for its level-0 row, one for all its upper-level rows); readers take no
// lock. The table lives only for one build; the builder then copies every
// list into the graph's node storage.
//
// Thread safety: ensure_capacity() and allocate_node() need exclusive access.
// Afterwards any number of threads may read and write at once. A reader that
// sees count c sees in every slot below c an id some writer stored there
// (release store of the count after relaxed stores of the ids, acquire load
// by the reader); during a concurrent set_neighbors() it may see a mixture of
// the old and the new list, never a torn id.
//
// Invariants:
//   1. Every count is at most its row's capacity: min(max_m0, 65535) at
//      level 0, min(max_m, 255) at the upper levels.
//   2. Tables only grow, and only through ensure_capacity()/allocate_node().
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace kelvara::vector::hnsw::neighbor_storage {

// One atomic value that std::vector can hold: copying (done only while
// growing a table, under exclusive access) copies the current value.
template <class T>
class AtomicCell {
 public:
  AtomicCell() = default;
  AtomicCell(const AtomicCell& other) : v_(other.v_.load(std::memory_order_relaxed)) {}
  AtomicCell& operator=(const AtomicCell& other) {
    v_.store(other.v_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return *this;
  }
  T load(std::memory_order order) const { return v_.load(order); }
  void store(T v, std::memory_order order) { v_.store(v, order); }

 private:
  std::atomic<T> v_{0};
};

// A one-byte lock; acquiring is an acquire operation, releasing a release
// operation. A thread that finds it taken spins briefly, then yields until it
// is free. Critical sections are a handful of stores. Copying (only while a
// table grows, never while held) gives an unlocked mutex.
class ByteMutex {
 public:
  ByteMutex() = default;
  ByteMutex(const ByteMutex&) {}
  ByteMutex& operator=(const ByteMutex&) { return *this; }

  void lock();
  bool try_lock() {
    return locked_.load(std::memory_order_relaxed) == 0 &&
           locked_.exchange(1, std::memory_order_acquire) == 0;
  }
  void unlock() { locked_.store(0, std::memory_order_release); }

 private:
  std::atomic<std::uint8_t> locked_{0};
};

// Copies n ids of a row to `out`, each with a relaxed load: a reader racing
// a writer sees every id as some writer stored it. (A block copy of the same
// bytes would be a data race in the language's model.)
inline void copy_row_ids(const AtomicCell<std::uint32_t>* row, std::size_t n, std::uint32_t* out) {
  for (std::size_t i = 0; i < n; ++i) out[i] = row[i].load(std::memory_order_relaxed);
}

// Largest list the stack buffers of with_neighbors() pass on.
inline constexpr std::size_t LEVEL0_VIEW_IDS = 64;
inline constexpr std::size_t UPPER_VIEW_IDS = 32;
// Largest ids a count can express.
inline constexpr std::size_t LEVEL0_COUNT_MAX = 65535;
inline constexpr std::size_t UPPER_COUNT_MAX = 255;

// The body of link_or_reselect() on one row; the caller holds its mutex.
template <class Count, class F>
std::size_t link_row(AtomicCell<std::uint32_t>* row, AtomicCell<Count>& count, std::size_t capacity,
                     std::uint32_t id, std::size_t bound, F&& reselect) {
  const std::size_t c = std::min<std::size_t>(count.load(std::memory_order_relaxed), capacity);
  for (std::size_t i = 0; i < c; ++i)
    if (row[i].load(std::memory_order_relaxed) == id) return c;
  if (c < std::min(bound, capacity)) {
    row[c].store(id, std::memory_order_relaxed);
    count.store(static_cast<Count>(c + 1), std::memory_order_release);
    return c + 1;
  }
  std::vector<std::uint32_t> list(c + 1);
  for (std::size_t i = 0; i < c; ++i) list[i] = row[i].load(std::memory_order_relaxed);
  list[c] = id;
  const std::vector<std::uint32_t> kept = reselect(std::span<const std::uint32_t>(list));
  const std::size_t n = std::min(kept.size(), capacity);
  for (std::size_t i = 0; i < n; ++i) row[i].store(kept[i], std::memory_order_relaxed);
  count.store(static_cast<Count>(n), std::memory_order_release);
  return n;
}

// Level-0 rows of every node, in one flat array.
class Level0Storage {
 public:
  // `max_m0` slots per row (32 * M in a build).
  explicit Level0Storage(std::size_t max_m0)
      : max_m0_(max_m0), stride_(max_m0 + 1), capacity_(std::min(max_m0, LEVEL0_COUNT_MAX)) {}

  // Makes rows 0..node exist (zero slots, zero counts, unlocked mutexes).
  // Exclusive access only.
  void ensure_capacity(std::uint32_t node);

  // A copy of the node's list; empty for a node beyond the table.
  std::vector<std::uint32_t> get_neighbors(std::uint32_t node) const;

  // Calls f(std::span<const uint32_t>) with at most the first 64 ids of the
  // node's list, copied to the caller's stack; f is not called for a node
  // beyond the table.
  template <class F>
  void with_neighbors(std::uint32_t node, F&& f) const {
    if (node >= rows_) return;
    std::array<std::uint32_t, LEVEL0_VIEW_IDS> buffer;
    const std::size_t n = std::min<std::size_t>(
        {count_cell(node)->load(std::memory_order_acquire), capacity_, LEVEL0_VIEW_IDS});
    const AtomicCell<std::uint32_t>* row = ids_of(node);
    for (std::size_t i = 0; i < n; ++i) buffer[i] = row[i].load(std::memory_order_relaxed);
    f(std::span<const std::uint32_t>(buffer.data(), n));
  }

  // Copies at most out.size() ids from the front of the node's list into
  // `out` (relaxed loads after an acquire load of the count); the number
  // copied, 0 for a node beyond the table.
  std::size_t copy_neighbors(std::uint32_t node, std::span<std::uint32_t> out) const {
    if (node >= rows_) return 0;
    const std::size_t n = std::min<std::size_t>(
        {count_cell(node)->load(std::memory_order_acquire), capacity_, out.size()});
    copy_row_ids(ids_of(node), n, out.data());
    return n;
  }

  // Cache hint for the node's count and the head of its row.
  void prefetch(std::uint32_t node) const {
    if (node >= rows_) return;
    const char* row = reinterpret_cast<const char*>(count_cell(node));
    __builtin_prefetch(row);
    __builtin_prefetch(row + 64);
  }

  // Under the node's mutex: nothing when id is already in the list; else
  // appends it while the list holds fewer than min(bound, capacity()) ids;
  // else replaces the list with the first capacity() ids of
  // reselect(list + id) (a callable from std::span<const uint32_t> to a
  // std::vector<uint32_t>, run under the mutex, so no concurrent append is
  // lost). Returns the list's length afterwards; 0 for a node beyond the
  // table.
  template <class F>
  std::size_t link_or_reselect(std::uint32_t node, std::uint32_t id, std::size_t bound, F&& reselect) {
    if (node >= rows_) return 0;
    std::lock_guard<ByteMutex> guard(write_locks_[node]);
    return link_row(ids_of(node), *count_cell(node), capacity_, id, bound, std::forward<F>(reselect));
  }

  // Replaces the list with the first min(ids.size(), capacity()) ids;
  // nothing for a node beyond the table.
  void set_neighbors(std::uint32_t node, std::span<const std::uint32_t> ids);
  // Appends id when the row has room; false when it is full or the node is
  // beyond the table. No duplicate check.
  bool add_neighbor(std::uint32_t node, std::uint32_t id);
  // Whether id is among the node's valid ids (the whole list).
  bool contains(std::uint32_t node, std::uint32_t id) const;
  // The stored count, unclamped; 0 for a node beyond the table. Read without
  // the lock: a hint only.
  std::size_t count(std::uint32_t node) const;

  std::size_t max_m0() const { return max_m0_; }
  // Ids one row can hold: min(max_m0, 65535).
  std::size_t capacity() const { return capacity_; }
  std::size_t rows() const { return rows_; }

 private:
  // Node v's count word and its first id (node < rows_).
  const AtomicCell<std::uint32_t>* count_cell(std::uint32_t node) const { return data_.data() + std::size_t{node} * stride_; }
  AtomicCell<std::uint32_t>* count_cell(std::uint32_t node) { return data_.data() + std::size_t{node} * stride_; }
  const AtomicCell<std::uint32_t>* ids_of(std::uint32_t node) const { return count_cell(node) + 1; }
  AtomicCell<std::uint32_t>* ids_of(std::uint32_t node) { return count_cell(node) + 1; }

  // node v owns data_[v * stride_ .. (v + 1) * stride_): its count (valid
  // ids at the front of the row), then max_m0_ id slots; size = rows_ * stride_
  std::vector<AtomicCell<std::uint32_t>> data_;
  // write_locks_[v] guards the writes of node v's row; size = rows_
  std::vector<ByteMutex> write_locks_;
  std::size_t max_m0_;
  std::size_t stride_;  // max_m0_ + 1 words
  std::size_t capacity_;
  std::size_t rows_ = 0;
};

// The upper-level rows (levels 1..max_level) of one node.
struct UpperNodeLinks {
  // level L owns data[(L-1) * max_m .. L * max_m); size = max_level * max_m
  std::vector<AtomicCell<std::uint32_t>> data;
  // counts[L-1] counts the valid ids of level L's row; size = max_level
  std::vector<AtomicCell<std::uint8_t>> counts;
  std::uint8_t max_level = 0;
};

class UpperLevelStorage {
 public:
  // `max_m` slots per row (8 * M in a build).
  explicit UpperLevelStorage(std::size_t max_m)
      : max_m_(max_m), capacity_(std::min(max_m, UPPER_COUNT_MAX)) {}

  // Makes entries 0..node of the link and lock tables exist. Exclusive
  // access only.
  void ensure_capacity(std::uint32_t node);
  // Gives the node fresh zeroed links for levels 1..level, replacing any
  // earlier ones. Exclusive access only, or, for a node ensure_capacity()
  // made exist, by the one thread that owns that node while no other thread
  // touches it (it changes only the node's own entry).
  void allocate_node(std::uint32_t node, std::uint8_t level);

  // As Level0Storage, on the row of `level` (>= 1). A node beyond the table,
  // without links, or a level of 0 or above its top level gives: empty
  // list, f not called, no change, false, 0.
  std::vector<std::uint32_t> get_neighbors(std::uint32_t node, std::size_t level) const;
  // Passes at most the first 32 ids.
  template <class F>
  void with_neighbors(std::uint32_t node, std::size_t level, F&& f) const {
    const UpperNodeLinks* links = links_at(node, level);
    if (links == nullptr) return;
    std::array<std::uint32_t, UPPER_VIEW_IDS> buffer;
    const std::size_t n = std::min<std::size_t>(
        {links->counts[level - 1].load(std::memory_order_acquire), capacity_, UPPER_VIEW_IDS});
    const AtomicCell<std::uint32_t>* row = links->data.data() + (level - 1) * max_m_;
    for (std::size_t i = 0; i < n; ++i) buffer[i] = row[i].load(std::memory_order_relaxed);
    f(std::span<const std::uint32_t>(buffer.data(), n));
  }
  std::size_t copy_neighbors(std::uint32_t node, std::size_t level, std::span<std::uint32_t> out) const {
    const UpperNodeLinks* links = links_at(node, level);
    if (links == nullptr) return 0;
    const std::size_t n = std::min<std::size_t>(
        {links->counts[level - 1].load(std::memory_order_acquire), capacity_, out.size()});
    copy_row_ids(links->data.data() + (level - 1) * max_m_, n, out.data());
    return n;
  }
  // As Level0Storage::link_or_reselect, under the node's upper-level mutex;
  // 0 when the node has no row at `level`.
  template <class F>
  std::size_t link_or_reselect(std::uint32_t node, std::size_t level, std::uint32_t id, std::size_t bound,
                               F&& reselect) {
    if (node >= locks_.size()) return 0;
    std::lock_guard<ByteMutex> guard(locks_[node]);
    UpperNodeLinks* links = links_at(node, level);
    if (links == nullptr) return 0;
    AtomicCell<std::uint32_t>* row = links->data.data() + (level - 1) * max_m_;
    return link_row(row, links->counts[level - 1], capacity_, id, bound, std::forward<F>(reselect));
  }
  void set_neighbors(std::uint32_t node, std::size_t level, std::span<const std::uint32_t> ids);
  bool add_neighbor(std::uint32_t node, std::size_t level, std::uint32_t id);
  std::size_t count(std::uint32_t node, std::size_t level) const;

  std::size_t max_m() const { return max_m_; }
  // Ids one row can hold: min(max_m, 255).
  std::size_t capacity() const { return capacity_; }
  std::size_t rows() const { return nodes_.size(); }

 private:
  // The node's links when it has a row at `level`, else null.
  const UpperNodeLinks* links_at(std::uint32_t node, std::size_t level) const {
    if (node >= nodes_.size() || nodes_[node] == nullptr) return nullptr;
    const UpperNodeLinks& links = *nodes_[node];
    if (level == 0 || level > links.max_level) return nullptr;
    return &links;
  }
  UpperNodeLinks* links_at(std::uint32_t node, std::size_t level) {
    return const_cast<UpperNodeLinks*>(std::as_const(*this).links_at(node, level));
  }

  // absent for a node of level 0; size = highest upper-level node + 1
  // (a pointer, not the lists in place: most nodes have none, and a build
  // holds this table beside the graph)
  std::vector<std::unique_ptr<UpperNodeLinks>> nodes_;
  // locks_[v] guards the writes of all upper-level rows of node v; size = nodes_.size()
  std::vector<ByteMutex> locks_;
  std::size_t max_m_;
  std::size_t capacity_;
};

// The builder's table: level 0 and the upper levels behind one interface.
class NeighborStorage {
 public:
  // Empty tables: level-0 rows of 32 * max_m slots, upper rows of 8 * max_m.
  NeighborStorage(std::size_t max_m, std::uint8_t max_levels)
      : NeighborStorage(max_m, max_levels, 32 * max_m, 8 * max_m) {}
  // Rows of the given sizes: a builder that re-selects a row as soon as it
  // fills needs far less room than 32 * M per node.
  NeighborStorage(std::size_t max_m, std::uint8_t max_levels, std::size_t level0_row, std::size_t upper_row)
      : level0(level0_row), upper(upper_row), max_m(max_m), max_m0(level0_row), max_levels(max_levels) {}

  // Makes the node's level-0 row exist and, for level > 0, gives it fresh
  // upper-level rows. Exclusive access only: the builder calls it for every
  // node in order before any other operation.
  void allocate_node(std::uint32_t node, std::uint8_t level);

  std::vector<std::uint32_t> get_neighbors(std::uint32_t node, std::size_t level) const {
    return level == 0 ? level0.get_neighbors(node) : upper.get_neighbors(node, level);
  }
  // At most the first 64 ids at level 0, 32 at the upper levels.
  template <class F>
  void with_neighbors(std::uint32_t node, std::size_t level, F&& f) const {
    if (level == 0) {
      level0.with_neighbors(node, std::forward<F>(f));
    } else {
      upper.with_neighbors(node, level, std::forward<F>(f));
    }
  }
  void set_neighbors(std::uint32_t node, std::size_t level, std::span<const std::uint32_t> ids) {
    if (level == 0) {
      level0.set_neighbors(node, ids);
    } else {
      upper.set_neighbors(node, level, ids);
    }
  }
  bool add_neighbor(std::uint32_t node, std::size_t level, std::uint32_t id) {
    return level == 0 ? level0.add_neighbor(node, id) : upper.add_neighbor(node, level, id);
  }
  std::size_t copy_neighbors(std::uint32_t node, std::size_t level, std::span<std::uint32_t> out) const {
    return level == 0 ? level0.copy_neighbors(node, out) : upper.copy_neighbors(node, level, out);
  }
  template <class F>
  std::size_t link_or_reselect(std::uint32_t node, std::size_t level, std::uint32_t id, std::size_t bound,
                               F&& reselect) {
    return level == 0 ? level0.link_or_reselect(node, id, bound, std::forward<F>(reselect))
                      : upper.link_or_reselect(node, level, id, bound, std::forward<F>(reselect));
  }
  // Level 0 searches the whole list; an upper level only its first 32 ids.
  bool contains_neighbor(std::uint32_t node, std::size_t level, std::uint32_t id) const;
  std::size_t neighbor_count(std::uint32_t node, std::size_t level) const {
    return level == 0 ? level0.count(node) : upper.count(node, level);
  }

  Level0Storage level0;
  UpperLevelStorage upper;
  std::size_t max_m;       // M
  std::size_t max_m0;      // 32 * M
  std::uint8_t max_levels; // the graph's max_level
};

}  // namespace kelvara::vector::hnsw::neighbor_storage
