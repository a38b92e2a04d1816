// The one-layer beam search of the graph, generic over the metric marker M
// and the neighbour collector C. Included by index.h; other collectors (the
// filtered search) instantiate it with their own C.
//
// It runs on the thread's QUERY_BUFFERS: the frontier is a min-heap and the
// result set a max-heap of candidate order keys, so every tie is settled by
// the candidate total order (distance, then node id; NaN greatest).
#pragma once

#include <algorithm>
#include <array>
#include <functional>
#include <type_traits>
#include <vector>

#include "vector/hnsw/index.h"
#include "vector/hnsw/query_buffers.h"

namespace kelvara::vector::hnsw {

// Prefetch distance of the single form, in collected ids.
inline constexpr std::size_t LAYER_PREFETCH_AHEAD = 4;
// Most fresh ids whose distances one batched kernel call computes.
inline constexpr std::size_t LAYER_DISTANCE_GROUP = 16;
// A row's first PREFETCH_ROW_BYTES are requested ahead of its distance; the
// hardware's stream prefetcher brings the rest of a longer row. Requesting
// every line of a group's 384-float rows (24 lines each) overran the
// outstanding misses the core can track: capped here, one-thread searches
// of 384-d rows ran 8-10 % faster at ef 64. Rows of 128 floats or fewer are
// requested whole, as before.
inline constexpr std::size_t PREFETCH_ROW_BYTES = 512;

// Metric markers with a batched distance form.
template <typename M>
concept BatchDistance = requires(std::span<const float> q, std::span<const float* const> vs, float norm, float* out) {
  M::distance_precomputed_batch(q, vs, norm, out);
};

template <distance::Distance M, NeighborCollector C>
Result<std::vector<Candidate>, HNSWError> HNSWIndex::search_layer_internal(DistanceContext& ctx, C& collector,
                                                                           std::span<const NodeId> entry_points,
                                                                           std::uint64_t ef,
                                                                           std::uint8_t level) const {
  std::vector<Candidate> out;
  KELVARA_TRY(search_layer_sorted<M>(ctx, collector, entry_points, ef, level, [&](std::span<const Candidate> found) {
    out.assign(found.begin(), found.end());
  }));
  return out;
}

// Requests every cache line of a float node's vector (and, for cosine, its
// stored norm).
template <distance::Distance M>
[[gnu::always_inline]] inline void prefetch_float_vector(const NodeStorage& storage, NodeId id) {
  const std::span<const float> v = storage.vector(id);
  if (v.empty()) return;
  const char* p = reinterpret_cast<const char*>(v.data());
  const char* last = p + std::min<std::size_t>(v.size_bytes(), PREFETCH_ROW_BYTES) - 1;
  for (; p <= last; p += 64) __builtin_prefetch(p);
  __builtin_prefetch(last);
  if constexpr (std::is_same_v<M, distance::Cosine>) {
    if (const float* norm = storage.float_norm(id)) __builtin_prefetch(norm);
  }
}

// Distances of the float rows of ids[0..g) (g <= LAYER_DISTANCE_GROUP) to
// the context's query, by the batched kernel: the same bits as computing
// them one at a time.
template <distance::Distance M>
[[gnu::always_inline]] inline void group_distances(const DistanceContext& ctx, const NodeStorage& storage,
                                                   const NodeId* ids, std::size_t g, float* distances) {
  const float* vectors[LAYER_DISTANCE_GROUP];
  for (std::size_t j = 0; j < g; ++j) vectors[j] = storage.vector(ids[j]).data();
  if constexpr (std::is_same_v<M, distance::Cosine>) {
    // Dot products in one batch, the stored norms instead of recomputing
    // them: the same bits as the plain batch.
    distance::dot_product_batch(ctx.query, std::span<const float* const>(vectors, g), {distances, g});
    for (std::size_t j = 0; j < g; ++j) {
      const float* norm = storage.float_norm(ids[j]);
      const std::span<const float> v = storage.vector(ids[j]);
      distances[j] = norm ? distance::cosine_from_norm(distances[j], *norm, ctx.query_norm)
                          : distance::cosine_from_parts(distances[j], distance::dot_product(v, v), ctx.query_norm);
    }
  } else if constexpr (BatchDistance<M>) {
    M::distance_precomputed_batch(ctx.query, std::span<const float* const>(vectors, g), ctx.query_norm, distances);
  }
}

// The nodes whose distances one greedy descent has computed: a fixed
// open-addressing table on the stack, so a lookup touches no memory outside
// it. Once half full it records nothing more (a node not recorded is only
// computed again).
class DescentSeen {
 public:
  DescentSeen() { slots_.fill(EMPTY); }
  // Records id; false when it was recorded already.
  bool insert(NodeId id) {
    if (id == EMPTY) return true;
    std::size_t i = (static_cast<std::size_t>(id) * 0x9E3779B1u >> 16) & (SLOTS - 1);
    for (;; i = (i + 1) & (SLOTS - 1)) {
      if (slots_[i] == id) return false;
      if (slots_[i] == EMPTY) break;
    }
    if (used_ < SLOTS / 2) {
      slots_[i] = id;
      ++used_;
    }
    return true;
  }

 private:
  static constexpr std::size_t SLOTS = 1024;
  static constexpr NodeId EMPTY = 0xFFFFFFFFu;
  std::array<NodeId, SLOTS> slots_;
  std::size_t used_ = 0;
};

// Greedy descent, beam width 1, from `entry` at level `top` down to level 1.
// A node whose distance was computed before (at this level or one above) is
// not computed again: its distance was never less than the best found
// since, which only decreases, so it could not move the descent; the result
// is that of computing every neighbour. The distances of a step's fresh
// neighbours come from the batched kernel, their rows requested first so
// their misses overlap; so are the offsets of their upper lists, as the
// step's winner's list is read next.
template <distance::Distance M>
Result<NodeId, HNSWError> HNSWIndex::descend_greedy(const DistanceContext& ctx, NodeId entry,
                                                    std::uint8_t top) const {
  const NodeStorage& storage = *ctx.storage;
  float best;
  if (!ctx.template try_compute<M>(entry, best)) return Err(HNSWError::vector_not_found(entry));
  NodeId current = entry;
  if (top == 0) return current;
  DescentSeen seen;
  seen.insert(entry);
  const bool batched =
      BatchDistance<M> && !ctx.sq8_prep && !storage.is_sq8() && ctx.query.size() == storage.dimensions();
  for (std::uint8_t level = top; level > 0; --level) {
    for (bool moved = true; moved;) {
      moved = false;
      const std::span<const NodeId> list = storage.neighbors_at_level(current, level);
      NodeId fresh[LAYER_DISTANCE_GROUP];
      float distances[LAYER_DISTANCE_GROUP];
      for (std::size_t begin = 0; begin < list.size();) {
        // The next group of neighbours not computed yet.
        std::size_t g = 0;
        for (; begin < list.size() && g < LAYER_DISTANCE_GROUP; ++begin)
          if (seen.insert(list[begin])) fresh[g++] = list[begin];
        if (g == 0) continue;
        if (batched) {
          for (std::size_t j = 0; j < g; ++j) storage.prefetch_row_address(fresh[j]);
          for (std::size_t j = 0; j < g; ++j) storage.prefetch_upper_entry(fresh[j]);
          for (std::size_t j = 0; j < g; ++j) prefetch_float_vector<M>(storage, fresh[j]);
          group_distances<M>(ctx, storage, fresh, g, distances);
        } else {
          for (std::size_t j = 0; j < g; ++j) storage.prefetch(fresh[j]);
          for (std::size_t j = 0; j < g; ++j) storage.prefetch_upper_entry(fresh[j]);
          for (std::size_t j = 0; j < g; ++j)
            if (!ctx.template try_compute<M>(fresh[j], distances[j])) return Err(HNSWError::vector_not_found(fresh[j]));
        }
        for (std::size_t j = 0; j < g; ++j) {
          if (distance_less(distances[j], best)) {
            best = distances[j];
            current = fresh[j];
            moved = true;
          }
        }
      }
    }
  }
  return current;
}

// Replaces the greatest entry of the max-heap `heap` (not empty) by `entry`,
// which is less than it, and restores the heap: one pass down instead of a
// push and a pop.
inline void replace_greatest(std::vector<KeyedCandidate>& heap, KeyedCandidate entry) {
  const std::size_t n = heap.size();
  std::size_t hole = 0;
  for (;;) {
    std::size_t child = 2 * hole + 1;
    if (child >= n) break;
    if (child + 1 < n && heap[child].key < heap[child + 1].key) ++child;
    if (heap[child].key < entry.key) break;
    heap[hole] = heap[child];
    hole = child;
  }
  heap[hole] = entry;
}

template <distance::Distance M, NeighborCollector C, typename Finish>
Result<void, HNSWError> HNSWIndex::search_layer_sorted(DistanceContext& ctx, C& collector,
                                                       std::span<const NodeId> entry_points, std::uint64_t ef,
                                                       std::uint8_t level, Finish&& finish) const {
  using LayerResult = Result<void, HNSWError>;
  const NodeStorage& storage = *ctx.storage;
  return with_buffers([&](QueryBuffers& buf) -> LayerResult {
    VisitedList& visited = buf.visited;
    visited.set_limit(storage.len());
    std::vector<NodeId>& unvisited = buf.unvisited;
    std::vector<std::uint64_t>& candidates = buf.candidates;
    std::vector<KeyedCandidate>& working = buf.working;
    // Both heaps order by candidate order keys: one integer comparison each.
    auto push_frontier = [&](std::uint64_t key) {
      candidates.push_back(key);
      std::push_heap(candidates.begin(), candidates.end(), std::greater<std::uint64_t>{});
    };
    auto push_working = [&](std::uint64_t key, float d) {
      working.push_back({key, d});
      std::push_heap(working.begin(), working.end());
    };

    unvisited.clear();
    collector.prepare_entry_points(entry_points, level, visited, unvisited);
    for (const NodeId id : unvisited) {
      float d;
      if (!ctx.template try_compute<M>(id, d)) return Err(HNSWError::vector_not_found(id));
      const std::uint64_t key = candidate_order_key(d, id);
      push_frontier(key);
      push_working(key, d);
    }
    if (candidates.empty()) {
      finish(std::span<const Candidate>());
      return {};
    }

    // Admits (d, id) when the result set has room or d beats its worst; on
    // overflow the greatest (larger id among equal distances) leaves. The
    // newcomer's distance is below the worst's, so when the set is full the
    // worst is the one that leaves: it is replaced in place.
    auto admit = [&](float d, NodeId id) {
      const std::uint64_t key = candidate_order_key(d, id);
      if (working.size() < ef) {
        push_frontier(key);
        push_working(key, d);
      } else if (distance_part(key) < distance_part(working.front().key)) {
        push_frontier(key);
        replace_greatest(working, {key, d});
      }
    };

    // A collector that marks what it collects leaves only fresh ids, each
    // once: the loop's own test-and-mark passes below are then skipped.
    constexpr bool collector_marks = requires { collector.collect_marking(NodeId{}, level, visited, unvisited); };

    while (!candidates.empty()) {
      std::pop_heap(candidates.begin(), candidates.end(), std::greater<std::uint64_t>{});
      const std::uint64_t current_key = candidates.back();
      candidates.pop_back();
      if (!working.empty() && distance_part(working.front().key) < distance_part(current_key)) break;
      const NodeId current = static_cast<NodeId>(current_key);

      if (!candidates.empty()) {
        // The next node to expand: its list is requested now. A collector
        // that reads lists elsewhere says where.
        const NodeId next = static_cast<NodeId>(candidates.front());
        if constexpr (requires { collector.prefetch(next); }) {
          collector.prefetch(next);
        } else {
          storage.prefetch_neighbors(next);
        }
      }
      unvisited.clear();
      if constexpr (collector_marks) {
        collector.collect_marking(current, level, visited, unvisited);
      } else {
        collector.collect(current, level, visited, unvisited);
      }
      if (unvisited.empty()) continue;

      if (ctx.sq8_prep && unvisited.size() > 1) {
        if (buf.batch_distances.size() < unvisited.size()) buf.batch_distances.resize(unvisited.size(), 0.0f);
        auto batch = ctx.template compute_batch<M>(unvisited, buf.batch_distances);
        if (!batch.ok()) return Err(std::move(batch).error());
        for (std::size_t i = 0; i < unvisited.size(); ++i) {
          const NodeId id = unvisited[i];
          if constexpr (!collector_marks) {
            if (visited.contains(id)) continue;
            visited.insert(id);
          }
          admit(buf.batch_distances[i], id);
        }
      } else if (BatchDistance<M> && !ctx.sq8_prep && !storage.is_sq8() &&
                 ctx.query.size() == storage.dimensions()) {
        // Float vectors read in place: the fresh ids are marked and moved to
        // the front of `unvisited` (in order; a marking collector left only
        // them), their distances computed by the batched kernel a group at
        // a time, and admitted in that order; the outcome is that of the
        // one-at-a-time loop below. Every cache line of a group's vectors is
        // requested before the group ahead of it is computed, so their
        // misses overlap.
        auto prefetch_vector = [&](NodeId id) { prefetch_float_vector<M>(storage, id); };
        std::size_t fresh = unvisited.size();
        if constexpr (!collector_marks) {
          fresh = 0;
          for (const NodeId id : unvisited) {
            if (visited.contains(id)) continue;
            visited.insert(id);
            unvisited[fresh++] = id;
          }
        }
        // Where a row's address is loaded, not computed: every fresh
        // node's entry first, so those misses overlap too.
        for (std::size_t i = 0; i < fresh; ++i) storage.prefetch_row_address(unvisited[i]);
        for (std::size_t i = 0; i < fresh && i < LAYER_DISTANCE_GROUP; ++i) prefetch_vector(unvisited[i]);
        for (std::size_t i = 0; i < fresh; i += LAYER_DISTANCE_GROUP) {
          const std::size_t g = fresh - i < LAYER_DISTANCE_GROUP ? fresh - i : LAYER_DISTANCE_GROUP;
          const std::size_t next_end = i + g + LAYER_DISTANCE_GROUP < fresh ? i + g + LAYER_DISTANCE_GROUP : fresh;
          for (std::size_t j = i + g; j < next_end; ++j) prefetch_vector(unvisited[j]);
          float distances[LAYER_DISTANCE_GROUP];
          group_distances<M>(ctx, storage, unvisited.data() + i, g, distances);
          for (std::size_t j = 0; j < g; ++j) admit(distances[j], unvisited[i + j]);
        }
      } else {
        const std::size_t n = unvisited.size();
        const std::size_t head = n < LAYER_PREFETCH_AHEAD ? n : LAYER_PREFETCH_AHEAD;
        for (std::size_t i = 0; i < head; ++i) {
          storage.prefetch(unvisited[i]);
          if constexpr (!collector_marks) visited.prefetch(unvisited[i]);
        }
        for (std::size_t i = 0; i < n; ++i) {
          if (i + LAYER_PREFETCH_AHEAD < n) {
            storage.prefetch(unvisited[i + LAYER_PREFETCH_AHEAD]);
            if constexpr (!collector_marks) visited.prefetch(unvisited[i + LAYER_PREFETCH_AHEAD]);
          }
          const NodeId id = unvisited[i];
          if constexpr (!collector_marks) {
            if (visited.contains(id)) continue;
            visited.insert(id);
          }
          float d;
          if (!ctx.template try_compute<M>(id, d)) return Err(HNSWError::vector_not_found(id));
          admit(d, id);
        }
      }
    }

    // The result heap sorted in place (ascending keys: the candidate order).
    std::sort_heap(working.begin(), working.end());
    std::vector<Candidate>& out = buf.results;
    out.resize(working.size());
    for (std::size_t i = 0; i < working.size(); ++i)
      out[i] = {working[i].distance, static_cast<NodeId>(working[i].key)};
    finish(std::span<const Candidate>(out));
    return {};
  });
}

template <distance::Distance M>
Result<std::vector<Candidate>, HNSWError> HNSWIndex::search_layer_mono(std::span<const float> query,
                                                                       std::span<const NodeId> entry_points,
                                                                       std::uint64_t ef, std::uint8_t level,
                                                                       bool full_precision) const {
  DistanceContext ctx = DistanceContext::create(query, storage_, full_precision);
  StandardCollector collector{&storage_};
  return search_layer_internal<M>(ctx, collector, entry_points, ef, level);
}

}  // namespace kelvara::vector::hnsw
