#include "vector/hnsw/parallel.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <exception>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "distance/distance.h"
#include "types/interrupt.h"
#include "types/invariant.h"
#include "vector/hnsw/atomic_bitvec.h"
#include "vector/hnsw/neighbor_storage.h"
#include "vector/hnsw/visited_list.h"
#include "vector/hnsw/worker_pool.h"

namespace kelvara::vector::hnsw {
namespace {

// Nodes of the parallel phase that one task claims at a time. Small chunks
// keep the insertion order close to the input order.
constexpr std::size_t PARALLEL_CHUNK = 16;
// Flagged nodes per task of the prune pass.
constexpr std::size_t PRUNE_GRAIN = 64;
// Ids of a build row collect() copies to the stack (4 * M at level 0: M up
// to 32).
constexpr std::size_t ROW_BLOCK = 128;

// The lists under construction: a row of the build table for every new node
// (row v - first_new for node v) and, made on first write, for every linked
// node a new node links into (its lists copied in from the graph). A linked
// node without a row is read from the graph's storage, which the build does
// not change before it writes back: a build of a few nodes into a large
// graph copies the lists of the nodes it touches, not of every node.
//
// Thread safety: rows_for() is called once, before concurrent use; then
// any thread may read and claim rows (a row is published with a release
// store once its lists are copied in; readers load it with acquire, and
// read the graph's lists, which are the same, until then).
class BuildRows {
 public:
  BuildRows(const NodeStorage& storage, std::size_t first_new, std::size_t m, std::uint8_t max_level,
            std::size_t row0, std::size_t row_upper)
      : storage_(storage), first_new_(first_new), table_(m, max_level, row0, row_upper) {}

  // Rows for the new nodes [first_new, n) at their levels, and room for
  // `old_rows` linked nodes' rows. Exclusive access only.
  void make(std::size_t n, std::size_t old_rows) {
    const std::size_t rows = n - first_new_ + old_rows;
    if (rows == 0) return;
    table_.level0.ensure_capacity(static_cast<NodeId>(rows - 1));
    table_.upper.ensure_capacity(static_cast<NodeId>(rows - 1));
    for (std::size_t v = first_new_; v < n; ++v)
      table_.allocate_node(static_cast<NodeId>(v - first_new_), storage_.level(static_cast<NodeId>(v)));
    next_old_row_.store(n - first_new_, std::memory_order_relaxed);
    rows_ = rows;
    old_row_ = std::make_unique<std::atomic<std::uint32_t>[]>(first_new_);
    for (std::size_t v = 0; v < first_new_; ++v) old_row_[v].store(NO_ROW, std::memory_order_relaxed);
  }

  std::size_t first_new() const { return first_new_; }
  neighbor_storage::NeighborStorage& table() { return table_; }
  const neighbor_storage::NeighborStorage& table() const { return table_; }
  std::size_t row_ids() const { return std::max(table_.level0.capacity(), table_.upper.capacity()); }

  // The node's row, or NO_ROW for a linked node whose lists are still only
  // the graph's.
  std::uint32_t row(NodeId v) const {
    if (v >= first_new_) return static_cast<std::uint32_t>(v - first_new_);
    const std::uint32_t r = old_row_[v].load(std::memory_order_acquire);
    return r < CLAIMING ? r : NO_ROW;
  }

  // The node's row, made for a linked node on first call: its lists at
  // every level copied in from the graph. A thread that finds another one
  // copying waits for it (the copy takes no lock).
  std::uint32_t claim(NodeId v) {
    if (v >= first_new_) return static_cast<std::uint32_t>(v - first_new_);
    std::atomic<std::uint32_t>& slot = old_row_[v];
    std::uint32_t r = slot.load(std::memory_order_acquire);
    if (r == NO_ROW && slot.compare_exchange_strong(r, CLAIMING, std::memory_order_acq_rel)) {
      const std::size_t made = next_old_row_.fetch_add(1, std::memory_order_relaxed);
      if (made >= rows_) invariant_failed("The build table ran out of rows for linked nodes");
      const auto row = static_cast<std::uint32_t>(made);
      const std::uint8_t level = storage_.level(v);
      // Only this thread touches the row's entries until it is published.
      if (level > 0) table_.upper.allocate_node(row, level);
      for (std::uint8_t l = 0; l <= level; ++l) table_.set_neighbors(row, l, storage_.neighbors_at_level(v, l));
      slot.store(row, std::memory_order_release);
      return row;
    }
    while ((r = slot.load(std::memory_order_acquire)) >= CLAIMING) std::this_thread::yield();
    return r;
  }

  // Copies at most out.size() ids of the node's list at `level` to `out`;
  // the number copied.
  std::size_t copy_neighbors(NodeId v, std::uint8_t level, std::span<NodeId> out) const {
    const std::uint32_t r = row(v);
    if (r != NO_ROW) return table_.copy_neighbors(r, level, out);
    const std::span<const NodeId> list = storage_.neighbors_at_level(v, level);
    const std::size_t n = std::min(list.size(), out.size());
    std::copy_n(list.begin(), n, out.begin());
    return n;
  }
  std::vector<NodeId> get_neighbors(NodeId v, std::uint8_t level) const {
    const std::uint32_t r = row(v);
    if (r != NO_ROW) return table_.get_neighbors(r, level);
    const std::span<const NodeId> list = storage_.neighbors_at_level(v, level);
    return std::vector<NodeId>(list.begin(), list.end());
  }
  void prefetch(NodeId v) const {
    const std::uint32_t r = row(v);
    if (r != NO_ROW) {
      table_.level0.prefetch(r);
    } else {
      storage_.prefetch_neighbors(v);
    }
  }

 private:
  static constexpr std::uint32_t NO_ROW = 0xFFFFFFFFu;
  static constexpr std::uint32_t CLAIMING = 0xFFFFFFFEu;

  const NodeStorage& storage_;
  std::size_t first_new_;
  neighbor_storage::NeighborStorage table_;
  std::size_t rows_ = 0;
  std::atomic<std::size_t> next_old_row_{0};
  // old_row_[v] (v < first_new): v's row, NO_ROW, or CLAIMING while a
  // thread copies its lists in.
  std::unique_ptr<std::atomic<std::uint32_t>[]> old_row_;
};

// The layer search's neighbour source during a build: the lists under
// construction, read without a lock. With `ready` set (the parallel phase)
// only nodes whose insertion is complete are taken (the linked nodes always
// are); one skipped now may be taken later in the same search once it is
// complete.
struct BuildCollector {
  const BuildRows* rows;
  const AtomicBitVec* ready;  // null: every node
  std::size_t row_ids;        // the longest row

  bool usable(NodeId id) const { return ready == nullptr || id < rows->first_new() || ready->is_ready(id); }

  void prepare_entry_points(std::span<const NodeId> entry_points, std::uint8_t /*level*/, VisitedList& visited,
                            std::vector<NodeId>& output) const {
    for (const NodeId id : entry_points) {
      if (!usable(id) || visited.contains(id)) continue;
      visited.insert(id);
      output.push_back(id);
    }
  }

  void collect(NodeId node, std::uint8_t level, const VisitedList& visited, std::vector<NodeId>& output) const {
    // The row is copied as one block to the stack (a heap buffer only for
    // rows wider than ROW_BLOCK ids), then filtered into `output`.
    std::array<NodeId, ROW_BLOCK> block;
    std::vector<NodeId> wide;
    NodeId* ids = block.data();
    if (row_ids > ROW_BLOCK) {
      wide.resize(row_ids);
      ids = wide.data();
    }
    const std::size_t read = rows->copy_neighbors(node, level, std::span<NodeId>(ids, row_ids));
    for (std::size_t i = 0; i < read; ++i) visited.prefetch(ids[i]);
    for (std::size_t i = 0; i < read; ++i)
      if (!visited.contains(ids[i]) && usable(ids[i])) output.push_back(ids[i]);
  }

  void prefetch(NodeId node) const { rows->prefetch(node); }
};
static_assert(NeighborCollector<BuildCollector>);

std::vector<NodeId> ids_of(const std::vector<Candidate>& layer) {
  std::vector<NodeId> ids;
  ids.reserve(layer.size());
  for (const Candidate& c : layer) ids.push_back(c.node_id);
  return ids;
}

// Links nodes [first_new, n) of a full-precision graph whose records
// (vector, slot word, level, upper-level lists) already exist, for the
// metric marker M. Nodes below first_new are linked already; the lists of
// those a new node links into are copied into the build table (BuildRows),
// and only those are written back. The calling thread's Interrupt, when requested, stops
// the linking between two nodes with HNSWError::interrupted(); the graph's
// lists are then left as they were before the build, the new nodes
// unlinked, and the caller drops the graph.
template <distance::Distance M>
class GraphBuild {
 public:
  GraphBuild(HNSWIndex& index, std::size_t first_new)
      : index_(index),
        storage_(index.storage()),
        n_(index.len()),
        first_new_(first_new),
        rows_(index.storage(), first_new, static_cast<std::size_t>(index.params().m), index.params().max_level,
              build_row_capacity(index.params().m_for_level(0)), build_row_capacity(index.params().m_for_level(1))),
        ready_(n_),
        needs_pruning_(n_),
        touched_(n_),
        stop_(Interrupt::current()) {}

  Result<void, HNSWError> run() {
    if (n_ == 0) return {};
    prepare_table();
    const std::optional<NodeId> ep = index_.entry_point();
    entry_point_.store(ep ? *ep : NO_ENTRY_POINT, std::memory_order_relaxed);

    const std::size_t prefix = std::max(first_new_, std::min(n_, PARALLEL_SEQUENTIAL_PREFIX));
    for (std::size_t v = first_new_; v < prefix; ++v) {
      if (is_requested(stop_)) return Err(HNSWError::interrupted());
      KELVARA_TRY(insert(static_cast<NodeId>(v), false));
    }
    if (n_ > prefix) KELVARA_TRY(insert_concurrently(prefix));
    if (is_requested(stop_)) return Err(HNSWError::interrupted());
    prune_overflows();
    KELVARA_TRY(name_unnamed());
    write_back();
    return {};
  }

 private:
  // Rows for the new nodes, and room for those of the linked nodes they
  // can link into: a new node of level L links into at most
  // m_for_level(l) nodes at each level l <= L. Rows never move after this.
  void prepare_table() {
    std::size_t old_rows = 0;
    for (std::size_t v = first_new_; v < n_ && old_rows < first_new_; ++v) {
      for (std::uint8_t l = 0; l <= storage_.level(static_cast<NodeId>(v)); ++l) old_rows += index_.params().m_for_level(l);
    }
    rows_.make(n_, std::min(old_rows, first_new_));
  }

  // Nodes [from, n) as pool tasks, a chunk at a time in input order. The
  // first failure (error or exception) stops the rest and is returned.
  Result<void, HNSWError> insert_concurrently(std::size_t from) {
    std::atomic<std::size_t> next{from};
    std::atomic<bool> failed{false};
    std::mutex failure_mutex;
    std::optional<HNSWError> error;  // guarded by failure_mutex
    std::exception_ptr exception;    // guarded by failure_mutex
    const std::size_t tasks = std::max<std::size_t>(1, pool::concurrency());
    pool::parallel_for(tasks, 1, [&](std::size_t, std::size_t) {
      try {
        while (!failed.load(std::memory_order_relaxed)) {
          const std::size_t begin = next.fetch_add(PARALLEL_CHUNK, std::memory_order_relaxed);
          if (begin >= n_) return;
          const std::size_t end = std::min(n_, begin + PARALLEL_CHUNK);
          for (std::size_t v = begin; v < end; ++v) {
            auto inserted = is_requested(stop_) ? Result<void, HNSWError>(Err(HNSWError::interrupted()))
                                                : insert(static_cast<NodeId>(v), true);
            if (!inserted.ok()) {
              std::lock_guard<std::mutex> guard(failure_mutex);
              if (!error && !exception) error = std::move(inserted).error();
              failed.store(true, std::memory_order_relaxed);
              return;
            }
          }
        }
      } catch (...) {
        std::lock_guard<std::mutex> guard(failure_mutex);
        if (!error && !exception) exception = std::current_exception();
        failed.store(true, std::memory_order_relaxed);
      }
    });
    if (exception) std::rethrow_exception(exception);
    if (error) return Err(std::move(*error));
    return {};
  }

  // One node: the first node of an empty graph becomes the entry point;
  // any other is linked, marked ready, and may raise the entry point.
  Result<void, HNSWError> insert(NodeId v, bool use_ready_filter) {
    const std::uint8_t level = storage_.level(v);
    std::uint32_t none = NO_ENTRY_POINT;
    if (entry_point_.compare_exchange_strong(none, v, std::memory_order_acq_rel, std::memory_order_acquire)) {
      ready_.set(v);  // the first node has no neighbours
      return {};
    }
    KELVARA_TRY(link(v, level, use_ready_filter));
    ready_.set(v);
    for (;;) {
      std::uint32_t ep = entry_point_.load(std::memory_order_acquire);
      // Only a strictly higher level moves it: the first node installed of a
      // top level stays.
      if (storage_.level(ep) >= level) break;
      if (entry_point_.compare_exchange_strong(ep, v, std::memory_order_acq_rel, std::memory_order_acquire)) break;
    }
    return {};
  }

  // The linking of single inserts: greedy descent with beam 1 to the node's
  // level, then per level a beam of ef_construction, the selection
  // heuristic, and the reverse links; the next level starts from the whole
  // result. Exact distances.
  Result<void, HNSWError> link(NodeId v, std::uint8_t level, bool use_ready_filter) {
    const std::uint32_t ep = entry_point_.load(std::memory_order_acquire);
    if (ep == NO_ENTRY_POINT) return Err(HNSWError::empty_index());
    DistanceContext ctx = DistanceContext::create(storage_.vector(v), storage_, true);
    BuildCollector collector{&rows_, use_ready_filter ? &ready_ : nullptr, rows_.row_ids()};
    std::vector<NodeId> entries{ep};
    for (int lc = storage_.level(ep); lc > static_cast<int>(level); --lc) {
      auto layer = index_.template search_layer_internal<M>(ctx, collector, entries, 1, static_cast<std::uint8_t>(lc));
      if (!layer.ok()) return Err(std::move(layer).error());
      // A descent that finds nothing ready keeps its entry points.
      if (!layer.value().empty()) entries = ids_of(layer.value());
    }
    const std::uint64_t ef = index_.params().ef_construction;
    for (int lc = level; lc >= 0; --lc) {
      const auto l = static_cast<std::uint8_t>(lc);
      auto layer = index_.template search_layer_internal<M>(ctx, collector, entries, ef, l);
      if (!layer.ok()) return Err(std::move(layer).error());
      auto selected = index_.select_neighbors_heuristic_with_distances(layer.value(), index_.params().m_for_level(l));
      if (!selected.ok()) return Err(std::move(selected).error());
      connect(v, selected.value(), l);
      if (!layer.value().empty()) entries = ids_of(layer.value());
    }
    return {};
  }

  // The selection heuristic over `ids` from node s's own vector.
  std::vector<NodeId> reselect(NodeId s, std::span<const NodeId> ids, std::size_t limit, std::uint8_t level) const {
    auto kept = index_.select_neighbors_heuristic(s, ids, limit, level, storage_.vector(s));
    // Distances between stored floats cannot fail.
    if (!kept.ok()) invariant_failed("Neighbour selection failed in a build: " + kept.error().message());
    return std::move(kept).value();
  }

  // Writes v's own list, then links v into each selected neighbour's list:
  // appended while the row has room, else the row plus v re-selected down to
  // the limit, all under that neighbour's mutex so no concurrent link is
  // lost. A list left above its limit is flagged for the prune pass.
  void connect(NodeId v, const std::vector<NodeId>& selected, std::uint8_t level) {
    neighbor_storage::NeighborStorage& table = rows_.table();
    table.set_neighbors(rows_.claim(v), level, selected);
    const std::size_t limit = index_.params().m_for_level(level);
    const std::size_t bound = build_row_capacity(limit);
    for (const NodeId s : selected) {
      const std::size_t count = table.link_or_reselect(
          rows_.claim(s), level, v, bound, [&](std::span<const NodeId> list) { return reselect(s, list, limit, level); });
      if (s < first_new_) touched_.set(s);
      if (count > limit) needs_pruning_.set(s);
    }
  }

  void prune_overflows() {
    std::vector<NodeId> flagged;
    for (std::size_t v = 0; v < n_; ++v)
      if (needs_pruning_.is_ready(v)) flagged.push_back(static_cast<NodeId>(v));
    pool::parallel_for(flagged.size(), PRUNE_GRAIN, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        const NodeId v = flagged[i];
        for (std::uint8_t l = 0; l <= storage_.level(v); ++l) {
          const std::size_t limit = index_.params().m_for_level(l);
          const std::vector<NodeId> list = rows_.get_neighbors(v, l);
          if (list.size() > limit) rows_.table().set_neighbors(rows_.row(v), l, reselect(v, list, limit, l));
        }
      }
    });
  }

  // Every new node named by some level-0 list: the re-selections of its
  // neighbours (when linked, or in the prune) may each have preferred
  // others, and a node no list names is reached by no search however wide.
  // Such a node joins the list of its nearest neighbour that has room, else
  // takes the place of the farthest member of its nearest neighbour's list
  // that another list names too. Only lists this build wrote can name a new
  // node; the whole graph's in-links are counted only when one is unnamed.
  Result<void, HNSWError> name_unnamed() {
    std::vector<bool> named(n_ - first_new_, false);
    auto mark = [&](NodeId v) {
      for (const NodeId x : rows_.get_neighbors(v, 0))
        if (x >= first_new_ && x < n_) named[x - first_new_] = true;
    };
    for (std::size_t v = 0; v < first_new_; ++v)
      if (touched_.is_ready(v)) mark(static_cast<NodeId>(v));
    for (std::size_t v = first_new_; v < n_; ++v) mark(static_cast<NodeId>(v));
    const std::size_t limit = index_.params().m_for_level(0);
    std::vector<std::uint32_t> in_links;
    std::vector<NodeId> list(build_row_capacity(limit));
    for (std::size_t i = 0; i < named.size(); ++i) {
      if (named[i]) continue;
      const auto v = static_cast<NodeId>(first_new_ + i);
      std::vector<Candidate> own;
      for (const NodeId x : rows_.get_neighbors(v, 0)) {
        auto d = index_.distance_between_cmp(v, x);
        if (!d.ok()) return Err(std::move(d).error());
        own.push_back(Candidate{d.value(), x});
      }
      if (own.empty()) continue;
      std::sort(own.begin(), own.end());
      if (in_links.empty()) in_links = count_in_links(list);
      // The nearest neighbour with room, else the nearest.
      NodeId s = own.front().node_id;
      for (const Candidate& c : own) {
        if (rows_.copy_neighbors(c.node_id, 0, list) < limit) {
          s = c.node_id;
          break;
        }
      }
      std::vector<NodeId> theirs = rows_.get_neighbors(s, 0);
      if (theirs.size() < limit) {
        theirs.push_back(v);
      } else {
        std::size_t evict = theirs.size();
        float evict_distance = 0.0f;
        for (std::size_t j = 0; j < theirs.size(); ++j) {
          if (in_links[theirs[j]] < 2) continue;
          auto d = index_.distance_between_cmp(s, theirs[j]);
          if (!d.ok()) return Err(std::move(d).error());
          if (evict == theirs.size() || distance_less(evict_distance, d.value())) {
            evict = j;
            evict_distance = d.value();
          }
        }
        // Every member is named by this list alone: the node stays unnamed
        // rather than leave another so.
        if (evict == theirs.size()) continue;
        --in_links[theirs[evict]];
        theirs[evict] = v;
      }
      ++in_links[v];
      rows_.table().set_neighbors(rows_.claim(s), 0, theirs);
      if (s < first_new_) touched_.set(s);
    }
    return {};
  }

  // The number of level-0 lists that name each node.
  std::vector<std::uint32_t> count_in_links(std::vector<NodeId>& buffer) const {
    std::vector<std::uint32_t> in_links(n_, 0);
    for (std::size_t v = 0; v < n_; ++v) {
      const std::size_t count = rows_.copy_neighbors(static_cast<NodeId>(v), 0, buffer);
      for (std::size_t j = 0; j < count; ++j)
        if (buffer[j] < n_) ++in_links[buffer[j]];
    }
    return in_links;
  }

  void write_back() {
    NodeStorage& storage = index_.storage_mut();
    for (std::size_t i = 0; i < n_; ++i) {
      const auto v = static_cast<NodeId>(i);
      if (i < first_new_ && !touched_.is_ready(i)) continue;
      const std::uint32_t row = rows_.row(v);
      storage.set_neighbors(v, rows_.table().level0.get_neighbors(row));
      for (std::uint8_t l = 1; l <= storage.level(v); ++l)
        storage.set_neighbors_at_level(v, l, rows_.table().upper.get_neighbors(row, l));
    }
    const std::uint32_t ep = entry_point_.load(std::memory_order_acquire);
    if (ep != NO_ENTRY_POINT) index_.set_entry_point(ep);
  }

  HNSWIndex& index_;
  const NodeStorage& storage_;
  std::size_t n_;
  std::size_t first_new_;
  BuildRows rows_;                           // lists under construction
  AtomicBitVec ready_;                       // bit v (v >= first_new): node v linked
  AtomicBitVec needs_pruning_;               // bit v: a list of v outgrew its limit
  AtomicBitVec touched_;                     // bit v (v < first_new): a list of v changed
  std::atomic<std::uint32_t> entry_point_{NO_ENTRY_POINT};
  const Interrupt* stop_;  // the calling thread's, or null; polled by every task
};

// Links the nodes from first_new on, for the index's metric.
Result<void, HNSWError> link_new_nodes(HNSWIndex& index, std::size_t first_new) {
  switch (index.distance_function()) {
    case Metric::Cosine: return GraphBuild<distance::Cosine>(index, first_new).run();
    case Metric::InnerProduct: return GraphBuild<distance::NegDot>(index, first_new).run();
    case Metric::L2: break;
  }
  return GraphBuild<distance::L2>(index, first_new).run();
}

// Appends n checked vectors given by at(v) as unlinked nodes of a
// full-precision graph: vector, slot word = node id, a level drawn from the
// graph's generator, empty upper-level lists. A borrowing graph's node i
// reads at(i), row row_slots[i] of the caller's table.
template <typename At>
void append_nodes(HNSWIndex& index, std::size_t n, At&& at, const std::uint32_t* row_slots = nullptr) {
  NodeStorage& storage = index.storage_mut();
  const std::size_t need = storage.len() + n;
  if (need > storage.capacity()) storage.reserve(std::max(need, storage.capacity() + storage.capacity() / 2));
  for (std::size_t i = 0; i < n; ++i) {
    const NodeId node = storage.allocate_node();
    const auto vector = at(i);
    if (auto stored = storage.set_vector(node, vector); !stored.ok())
      invariant_failed("A checked vector was refused: " + std::string(stored.error()));
    if (row_slots != nullptr) storage.point_vector(node, std::span<const float>(vector).data(), row_slots[i]);
    storage.set_slot(node, node);
    const std::uint8_t level = index.random_level();
    storage.set_level(node, level);
    if (level > 0) storage.allocate_upper_levels(node, level);
  }
}

Result<void, HNSWError> check_rows(std::span<const float> data, std::size_t dims) {
  if (dims == 0) {
    if (!data.empty()) return Err(HNSWError::dimension_mismatch(0, data.size()));
  } else if (data.size() % dims != 0) {
    return Err(HNSWError::dimension_mismatch(dims, data.size() % dims));
  }
  for (const float x : data)
    if (!std::isfinite(x)) return Err(HNSWError::invalid_vector());
  return {};
}

}  // namespace

Result<ParallelBuilder, HNSWError> ParallelBuilder::create(std::uint64_t dimensions, const HNSWParams& params,
                                                           Metric distance_fn, bool use_quantization) {
  if (use_quantization) {
    KELVARA_TRY(HNSWIndex::validate_l2_required(params, distance_fn, "SQ8 quantization"));
  } else if (auto text = params.validate()) {
    return Err(HNSWError::invalid_params(*text));
  }
  return ParallelBuilder(dimensions, params, distance_fn, use_quantization);
}

Result<HNSWIndex, HNSWError> ParallelBuilder::build(std::vector<std::vector<float>> vectors) && {
  for (const std::vector<float>& v : vectors) {
    if (v.size() != dimensions_) return Err(HNSWError::dimension_mismatch(dimensions_, v.size()));
    for (const float x : v)
      if (!std::isfinite(x)) return Err(HNSWError::invalid_vector());
  }
  // The input is consumed as it is kept.
  return build_checked(vectors.size(), [&](std::size_t v) { return std::move(vectors[v]); });
}

Result<HNSWIndex, HNSWError> ParallelBuilder::build_flat(std::span<const float> data) && {
  const auto dims = static_cast<std::size_t>(dimensions_);
  KELVARA_TRY(check_rows(data, dims));
  const std::size_t n = dims == 0 ? 0 : data.size() / dims;
  return build_checked(n, [&](std::size_t v) { return data.subspan(v * dims, dims); });
}

static Result<void, HNSWError> check_table_rows(const VectorRows& rows, std::span<const std::uint32_t> slots,
                                         std::size_t dims) {
  if (rows.dimensions() != dims) return Err(HNSWError::dimension_mismatch(dims, rows.dimensions()));
  for (const std::uint32_t slot : slots) {
    if (slot >= rows.size()) return Err(HNSWError::storage("Slot " + std::to_string(slot) + " has no row"));
    for (const float x : rows.row(slot))
      if (!std::isfinite(x)) return Err(HNSWError::invalid_vector());
  }
  return {};
}

Result<HNSWIndex, HNSWError> ParallelBuilder::build_rows(const VectorRows& rows,
                                                         std::span<const std::uint32_t> slots) && {
  KELVARA_TRY(check_table_rows(rows, slots, static_cast<std::size_t>(dimensions_)));
  return build_checked(slots.size(), [&](std::size_t v) { return rows.row(slots[v]); }, slots.data());
}

template <typename At>
Result<HNSWIndex, HNSWError> ParallelBuilder::build_checked(std::size_t n, At&& at, const std::uint32_t* row_slots) {
  // The graph is built over full-precision vectors; an SQ8 graph takes its
  // codes afterwards, stored in node order, so SQ8 training happens exactly
  // as for single inserts.
  auto created = HNSWIndex::create(dimensions_, params_, distance_fn_, false);
  if (!created.ok()) return Err(std::move(created).error());
  HNSWIndex graph = std::move(created).value();
  if (row_slots != nullptr) {
    auto storage = NodeStorage::create_borrowing(static_cast<std::size_t>(dimensions_),
                                                 static_cast<std::size_t>(params_.m), params_.max_level);
    if (!storage.ok()) return Err(HNSWError::invalid_params(storage.error()));
    graph.storage_mut() = std::move(storage).value();
    graph.storage_mut().set_keeps_norms(distance_fn_ == Metric::Cosine);
  }
  append_nodes(graph, n, at, row_slots);
  KELVARA_TRY(link_new_nodes(graph, 0));
  if (!use_quantization_) return graph;

  auto made = NodeStorage::create(static_cast<std::size_t>(dimensions_), static_cast<std::size_t>(params_.m),
                                  params_.max_level, true);
  if (!made.ok()) return Err(HNSWError::invalid_params(made.error()));
  NodeStorage codes = std::move(made).value();
  const NodeStorage& floats = graph.storage();
  codes.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto v = static_cast<NodeId>(i);
    const NodeId node = codes.allocate_node();
    if (auto stored = codes.set_vector(node, floats.vector(v)); !stored.ok())
      return Err(HNSWError::storage(stored.error()));
    codes.set_slot(node, v);
    codes.copy_links(node, floats, v);
  }
  return HNSWIndex::build(std::move(codes), graph.entry_point(), params_, distance_fn_, graph.rng_state());
}

Result<void, HNSWError> insert_batch_parallel(HNSWIndex& index, std::span<const float> data) {
  const std::size_t dims = index.dimensions();
  if (index.storage().is_sq8()) {
    const Interrupt* stop = Interrupt::current();
    for (std::size_t i = 0; dims > 0 && i + dims <= data.size(); i += dims) {
      if (is_requested(stop)) return Err(HNSWError::interrupted());
      auto node = index.insert(data.subspan(i, dims));
      if (!node.ok()) return Err(std::move(node).error());
    }
    if (dims == 0 ? !data.empty() : data.size() % dims != 0)
      return Err(HNSWError::dimension_mismatch(dims, dims == 0 ? data.size() : data.size() % dims));
    return {};
  }
  KELVARA_TRY(check_rows(data, dims));
  const std::size_t first = index.len();
  const std::size_t n = dims == 0 ? 0 : data.size() / dims;
  append_nodes(index, n, [&](std::size_t i) { return data.subspan(i * dims, dims); });
  return link_new_nodes(index, first);
}

Result<void, HNSWError> insert_batch_rows(HNSWIndex& index, const VectorRows& rows,
                                          std::span<const std::uint32_t> slots) {
  if (!index.storage().borrows_vectors()) invariant_failed("insert_batch_rows on a graph that holds its vectors");
  KELVARA_TRY(check_table_rows(rows, slots, index.dimensions()));
  const std::size_t first = index.len();
  append_nodes(index, slots.size(), [&](std::size_t i) { return rows.row(slots[i]); }, slots.data());
  return link_new_nodes(index, first);
}

Result<HNSWIndex, HNSWError> HNSWIndex::build_parallel(std::uint64_t dimensions, const HNSWParams& params,
                                                       Metric distance_fn, bool use_quantization,
                                                       std::vector<std::vector<float>> vectors) {
  auto builder = ParallelBuilder::create(dimensions, params, distance_fn, use_quantization);
  if (!builder.ok()) return Err(std::move(builder).error());
  return std::move(builder).value().build(std::move(vectors));
}

}  // namespace kelvara::vector::hnsw
