// Graph repair (repair.h) and the segment manager's repaired graph for a
// compaction (segment_manager.h).
#include "vector/hnsw/repair.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "types/interrupt.h"
#include "vector/hnsw/float_distances.h"
#include "vector/hnsw/layer_search.h"
#include "vector/hnsw/parallel.h"
#include "vector/hnsw/segment_manager.h"
#include "vector/hnsw/visited_list.h"
#include "vector/hnsw/worker_pool.h"

namespace kelvara::vector::hnsw {
namespace {

// A repaired graph has room for 1 / REPAIR_ROOM_SHARE more nodes than it
// keeps.
constexpr std::size_t REPAIR_ROOM_SHARE = 32;
// Surviving nodes one task of the repair takes.
constexpr std::size_t REPAIR_GRAIN = 128;
// Most rows one batched kernel call compares a vector with.
constexpr std::size_t REPAIR_DISTANCE_GROUP = FLOAT_DISTANCE_GROUP;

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

// One thread's buffers, reused from node to node and from call to call.
// Borrowed by one task at a time (a task never calls into the pool while it
// holds them).
struct Scratch {
  VisitedList seen;               // old ids offered to the list being mended (and removed ids looked through)
  std::vector<NodeId> kept;       // surviving old ids of the node's own list
  std::vector<NodeId> lost;       // removed old ids of the node's own list
  std::vector<NodeId> frontier;   // removed old ids to look through next
  std::vector<NodeId> next;
  std::vector<NodeId> ids;        // ids whose distances to the node are wanted
  std::vector<float> distances;   // their distances, in order
  std::vector<Candidate> ranked;  // offered survivors with their distances to the node
  std::vector<Candidate> own;     // kept, with their distances to the node
  std::vector<NodeId> nearer;     // ids of the mended list nearer the node than the one judged
  std::vector<NodeId> list;       // the list being written
  std::vector<NewLink> gained;    // links the task's mended lists gained
  std::size_t first_new = 0;      // list[first_new..] are new links
};
thread_local Scratch REPAIR_SCRATCH;

// Requests every cache line of a float row.
inline void prefetch_row(std::span<const float> row) {
  if (row.empty()) return;
  const char* p = reinterpret_cast<const char*>(row.data());
  const char* last = p + row.size_bytes() - 1;
  for (; p <= last; p += 64) __builtin_prefetch(p);
  __builtin_prefetch(last);
}

// Comparison distances from one stored node's vector to many stored nodes,
// through the batched kernels with the rows of the next group requested
// while a group is computed: bit for bit metric.distance_for_comparison.
class FromNode {
 public:
  FromNode(const NodeStorage& storage, Metric metric, NodeId node)
      : storage_(storage), metric_(metric), base_(storage.vector(node)) {
    if (metric == Metric::Cosine) {
      const float* norm = storage.float_norm(node);
      base_norm_ = norm ? *norm : std::sqrt(distance::dot_product(base_, base_));
    }
  }

  std::span<const float> base() const { return base_; }

  // out[i] = distance to ids[i], for every i.
  void to(std::span<const NodeId> ids, float* out) const {
    const std::size_t n = ids.size();
    for (std::size_t i = 0; i < n && i < REPAIR_DISTANCE_GROUP; ++i) prefetch_row(storage_.vector(ids[i]));
    for (std::size_t i = 0; i < n; i += REPAIR_DISTANCE_GROUP) {
      const std::size_t g = std::min(REPAIR_DISTANCE_GROUP, n - i);
      const std::size_t ahead = std::min(n, i + g + REPAIR_DISTANCE_GROUP);
      for (std::size_t j = i + g; j < ahead; ++j) prefetch_row(storage_.vector(ids[j]));
      group(ids.subspan(i, g), out + i);
    }
  }

  // Whether some id lies strictly nearer `c` than `c_distance` (the
  // distance of c to this node): the insertion's rejection, a group at a
  // time, stopping at the first group with one. NaN never rejects.
  bool rejected_by(std::span<const NodeId> ids, float c_distance) const {
    float d[REPAIR_DISTANCE_GROUP];
    for (std::size_t i = 0; i < ids.size(); i += REPAIR_DISTANCE_GROUP) {
      const std::size_t g = std::min(REPAIR_DISTANCE_GROUP, ids.size() - i);
      group(ids.subspan(i, g), d);
      for (std::size_t j = 0; j < g; ++j)
        if (c_distance > d[j]) return true;
    }
    return false;
  }

 private:
  // At most REPAIR_DISTANCE_GROUP ids.
  void group(std::span<const NodeId> ids, float* out) const {
    float_distances(storage_, metric_, base_, base_norm_, ids, out);
  }

  const NodeStorage& storage_;
  Metric metric_;
  std::span<const float> base_;
  float base_norm_ = 0.0f;
};

// Takes candidates from `ranked` (ascending) into `list` while it holds
// fewer than `limit` ids, each when no id of `nearer` (the list's ids nearer
// the node than it, kept ascending by merging in `own`) lies strictly nearer
// to it than the node: the insertion's rule, each judged against the ids
// nearer than it only. `nearer` starts empty.
void take_by_rule(const NodeStorage& storage, Metric metric, std::span<const Candidate> ranked,
                  std::span<const Candidate> own, std::size_t limit, std::vector<NodeId>& nearer,
                  std::vector<NodeId>& list) {
  std::size_t next_own = 0;
  for (const Candidate& c : ranked) {
    if (list.size() >= limit) break;
    while (next_own < own.size() && CandidateLess{}(own[next_own], c)) nearer.push_back(own[next_own++].node_id);
    if (FromNode(storage, metric, c.node_id).rejected_by(nearer, c.distance)) continue;
    list.push_back(c.node_id);
    nearer.push_back(c.node_id);
  }
}

// Node v's list at `level` mended, into s.list (new ids): its surviving
// neighbours stay, and the places of the removed ones are offered to the
// nearest survivors among those reached through removed neighbours and,
// when it lost a large share of its list or reached too few survivors as
// near as its old list reached, those a search of the layer from v itself
// finds; each is taken by the insertion's rule while the list has room.
// s.first_new marks where the new links start.
template <distance::Distance M>
Result<void, HNSWError> choose_again(const HNSWIndex& graph, std::span<const NodeId> new_ids, NodeId v,
                                     std::uint8_t level, Scratch& s) {
  const NodeStorage& from = graph.storage();
  const Metric metric = graph.distance_function();
  const std::size_t n = new_ids.size();
  const std::size_t limit = static_cast<std::size_t>(graph.params().m_for_level(level));
  const std::size_t cap = REPAIR_CANDIDATE_FACTOR * limit;
  const auto removed = [&](NodeId w) { return new_ids[w] == REMOVED_NODE; };
  s.seen.set_limit(n);
  s.seen.clear();
  s.seen.insert(v);
  s.kept.clear();
  s.lost.clear();
  s.frontier.clear();
  s.ids.clear();
  // Each id is offered once: the node's own survivors, then the survivors
  // reached through removed nodes, hop by hop.
  for (const NodeId w : from.neighbors_at_level(v, level)) {
    if (w >= n || s.seen.contains(w)) continue;
    s.seen.insert(w);
    (removed(w) ? s.lost : s.kept).push_back(w);
  }
  s.frontier.assign(s.lost.begin(), s.lost.end());
  for (std::size_t hop = 0; hop < REPAIR_REMOVED_HOPS && !s.frontier.empty() && (hop == 0 || s.ids.size() < limit);
       ++hop) {
    s.next.clear();
    // The removed nodes' lists are requested before the first is read, so
    // their misses overlap.
    if (level == 0)
      for (const NodeId d : s.frontier) from.prefetch_neighbors(d);
    for (const NodeId d : s.frontier) {
      const std::span<const NodeId> list = from.neighbors_at_level(d, level);
      for (const NodeId w : list)
        if (w < n) __builtin_prefetch(new_ids.data() + w);
      for (const NodeId w : list) {
        if (w >= n || s.seen.contains(w)) continue;
        s.seen.insert(w);
        (removed(w) ? s.next : s.ids).push_back(w);
      }
    }
    s.frontier.swap(s.next);
  }
  const FromNode base(from, metric, v);
  s.distances.resize(s.ids.size());
  base.to(s.ids, s.distances.data());
  s.ranked.clear();
  for (std::size_t i = 0; i < s.ids.size(); ++i) s.ranked.push_back({s.distances[i], s.ids[i]});

  // The kept neighbours' distances (the rule needs them), and the reach of
  // the old list: the distance of its farthest member, kept or removed.
  s.distances.resize(s.kept.size() + s.lost.size());
  base.to(s.kept, s.distances.data());
  base.to(s.lost, s.distances.data() + s.kept.size());
  float reach = -std::numeric_limits<float>::infinity();  // inner-product distances may be negative
  for (const float d : s.distances) reach = std::max(reach, d);  // NaN never widens it
  s.own.clear();
  for (std::size_t i = 0; i < s.kept.size(); ++i) s.own.push_back({s.distances[i], s.kept[i]});
  std::size_t within_reach = 0;
  for (const Candidate& c : s.ranked) within_reach += c.distance <= reach ? 1 : 0;
  const std::size_t lost = s.lost.size();
  if (REPAIR_SEARCH_SHARE * lost >= lost + s.kept.size() || within_reach < lost ||
      s.kept.size() + s.ranked.size() < limit) {
    // The layer searched from the node itself, removed nodes walked through
    // but never offered.
    DistanceContext ctx = DistanceContext::create(base.base(), from, true);
    StandardCollector collector{&from};
    const NodeId entry[1] = {v};
    const std::size_t beam = std::min<std::size_t>(graph.params().ef_construction, REPAIR_SEARCH_EF);
    KELVARA_TRY(graph.search_layer_sorted<M>(ctx, collector, entry, beam, level,
                                             [&](std::span<const Candidate> found) {
                                               for (const Candidate& c : found) {
                                                 if (c.node_id >= n || s.seen.contains(c.node_id) ||
                                                     removed(c.node_id))
                                                   continue;
                                                 s.seen.insert(c.node_id);
                                                 s.ranked.push_back(c);
                                               }
                                             }));
  }
  // The nearest `cap` are offered the free places.
  if (s.ranked.size() > cap) {
    std::nth_element(s.ranked.begin(), s.ranked.begin() + static_cast<std::ptrdiff_t>(cap), s.ranked.end(),
                     CandidateLess{});
    s.ranked.resize(cap);
  }
  std::sort(s.ranked.begin(), s.ranked.end(), CandidateLess{});
  std::sort(s.own.begin(), s.own.end(), CandidateLess{});
  s.nearer.clear();
  s.list.assign(s.kept.begin(), s.kept.end());
  s.first_new = s.list.size();
  take_by_rule(from, metric, s.ranked, s.own, limit, s.nearer, s.list);
  for (NodeId& w : s.list) w = new_ids[w];
  return {};
}

// Node v's list at `level` in new ids, into s.list: the source's list
// renumbered when it names no removed node, else chosen again.
template <distance::Distance M>
Result<void, HNSWError> repaired_list(const HNSWIndex& graph, std::span<const NodeId> new_ids, NodeId v,
                                      std::uint8_t level, Scratch& s) {
  const std::span<const NodeId> list = graph.storage().neighbors_at_level(v, level);
  s.list.clear();
  for (const NodeId w : list) {
    if (w >= new_ids.size() || new_ids[w] == REMOVED_NODE) return choose_again<M>(graph, new_ids, v, level, s);
    s.list.push_back(new_ids[w]);
  }
  s.first_new = s.list.size();
  return {};
}

// A list that outgrew its limit chosen again by the insertion's rule: its
// ids by distance to the node, each kept when nearer the node than every id
// kept before it, at most `limit`.
void choose_among(const NodeStorage& storage, Metric metric, NodeId node, std::vector<NodeId>& list,
                  std::size_t limit, Scratch& s) {
  const FromNode base(storage, metric, node);
  s.distances.resize(list.size());
  base.to(list, s.distances.data());
  s.ranked.clear();
  for (std::size_t i = 0; i < list.size(); ++i) s.ranked.push_back({s.distances[i], list[i]});
  std::sort(s.ranked.begin(), s.ranked.end(), CandidateLess{});
  list.clear();
  s.nearer.clear();
  take_by_rule(storage, metric, s.ranked, {}, limit, s.nearer, list);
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

// The lists of the repaired graph, chosen on the worker pool: level 0 flat
// (row ids per node, counts0[node] of them meaningful), upper[node][l - 1]
// at level l >= 1.
struct RepairedLists {
  std::size_t row = 0;
  std::vector<NodeId> lists0;
  std::vector<std::uint16_t> counts0;
  std::vector<std::vector<std::vector<NodeId>>> upper;
};

// The survivors (new ids) in the order their lists are mended: grouped by
// the first removed node their level-0 list names, so that the lists mended
// one after another look through the same removed nodes and rank the same
// rows while those are still in cache (at 1M nodes the repair waits on
// memory more than it computes); the survivors whose level-0 list lost
// nothing come last. No list depends on the order.
std::vector<NodeId> mending_order(const NodeStorage& from, std::span<const NodeId> new_ids,
                                  std::span<const NodeId> old_of) {
  const std::size_t n = new_ids.size();
  // key[node]: the first removed old id its level-0 list names, else n.
  std::vector<NodeId> key(old_of.size());
  pool::parallel_for(old_of.size(), REPAIR_GRAIN * 8, [&](std::size_t begin, std::size_t end) {
    for (std::size_t node = begin; node < end; ++node) {
      NodeId first = static_cast<NodeId>(n);
      for (const NodeId w : from.neighbors_at_level(old_of[node], 0)) {
        if (w < n && new_ids[w] == REMOVED_NODE) {
          first = w;
          break;
        }
      }
      key[node] = first;
    }
  });
  // A counting sort by key: start[k] .. start[k + 1] hold the nodes of key k.
  std::vector<std::uint32_t> start(n + 2, 0);
  for (const NodeId k : key) ++start[k + 1];
  for (std::size_t k = 0; k <= n; ++k) start[k + 1] += start[k];
  std::vector<NodeId> order(old_of.size());
  for (std::size_t node = 0; node < old_of.size(); ++node) order[start[key[node]]++] = static_cast<NodeId>(node);
  return order;
}

// Every survivor's lists, each mended where it names a removed node; the
// links the mended lists gained go to `links`.
template <distance::Distance M>
Result<void, HNSWError> mend_lists(const HNSWIndex& graph, std::span<const NodeId> new_ids,
                                   std::span<const NodeId> old_of, RepairedLists& out, std::vector<NewLink>& links) {
  const NodeStorage& from = graph.storage();
  const std::size_t row = out.row;
  const Interrupt* stop = Interrupt::current();
  std::atomic<bool> stopped{false};
  std::mutex failure_mutex;
  std::optional<HNSWError> failure;  // guarded by failure_mutex
  std::mutex links_mutex;            // guards links while the lists are chosen
  const std::vector<NodeId> order = mending_order(from, new_ids, old_of);
  pool::parallel_for(order.size(), REPAIR_GRAIN, [&](std::size_t begin, std::size_t end) {
    if (stopped.load(std::memory_order_relaxed)) return;
    if (is_requested(stop)) {
      stopped.store(true, std::memory_order_relaxed);
      return;
    }
    Scratch& s = REPAIR_SCRATCH;
    s.gained.clear();
    for (std::size_t at = begin; at < end; ++at) {
      const NodeId node = order[at];
      const NodeId v = old_of[node];
      const std::uint8_t top = from.level(v);
      for (unsigned l = 0; l <= top; ++l) {
        const auto level = static_cast<std::uint8_t>(l);
        if (auto made = repaired_list<M>(graph, new_ids, v, level, s); !made.ok()) {
          const std::lock_guard<std::mutex> hold(failure_mutex);
          if (!failure) failure = std::move(made).error();
          stopped.store(true, std::memory_order_relaxed);
          return;
        }
        for (std::size_t i = s.first_new; i < s.list.size(); ++i)
          s.gained.push_back({level, s.list[i], node});
        if (level == 0) {
          // The source's level-0 lists and the rule's choice both hold at
          // most max_neighbors ids.
          const std::size_t count = std::min(s.list.size(), row);
          std::copy_n(s.list.begin(), count, out.lists0.begin() + static_cast<std::ptrdiff_t>(std::size_t{node} * row));
          out.counts0[node] = static_cast<std::uint16_t>(count);
        } else {
          out.upper[node].emplace_back(s.list.begin(), s.list.end());
        }
      }
    }
    const std::lock_guard<std::mutex> hold(links_mutex);
    links.insert(links.end(), s.gained.begin(), s.gained.end());
  });
  if (failure) return Err(std::move(*failure));
  if (stopped.load(std::memory_order_relaxed) || is_requested(stop)) return Err(HNSWError::interrupted());
  return {};
}

// Every link a mended list gained is returned, as an insertion links back:
// the list takes all its returned links at once and, when it outgrows its
// limit, is chosen again by the insertion's rule, once. The vectors are read
// from the repaired storage `to`.
void return_links(const NodeStorage& to, Metric metric, const HNSWParams& params, std::vector<NewLink>& links,
                  RepairedLists& out) {
  const std::size_t kept = out.counts0.size();
  const std::size_t row = out.row;
  // Level-0 links grouped by receiving node (a counting sort: from0[first0[v]
  // .. first0[v + 1]] return to v); the few upper-level ones sorted.
  std::vector<std::size_t> first0(kept + 1, 0);
  std::vector<NewLink> upper_links;
  for (const NewLink& link : links) {
    if (link.level == 0) {
      ++first0[link.to + 1];
    } else {
      upper_links.push_back(link);
    }
  }
  for (std::size_t v = 0; v < kept; ++v) first0[v + 1] += first0[v];
  std::vector<NodeId> from0(first0[kept]);
  {
    std::vector<std::size_t> fill(first0.begin(), first0.end() - 1);
    for (const NewLink& link : links)
      if (link.level == 0) from0[fill[link.to]++] = link.from;
  }
  std::vector<NewLink>().swap(links);
  std::sort(upper_links.begin(), upper_links.end());

  // The list of `node` at `level` with the links in `back` returned.
  const auto relink = [&](Scratch& s, NodeId node, std::uint8_t level, std::span<NodeId> back) {
    std::vector<NodeId>& list = s.list;
    const std::size_t limit = std::min(static_cast<std::size_t>(params.m_for_level(level)), row);
    if (level == 0) {
      list.assign(out.lists0.begin() + static_cast<std::ptrdiff_t>(node * row),
                  out.lists0.begin() + static_cast<std::ptrdiff_t>(node * row + out.counts0[node]));
    } else if (out.upper[node].size() >= level) {
      list.assign(out.upper[node][level - 1].begin(), out.upper[node][level - 1].end());
    } else {
      return;
    }
    // The order links arrive in depends on the tasks that made them.
    std::sort(back.begin(), back.end());
    const std::size_t had = list.size();
    for (const NodeId w : back) {
      if (std::find(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(had), w) ==
          list.begin() + static_cast<std::ptrdiff_t>(had))
        list.push_back(w);
    }
    if (list.size() > limit) choose_among(to, metric, node, list, limit, s);
    if (level == 0) {
      std::copy(list.begin(), list.end(), out.lists0.begin() + static_cast<std::ptrdiff_t>(node * row));
      out.counts0[node] = static_cast<std::uint16_t>(list.size());
    } else {
      out.upper[node][level - 1].assign(list.begin(), list.end());
    }
  };
  pool::parallel_for(kept, REPAIR_GRAIN, [&](std::size_t begin, std::size_t end) {
    Scratch& s = REPAIR_SCRATCH;
    for (std::size_t v = begin; v < end; ++v) {
      if (first0[v] == first0[v + 1]) continue;
      relink(s, static_cast<NodeId>(v), 0,
             std::span<NodeId>(from0.data() + first0[v], first0[v + 1] - first0[v]));
    }
  });
  std::vector<NodeId> back;
  for (std::size_t i = 0; i < upper_links.size();) {
    std::size_t j = i;
    back.clear();
    for (; j < upper_links.size() && upper_links[j].level == upper_links[i].level && upper_links[j].to == upper_links[i].to; ++j)
      back.push_back(upper_links[j].from);
    relink(REPAIR_SCRATCH, upper_links[i].to, upper_links[i].level, back);
    i = j;
  }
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
  // Room for a share more: a compaction links the records written during
  // its build in next, and a full buffer would double (every node copied).
  to.reserve(kept + kept / REPAIR_ROOM_SHARE);
  for (std::size_t i = 0; i < kept; ++i) {
    const NodeId node = to.allocate_node();
    const NodeId v = old_of[node];
    if (auto stored = to.set_vector(node, from.vector(v)); !stored.ok()) return Err(HNSWError::storage(stored.error()));
    to.set_slot(node, node);
    to.set_level(node, from.level(v));
  }

  RepairedLists lists;
  lists.row = to.max_neighbors();
  lists.lists0.resize(kept * lists.row);
  lists.counts0.assign(kept, 0);
  lists.upper.resize(kept);
  std::vector<NewLink> links;
  const Metric metric = graph.distance_function();
  Result<void, HNSWError> mended;
  switch (metric) {
    case Metric::Cosine: mended = mend_lists<distance::Cosine>(graph, new_ids, old_of, lists, links); break;
    case Metric::InnerProduct: mended = mend_lists<distance::NegDot>(graph, new_ids, old_of, lists, links); break;
    case Metric::L2: mended = mend_lists<distance::L2>(graph, new_ids, old_of, lists, links); break;
  }
  if (!mended.ok()) return Err(std::move(mended).error());
  return_links(to, metric, params, links, lists);
  std::vector<NewLink>().swap(links);

  for (std::size_t i = 0; i < kept; ++i) {
    const auto node = static_cast<NodeId>(i);
    to.set_neighbors(node, std::span<const NodeId>(lists.lists0.data() + i * lists.row, lists.counts0[i]));
    for (std::size_t l = 0; l < lists.upper[i].size(); ++l)
      to.set_neighbors_at_level(node, static_cast<std::uint8_t>(l + 1), std::move(lists.upper[i][l]));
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
