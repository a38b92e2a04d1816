// Graph repair (repair.h) and the segment manager's repaired graph for a
// compaction (segment_manager.h).
#include "vector/hnsw/repair.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "types/interrupt.h"
#include "vector/hnsw/parallel.h"
#include "vector/hnsw/segment_manager.h"
#include "vector/hnsw/worker_pool.h"

namespace kelvara::vector::hnsw {
namespace {

// Surviving nodes one task of the repair takes.
constexpr std::size_t REPAIR_GRAIN = 256;

// One task's buffers, reused from node to node.
struct Scratch {
  std::vector<NodeId> kept;        // surviving old ids of the node's own list
  std::vector<NodeId> reached;     // surviving old ids reached through removed ones
  std::vector<NodeId> frontier;    // removed old ids to look through next
  std::vector<NodeId> next;
  std::vector<NodeId> expanded;    // removed old ids already looked through
  std::vector<Candidate> ranked;   // reached, with their distances to the node
  std::vector<Candidate> own;      // kept, with their distances to the node
  std::vector<NodeId> nearer;      // kept or taken ids nearer than the one judged
  std::size_t first_new = 0;       // the mended list's ids from here on are new links
};

// A link a mended list gained, to be returned: `from` joins the list of
// `to` at `level` (new ids).
struct NewLink {
  std::uint8_t level = 0;
  NodeId to = 0;
  NodeId from = 0;
  friend bool operator<(const NewLink& a, const NewLink& b) {
    return std::tie(a.level, a.to, a.from) < std::tie(b.level, b.to, b.from);
  }
};

// Node v's list at `level` mended: its surviving neighbours stay, and the
// places of the removed ones are offered to the survivors reached through
// them, nearest first, each taken by the insertion's rule (nearer the node
// than every neighbour nearer the node than it) while the list has room.
// `out` receives new ids.
void choose_again(const HNSWIndex& graph, std::span<const NodeId> new_ids, NodeId v, std::uint8_t level,
                  Scratch& s, std::vector<NodeId>& out) {
  const NodeStorage& from = graph.storage();
  const Metric metric = graph.distance_function();
  const std::size_t n = new_ids.size();
  const std::size_t limit = static_cast<std::size_t>(graph.params().m_for_level(level));
  const std::size_t cap = REPAIR_CANDIDATE_FACTOR * limit;
  s.kept.clear();
  s.reached.clear();
  s.frontier.clear();
  s.expanded.clear();
  const auto take = [&](NodeId w, std::vector<NodeId>& survivors, std::vector<NodeId>& removed) {
    if (w >= n || w == v) return;
    if (new_ids[w] == REMOVED_NODE) {
      removed.push_back(w);
    } else {
      survivors.push_back(w);
    }
  };
  for (const NodeId w : from.neighbors_at_level(v, level)) take(w, s.kept, s.frontier);
  for (std::size_t hop = 0; hop < REPAIR_REMOVED_HOPS && !s.frontier.empty() && (hop == 0 || s.reached.size() < cap);
       ++hop) {
    s.next.clear();
    for (const NodeId d : s.frontier) {
      s.expanded.push_back(d);
      for (const NodeId w : from.neighbors_at_level(d, level)) take(w, s.reached, s.next);
    }
    std::sort(s.expanded.begin(), s.expanded.end());
    std::sort(s.next.begin(), s.next.end());
    s.next.erase(std::unique(s.next.begin(), s.next.end()), s.next.end());
    std::erase_if(s.next, [&](NodeId d) { return std::binary_search(s.expanded.begin(), s.expanded.end(), d); });
    s.frontier.swap(s.next);
  }
  // The node's own survivors, in list order, once each.
  out.clear();
  for (const NodeId w : s.kept)
    if (std::find(out.begin(), out.end(), w) == out.end()) out.push_back(w);
  s.first_new = out.size();
  std::sort(s.reached.begin(), s.reached.end());
  s.reached.erase(std::unique(s.reached.begin(), s.reached.end()), s.reached.end());

  const std::span<const float> base = from.vector(v);
  s.ranked.clear();
  for (const NodeId w : s.reached) {
    if (std::find(out.begin(), out.end(), w) != out.end()) continue;
    s.ranked.push_back({metric.distance_for_comparison(base, from.vector(w)), w});
  }
  // The nearest `cap` are offered the free places.
  if (s.ranked.size() > cap) {
    std::nth_element(s.ranked.begin(), s.ranked.begin() + static_cast<std::ptrdiff_t>(cap), s.ranked.end(),
                     CandidateLess{});
    s.ranked.resize(cap);
  }
  std::sort(s.ranked.begin(), s.ranked.end(), CandidateLess{});
  // The survivors stay; the reached are judged in one order with them, by
  // distance to the node, each against the ids nearer than it only (kept or
  // taken), as the insertion judges its candidates.
  s.own.clear();
  for (std::size_t i = 0; i < s.first_new; ++i)
    s.own.push_back({metric.distance_for_comparison(base, from.vector(out[i])), out[i]});
  std::sort(s.own.begin(), s.own.end(), CandidateLess{});
  s.nearer.clear();
  std::size_t next_own = 0;
  for (const Candidate& c : s.ranked) {
    if (out.size() >= limit) break;
    while (next_own < s.own.size() && CandidateLess{}(s.own[next_own], c)) s.nearer.push_back(s.own[next_own++].node_id);
    const std::span<const float> cv = from.vector(c.node_id);
    // Strictly greater only: equal keeps c, and NaN on either side never rejects.
    bool rejected = false;
    for (std::size_t i = 0; i < s.nearer.size() && !rejected; ++i)
      rejected = c.distance > metric.distance_for_comparison(cv, from.vector(s.nearer[i]));
    if (rejected) continue;
    out.push_back(c.node_id);
    s.nearer.push_back(c.node_id);
  }
  for (NodeId& w : out) w = new_ids[w];
}

// A list that outgrew its limit chosen again by the insertion's rule: its
// ids by distance to the node, each kept when nearer the node than every id
// kept before it, at most `limit`.
void choose_among(const NodeStorage& storage, Metric metric, NodeId node, std::vector<NodeId>& list,
                  std::size_t limit, std::vector<Candidate>& ranked) {
  const std::span<const float> base = storage.vector(node);
  ranked.clear();
  for (const NodeId w : list) ranked.push_back({metric.distance_for_comparison(base, storage.vector(w)), w});
  std::sort(ranked.begin(), ranked.end(), CandidateLess{});
  list.clear();
  for (const Candidate& c : ranked) {
    if (list.size() >= limit) break;
    const std::span<const float> cv = storage.vector(c.node_id);
    // Strictly greater only: equal keeps c, and NaN on either side never rejects.
    bool rejected = false;
    for (std::size_t i = 0; i < list.size() && !rejected; ++i)
      rejected = c.distance > metric.distance_for_comparison(cv, storage.vector(list[i]));
    if (!rejected) list.push_back(c.node_id);
  }
}

// Node v's list at `level` in new ids: the source's list renumbered when it
// names no removed node, else chosen again.
Result<void, HNSWError> repaired_list(const HNSWIndex& graph, std::span<const NodeId> new_ids, NodeId v,
                                      std::uint8_t level, Scratch& s, std::vector<NodeId>& out) {
  const std::span<const NodeId> list = graph.storage().neighbors_at_level(v, level);
  out.clear();
  s.first_new = list.size();
  for (const NodeId w : list) {
    if (w >= new_ids.size() || new_ids[w] == REMOVED_NODE) {
      choose_again(graph, new_ids, v, level, s, out);
      return {};
    }
    out.push_back(new_ids[w]);
  }
  return {};
}

// The repaired graph's entry point: the source's when it survives, else a
// survivor of the highest level left, preferring one the old entry point
// linked at its top level, then the lowest new id.
std::optional<NodeId> new_entry_point(const HNSWIndex& graph, std::span<const NodeId> new_ids,
                                      std::span<const NodeId> old_of) {
  const NodeStorage& from = graph.storage();
  const std::optional<NodeId> old = graph.entry_point();
  if (old && *old < new_ids.size() && new_ids[*old] != REMOVED_NODE) return new_ids[*old];
  if (old_of.empty()) return std::nullopt;
  NodeId best = 0;
  std::uint8_t best_level = from.level(old_of[0]);
  for (std::size_t node = 1; node < old_of.size(); ++node) {
    const std::uint8_t level = from.level(old_of[node]);
    if (level > best_level) {
      best = static_cast<NodeId>(node);
      best_level = level;
    }
  }
  if (old && *old < new_ids.size()) {
    for (const NodeId w : from.neighbors_at_level(*old, from.level(*old))) {
      if (w < new_ids.size() && new_ids[w] != REMOVED_NODE && from.level(w) == best_level) return new_ids[w];
    }
  }
  return best;
}

}  // namespace

Result<HNSWIndex, HNSWError> repair_graph(const HNSWIndex& graph, std::span<const NodeId> new_ids) {
  const NodeStorage& from = graph.storage();
  if (from.is_sq8()) return Err(HNSWError::invalid_params("Graph repair needs a full-precision graph"));
  const std::size_t n = from.len();
  if (new_ids.size() != n)
    return Err(HNSWError::invalid_params("Graph repair needs one new id per node: " + std::to_string(n) +
                                         " nodes, " + std::to_string(new_ids.size()) + " ids"));
  const auto kept = static_cast<std::size_t>(
      std::count_if(new_ids.begin(), new_ids.end(), [](NodeId id) { return id != REMOVED_NODE; }));
  // old_of[node]: the source node that becomes `node`.
  std::vector<NodeId> old_of(kept, REMOVED_NODE);
  for (std::size_t v = 0; v < n; ++v) {
    const NodeId id = new_ids[v];
    if (id == REMOVED_NODE) continue;
    if (id >= kept || old_of[id] != REMOVED_NODE)
      return Err(HNSWError::invalid_params("Graph repair's new ids are not 0 .. " + std::to_string(kept) +
                                           " - 1, each once"));
    old_of[id] = static_cast<NodeId>(v);
  }

  const HNSWParams& params = graph.params();
  auto created = NodeStorage::create(from.dimensions(), static_cast<std::size_t>(params.m), params.max_level, false,
                                     from.borrows_vectors());
  if (!created.ok()) return Err(HNSWError::invalid_params(created.error()));
  NodeStorage to = std::move(created).value();
  to.set_keeps_norms(graph.distance_function() == Metric::Cosine);
  to.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) {
    const NodeId node = to.allocate_node();
    const NodeId v = old_of[node];
    if (auto stored = to.set_vector(node, from.vector(v)); !stored.ok()) return Err(HNSWError::storage(stored.error()));
    to.set_slot(node, node);
    to.set_level(node, from.level(v));
  }

  // The lists are chosen in parallel into buffers of their own (level 0
  // flat, max_neighbors ids per node), then written into the storage.
  const std::size_t row = to.max_neighbors();
  std::vector<NodeId> lists0(kept * row);
  std::vector<std::uint16_t> counts0(kept, 0);
  std::vector<std::vector<std::vector<NodeId>>> upper(kept);
  const Interrupt* stop = Interrupt::current();
  std::atomic<bool> stopped{false};
  std::mutex failure_mutex;
  std::optional<HNSWError> failure;  // guarded by failure_mutex
  std::mutex links_mutex;
  std::vector<NewLink> links;  // guarded by links_mutex while the lists are chosen
  pool::parallel_for(kept, REPAIR_GRAIN, [&](std::size_t begin, std::size_t end) {
    if (stopped.load(std::memory_order_relaxed)) return;
    if (is_requested(stop)) {
      stopped.store(true, std::memory_order_relaxed);
      return;
    }
    Scratch scratch;
    std::vector<NodeId> list;
    std::vector<NewLink> gained;
    for (std::size_t node = begin; node < end; ++node) {
      const NodeId v = old_of[node];
      const std::uint8_t top = from.level(v);
      for (unsigned l = 0; l <= top; ++l) {
        const auto level = static_cast<std::uint8_t>(l);
        if (auto made = repaired_list(graph, new_ids, v, level, scratch, list); !made.ok()) {
          const std::lock_guard<std::mutex> hold(failure_mutex);
          if (!failure) failure = std::move(made).error();
          stopped.store(true, std::memory_order_relaxed);
          return;
        }
        for (std::size_t i = scratch.first_new; i < list.size(); ++i)
          gained.push_back({level, list[i], static_cast<NodeId>(node)});
        if (level == 0) {
          // The source's level-0 lists and the heuristic's choice both hold
          // at most max_neighbors ids.
          const std::size_t count = std::min(list.size(), row);
          std::copy_n(list.begin(), count, lists0.begin() + static_cast<std::ptrdiff_t>(node * row));
          counts0[node] = static_cast<std::uint16_t>(count);
        } else {
          upper[node].push_back(list);
        }
      }
    }
    const std::lock_guard<std::mutex> hold(links_mutex);
    links.insert(links.end(), gained.begin(), gained.end());
  });
  if (failure) return Err(std::move(*failure));
  if (stopped.load(std::memory_order_relaxed) || is_requested(stop)) return Err(HNSWError::interrupted());

  // Every link a mended list gained is returned, as an insertion links
  // back: a list that outgrows its limit is chosen again. One task per
  // receiving list; the vectors are read from the new storage.
  std::sort(links.begin(), links.end());
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < links.size(); ++i)
    if (i == 0 || links[i].level != links[i - 1].level || links[i].to != links[i - 1].to) starts.push_back(i);
  starts.push_back(links.size());
  const Metric metric = graph.distance_function();
  pool::parallel_for(starts.size() - 1, REPAIR_GRAIN, [&](std::size_t begin, std::size_t end) {
    std::vector<NodeId> list;
    std::vector<Candidate> ranked;
    for (std::size_t g = begin; g < end; ++g) {
      const std::uint8_t level = links[starts[g]].level;
      const NodeId node = links[starts[g]].to;
      const std::size_t limit = std::min(static_cast<std::size_t>(params.m_for_level(level)), row);
      if (level == 0) {
        list.assign(lists0.begin() + static_cast<std::ptrdiff_t>(node * row),
                    lists0.begin() + static_cast<std::ptrdiff_t>(node * row + counts0[node]));
      } else if (upper[node].size() >= level) {
        list = upper[node][level - 1];
      } else {
        continue;
      }
      for (std::size_t i = starts[g]; i < starts[g + 1]; ++i) {
        const NodeId back = links[i].from;
        if (std::find(list.begin(), list.end(), back) != list.end()) continue;
        list.push_back(back);
        if (list.size() > limit) choose_among(to, metric, node, list, limit, ranked);
      }
      if (level == 0) {
        std::copy(list.begin(), list.end(), lists0.begin() + static_cast<std::ptrdiff_t>(node * row));
        counts0[node] = static_cast<std::uint16_t>(list.size());
      } else {
        upper[node][level - 1] = list;
      }
    }
  });
  std::vector<NewLink>().swap(links);

  for (std::size_t i = 0; i < kept; ++i) {
    const auto node = static_cast<NodeId>(i);
    to.set_neighbors(node, std::span<const NodeId>(lists0.data() + i * row, counts0[i]));
    for (std::size_t l = 0; l < upper[i].size(); ++l)
      to.set_neighbors_at_level(node, static_cast<std::uint8_t>(l + 1), std::move(upper[i][l]));
  }
  const std::optional<NodeId> entry = new_entry_point(graph, new_ids, old_of);
  return HNSWIndex::build(std::move(to), entry, params, graph.distance_function(), graph.rng_state());
}

Result<std::optional<SegmentManager>, HNSWError> SegmentManager::repaired(std::span<const std::uint32_t> new_slot,
                                                                          const VectorRows& rows) const {
  using Outcome = Result<std::optional<SegmentManager>, HNSWError>;
  if (config_.quantization) return Outcome(std::optional<SegmentManager>{});
  std::size_t live = 0;
  for (const std::uint32_t slot : new_slot) live += slot != REMOVED_NODE ? 1 : 0;
  // old_slot_of[t]: the record slot that becomes slot t.
  std::vector<std::uint32_t> old_slot_of(live, REMOVED_NODE);
  for (std::size_t s = 0; s < new_slot.size(); ++s) {
    const std::uint32_t t = new_slot[s];
    if (t == REMOVED_NODE) continue;
    if (t >= live || old_slot_of[t] != REMOVED_NODE)
      return Err(HNSWError::invalid_params("The slots after compaction are not 0 .. " + std::to_string(live) +
                                           " - 1, each once"));
    old_slot_of[t] = static_cast<std::uint32_t>(s);
  }
  const auto after = [&](std::uint32_t slot) { return slot < new_slot.size() ? new_slot[slot] : REMOVED_NODE; };

  // The segment keeping the most survivors is repaired; one keeping fewer
  // than half its nodes is cheaper and better built anew.
  const HNSWIndex* largest = &mutable_.index();
  bool largest_is_mutable = true;
  std::size_t largest_kept = 0;
  const auto survivors = [&](const HNSWIndex& index, bool is_mutable) {
    std::size_t count = 0;
    for (std::size_t v = 0; v < index.len(); ++v) {
      const auto node = static_cast<NodeId>(v);
      count += after(is_mutable ? mutable_.slot_or_id(node) : index.storage().slot(node)) != REMOVED_NODE ? 1 : 0;
    }
    return count;
  };
  largest_kept = survivors(mutable_.index(), true);
  for (const FrozenSegmentPtr& segment : frozen_) {
    const std::size_t count = survivors(segment->index(), false);
    if (count > largest_kept) {
      largest = &segment->index();
      largest_is_mutable = false;
      largest_kept = count;
    }
  }
  if (largest_kept == 0 || 2 * largest_kept < largest->len()) return Outcome(std::optional<SegmentManager>{});

  // Its survivors become nodes 0, 1, ... in the order of their new slots (a
  // slot two nodes name goes to the first).
  std::vector<NodeId> node_at(live, REMOVED_NODE);
  for (std::size_t v = 0; v < largest->len(); ++v) {
    const auto node = static_cast<NodeId>(v);
    const std::uint32_t t = after(largest_is_mutable ? mutable_.slot_or_id(node) : largest->storage().slot(node));
    if (t != REMOVED_NODE && node_at[t] == REMOVED_NODE) node_at[t] = node;
  }
  std::vector<NodeId> new_ids(largest->len(), REMOVED_NODE);
  std::vector<std::uint32_t> slots;
  slots.reserve(live);
  std::vector<std::uint32_t> rest_old;  // live slots the repaired graph lacks, by new slot
  std::vector<std::uint32_t> rest_new;
  for (std::size_t t = 0; t < live; ++t) {
    if (node_at[t] != REMOVED_NODE) {
      new_ids[node_at[t]] = static_cast<NodeId>(slots.size());
      slots.push_back(static_cast<std::uint32_t>(t));
    } else {
      rest_old.push_back(old_slot_of[t]);
      rest_new.push_back(static_cast<std::uint32_t>(t));
    }
  }
  std::vector<NodeId>().swap(node_at);

  auto repaired_index = repair_graph(*largest, new_ids);
  if (!repaired_index.ok()) return Err(std::move(repaired_index).error());
  HNSWIndex index = std::move(repaired_index).value();
  // The other segments' survivors, and any live record no segment held,
  // linked in as a merge links them.
  if (!rest_old.empty()) {
    if (index.storage().borrows_vectors()) {
      KELVARA_TRY(insert_batch_rows(index, rows, rest_old));
    } else {
      if (rows.dimensions() != config_.dimensions)
        return Err(HNSWError::dimension_mismatch(config_.dimensions, rows.dimensions()));
      std::vector<float> data;
      data.reserve(rest_old.size() * rows.dimensions());
      for (const std::uint32_t slot : rest_old) {
        if (slot >= rows.size()) return Err(HNSWError::storage("Slot " + std::to_string(slot) + " has no row"));
        const std::span<const float> r = rows.row(slot);
        data.insert(data.end(), r.begin(), r.end());
      }
      KELVARA_TRY(insert_batch_parallel(index, data));
    }
    slots.insert(slots.end(), rest_new.begin(), rest_new.end());
  }
  const std::uint64_t capacity =
      std::max<std::uint64_t>({index.len(), SEGMENT_CAPACITY_FLOOR, config_.segment_capacity});
  MutableSegment segment = MutableSegment::from_index(std::move(index), std::move(slots), capacity);
  return Outcome(std::optional<SegmentManager>(SegmentManager(config_, std::move(segment), merge_policy_)));
}

}  // namespace kelvara::vector::hnsw
