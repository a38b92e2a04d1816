// VisitedList: the generation-marked visited set of a layer search. A node is
// marked in the current search when its mark equals the current generation;
// clearing bumps the generation instead of touching memory. Marks are one
// byte, so the marks of a large graph stay in the core's cache (1 MB at 1M
// nodes); when the generation wraps after 255 searches every mark is reset
// once (a pass over one byte a node, a small share of 255 searches' work).
//
// Invariants:
//   1. generation is never 0, so a fresh mark of 0 never counts; every mark
//      is at most the generation (a wrap resets them all to 0 first).
//   2. Marks are only written for ids below `limit`, the node count of the
//      storage being searched (set by the layer search), so a corrupt id can
//      never make the list grow past the graph.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "types/invariant.h"

namespace kelvara::vector::hnsw {

class VisitedList {
 public:
  using Mark = std::uint8_t;

  // Starts a new generation.
  void clear() {
    if (generation_ == std::numeric_limits<Mark>::max()) {
      std::fill(visited_.begin(), visited_.end(), Mark{0});
      generation_ = 1;
      return;
    }
    ++generation_;
  }

  // The node count of the storage the current search reads; ids at or
  // beyond it are refused by insert(). The marks grow to it at once: a
  // search reaches ids across the whole graph, and growing one id at a time
  // would reallocate and copy the marks several times in a thread's first
  // search.
  void set_limit(std::size_t limit) {
    limit_ = limit;
    grow_to(limit);
  }
  // Room for marks of ids below `nodes` (never shrinks).
  void grow_to(std::size_t nodes) {
    if (visited_.size() < nodes) visited_.resize(nodes, Mark{0});
  }
  std::size_t limit() const { return limit_; }

  // Marks `id`, growing the list to id + 1 when needed. An id at or beyond
  // the limit is a broken graph invariant.
  void insert(std::uint32_t id) { mark(id) = generation_; }

  // Marks `id` and says whether it was unmarked: contains() and insert() in
  // one read of the mark.
  [[gnu::always_inline]] bool test_and_insert(std::uint32_t id) {
    Mark& m = mark(id);
    if (m == generation_) return false;
    m = generation_;
    return true;
  }

  bool contains(std::uint32_t id) const { return id < visited_.size() && visited_[id] == generation_; }

  void prefetch(std::uint32_t id) const {
    if (id < visited_.size()) __builtin_prefetch(visited_.data() + id);
  }

  Mark generation() const { return generation_; }
  std::size_t size() const { return visited_.size(); }

  // Tests only: jump to a generation (to exercise the wrap-around).
  void set_generation_for_testing(Mark generation) { generation_ = generation == 0 ? 1 : generation; }

 private:
  // The mark of `id` (< limit), the list grown to hold it.
  [[gnu::always_inline]] Mark& mark(std::uint32_t id) {
    if (id >= limit_) [[unlikely]]
      id_out_of_bounds(id);
    if (id >= visited_.size()) [[unlikely]]
      visited_.resize(static_cast<std::size_t>(id) + 1, Mark{0});
    return visited_[id];
  }

  [[noreturn]] void id_out_of_bounds(std::uint32_t id) const {
    invariant_failed("Node ID " + std::to_string(id) + " out of bounds (len=" + std::to_string(limit_) + ")");
  }

  std::vector<Mark> visited_;  // visited_[i]: generation in which node i was last marked
  Mark generation_ = 1;
  std::size_t limit_ = 0;
};

}  // namespace kelvara::vector::hnsw
