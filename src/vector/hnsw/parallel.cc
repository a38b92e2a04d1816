#include "vector/hnsw/parallel.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "distance/distance.h"
#include "types/invariant.h"
#include "vector/hnsw/visited_list.h"
#include "vector/hnsw/worker_pool.h"

namespace kelvara::vector::hnsw {
namespace {

// Nodes of the parallel phase that one task claims at a time. Small chunks
// keep the insertion order close to the input order.
constexpr std::size_t PARALLEL_CHUNK = 16;
// Flagged nodes per task of the prune pass.
constexpr std::size_t PRUNE_GRAIN = 64;
// Distances one batched kernel call computes in a layer search.
constexpr std::size_t DISTANCE_GROUP = 8;

// The scratch state of one build layer search, one per thread.
struct BuildBuffers {
  VisitedList visited;
  std::vector<std::uint32_t> row;     // one neighbour row, copied from the table
  std::vector<std::uint32_t> fresh;   // its unvisited, ready ids
  std::vector<Candidate> candidates;  // frontier: min-heap (CandidateGreater)
  std::vector<Candidate> working;     // results so far: max-heap (CandidateLess)
};

enum class BuffersState : std::uint8_t { Free, Borrowed, Released };

struct ThreadBuildBuffers {
  BuildBuffers buffers;
  ~ThreadBuildBuffers();
};

thread_local BuffersState BUILD_BUFFERS_STATE = BuffersState::Free;
thread_local ThreadBuildBuffers BUILD_BUFFERS;

ThreadBuildBuffers::~ThreadBuildBuffers() { BUILD_BUFFERS_STATE = BuffersState::Released; }

// Runs f(BuildBuffers&) with this thread's buffers, borrowed exclusively. f
// must not call into the worker pool.
template <typename F>
decltype(auto) with_build_buffers(F&& f) {
  if (BUILD_BUFFERS_STATE != BuffersState::Free) [[unlikely]] {
    if (BUILD_BUFFERS_STATE == BuffersState::Released) invariant_failed("BUILD_BUFFERS used after thread teardown");
    invariant_failed("BUILD_BUFFERS already borrowed on this thread");
  }
  BUILD_BUFFERS_STATE = BuffersState::Borrowed;
  struct Release {
    ~Release() {
      if (BUILD_BUFFERS_STATE == BuffersState::Borrowed) BUILD_BUFFERS_STATE = BuffersState::Free;
    }
  } release;
  BuildBuffers& b = BUILD_BUFFERS.buffers;
  b.visited.clear();
  b.candidates.clear();
  b.working.clear();
  return std::forward<F>(f)(b);
}

}  // namespace

// The insertion and pruning routines of one build, for the metric marker D.
// Distances are the metric's ordering distances on the builder's float
// vectors, also when the finished index stores SQ8 codes.
template <typename D>
class BuildPass {
 public:
  explicit BuildPass(ParallelBuilder& b) : b_(b), n_(b.count()) {}

  Result<void, HNSWError> insert_sequential(std::uint32_t v) {
    std::uint32_t none = NO_ENTRY_POINT;
    if (b_.entry_point_.compare_exchange_strong(none, v, std::memory_order_acq_rel, std::memory_order_acquire)) {
      b_.ready_bitmap_.set(v);  // the first node has no neighbours
      return {};
    }
    KELVARA_TRY(insert_into_graph(v, b_.levels_[v], false));
    b_.ready_bitmap_.set(v);
    maybe_update_entry_point(v, b_.levels_[v]);
    return {};
  }

  Result<void, HNSWError> insert_parallel(std::uint32_t v) {
    KELVARA_TRY(insert_into_graph(v, b_.levels_[v], true));
    b_.ready_bitmap_.set(v);
    maybe_update_entry_point(v, b_.levels_[v]);
    return {};
  }

  void prune_node(std::uint32_t v) {
    const std::span<const float> base = b_.row(v);
    const float base_norm = std::sqrt(distance::dot_product(base, base));
    for (std::size_t lc = 0; lc <= b_.levels_[v]; ++lc) {
      const std::size_t limit = b_.params_.m_for_level(static_cast<std::uint8_t>(lc));
      std::vector<std::uint32_t> list = b_.neighbors_.get_neighbors(v, lc);
      if (list.size() <= limit) continue;
      const std::vector<std::uint32_t> kept = select_neighbors_heuristic(list, limit, base, base_norm);
      b_.neighbors_.set_neighbors(v, lc, kept);
    }
  }

 private:
  static constexpr bool COSINE = std::is_same_v<D, distance::Cosine>;

  // Cosine reads each node's squared norm from the builder's table (the
  // same kernel, so the same bits as recomputing it).
  float distance_to(std::span<const float> q, float q_norm, std::uint32_t node) const {
    if constexpr (COSINE) {
      return distance::cosine_from_parts(distance::dot_product(q, b_.row(node)), b_.norms_sq_[node], q_norm);
    } else {
      return D::distance_precomputed(q, b_.row(node), q_norm);
    }
  }
  float distance_between(std::uint32_t a, std::uint32_t c) const {
    if constexpr (COSINE) {
      return distance::cosine_from_parts(distance::dot_product(b_.row(a), b_.row(c)), b_.norms_sq_[c],
                                         std::sqrt(b_.norms_sq_[a]));
    } else {
      return D::distance(b_.row(a), b_.row(c));
    }
  }
  // out[i] = distance_to(q, q_norm, ids[i]) for i < count <= DISTANCE_GROUP,
  // through the batched kernel.
  void distances_to(std::span<const float> q, float q_norm, const std::uint32_t* ids, std::size_t count,
                    float* out) const {
    const float* vectors[DISTANCE_GROUP];
    for (std::size_t i = 0; i < count; ++i) vectors[i] = b_.row(ids[i]).data();
    const std::span<const float* const> rows(vectors, count);
    if constexpr (COSINE) {
      distance::dot_product_batch(q, rows, {out, count});
      for (std::size_t i = 0; i < count; ++i) out[i] = distance::cosine_from_parts(out[i], b_.norms_sq_[ids[i]], q_norm);
    } else {
      D::distance_precomputed_batch(q, rows, q_norm, out);
    }
  }

  // Cache hint for every line of a node's vector.
  void prefetch_row(std::uint32_t node) const {
    const auto* p = reinterpret_cast<const char*>(b_.row(node).data());
    const std::size_t bytes = b_.row_bytes_;
    for (std::size_t off = 0; off < bytes; off += 64) __builtin_prefetch(p + off);
  }

  void maybe_update_entry_point(std::uint32_t v, std::uint8_t level) {
    for (;;) {
      std::uint32_t ep = b_.entry_point_.load(std::memory_order_acquire);
      if (ep == NO_ENTRY_POINT) return;
      // Only a strictly higher level moves it: the first node installed of
      // a top level stays.
      if (b_.levels_[ep] >= level) return;
      if (b_.entry_point_.compare_exchange_strong(ep, v, std::memory_order_acq_rel, std::memory_order_acquire))
        return;
    }
  }

  // The ascending (distance, id) results of a beam search of width ef at
  // level lc from `entry_points`.
  std::vector<Candidate> search_layer(std::span<const float> q, float q_norm, std::span<const std::uint32_t> entry_points,
                                      std::size_t lc, std::size_t ef, bool use_ready_filter) const {
    if (entry_points.empty()) return {};
    return with_build_buffers([&](BuildBuffers& buf) {
      VisitedList& visited = buf.visited;
      visited.set_limit(n_);
      const std::size_t row_ids = std::max(b_.neighbors_.level0.capacity(), b_.neighbors_.upper.capacity());
      if (buf.row.size() < row_ids) {
        buf.row.resize(row_ids);
        buf.fresh.resize(row_ids);
      }
      std::vector<Candidate>& candidates = buf.candidates;
      std::vector<Candidate>& working = buf.working;
      auto push = [&](float d, std::uint32_t id) {
        candidates.push_back({d, id});
        std::push_heap(candidates.begin(), candidates.end(), CandidateGreater{});
        working.push_back({d, id});
        std::push_heap(working.begin(), working.end(), CandidateLess{});
      };
      for (const std::uint32_t e : entry_points) {
        if (use_ready_filter && !b_.ready_bitmap_.is_ready(e)) continue;
        if (visited.contains(e)) continue;
        visited.insert(e);
        push(distance_to(q, q_norm, e), e);
      }
      while (!candidates.empty()) {
        std::pop_heap(candidates.begin(), candidates.end(), CandidateGreater{});
        const Candidate current = candidates.back();
        candidates.pop_back();
        if (!working.empty() && distance_less(working.front().distance, current.distance)) break;
        if (lc == 0 && !candidates.empty()) b_.neighbors_.level0.prefetch(candidates.front().node_id);
        {
          const std::size_t read = b_.neighbors_.copy_neighbors(current.node_id, lc, buf.row);
          const std::span<const std::uint32_t> ids(buf.row.data(), read);
          // First the marks: every unvisited neighbour is marked now; an
          // unready one stays marked, so it is not considered again in this
          // search even if it becomes ready meanwhile.
          std::uint32_t* fresh = buf.fresh.data();
          std::size_t count = 0;
          for (const std::uint32_t x : ids) visited.prefetch(x);
          for (const std::uint32_t x : ids) {
            if (x >= n_ || visited.contains(x)) continue;
            visited.insert(x);
            if (use_ready_filter && !b_.ready_bitmap_.is_ready(x)) continue;
            fresh[count++] = x;
          }
          // Then the distances, a group at a time through the batched
          // kernel, with the next group's rows already on their way into the
          // cache; admitted in list order.
          for (std::size_t i = 0; i < count && i < DISTANCE_GROUP; ++i) prefetch_row(fresh[i]);
          for (std::size_t i = 0; i < count; i += DISTANCE_GROUP) {
            const std::size_t g = std::min(DISTANCE_GROUP, count - i);
            for (std::size_t j = i + g; j < std::min(count, i + g + DISTANCE_GROUP); ++j) prefetch_row(fresh[j]);
            float d[DISTANCE_GROUP];
            distances_to(q, q_norm, fresh + i, g, d);
            for (std::size_t j = 0; j < g; ++j) {
              if (working.size() < ef || distance_less(d[j], working.front().distance)) {
                push(d[j], fresh[i + j]);
                if (working.size() > ef) {
                  std::pop_heap(working.begin(), working.end(), CandidateLess{});
                  working.pop_back();
                }
              }
            }
          }
        }
      }
      std::vector<Candidate> out(working.begin(), working.end());
      std::sort(out.begin(), out.end(), CandidateLess{});
      return out;
    });
  }

  static std::vector<std::uint32_t> ids_of(const std::vector<Candidate>& layer) {
    std::vector<std::uint32_t> ids;
    ids.reserve(layer.size());
    for (const Candidate& c : layer) ids.push_back(c.node_id);
    return ids;
  }

  // The neighbour-selection heuristic of single inserts over candidates
  // sorted ascending by distance to the base.
  std::vector<std::uint32_t> select_neighbors_heuristic_with_distances(std::span<const Candidate> pairs,
                                                                       std::size_t m) const {
    std::vector<std::uint32_t> selected;
    if (pairs.size() <= m) {
      selected.reserve(pairs.size());
      for (const Candidate& c : pairs) selected.push_back(c.node_id);
      return selected;
    }
    selected.reserve(m);
    std::vector<std::uint32_t> pruned;
    for (const Candidate& c : pairs) {
      if (selected.size() >= m) {
        pruned.push_back(c.node_id);
        continue;
      }
      bool rejected = false;
      for (const std::uint32_t s : selected) {
        // Strictly greater only; a NaN on either side never rejects.
        if (c.distance > distance_between(c.node_id, s)) {
          rejected = true;
          break;
        }
      }
      (rejected ? pruned : selected).push_back(c.node_id);
    }
    for (std::size_t i = 0; selected.size() < m && i < pruned.size(); ++i) selected.push_back(pruned[i]);
    return selected;
  }

  std::vector<std::uint32_t> select_neighbors_heuristic(std::span<const std::uint32_t> ids, std::size_t m,
                                                        std::span<const float> base, float base_norm) const {
    if (ids.size() <= m) return {ids.begin(), ids.end()};
    std::vector<Candidate> pairs(ids.size());
    for (std::size_t i = 0; i < ids.size(); i += DISTANCE_GROUP) {
      const std::size_t g = std::min(DISTANCE_GROUP, ids.size() - i);
      float d[DISTANCE_GROUP];
      distances_to(base, base_norm, ids.data() + i, g, d);
      for (std::size_t j = 0; j < g; ++j) pairs[i + j] = {d[j], ids[i + j]};
    }
    std::sort(pairs.begin(), pairs.end(), CandidateLess{});
    return select_neighbors_heuristic_with_distances(pairs, m);
  }

  // Writes v's own list, then links v into each selected neighbour's list:
  // appended while the row has room, else the row plus v re-selected down to
  // the limit, all under that neighbour's mutex so no concurrent link is
  // lost. A list left above its limit is flagged for the final prune pass.
  void connect_with_locks(std::uint32_t v, const std::vector<std::uint32_t>& selected, std::size_t lc) {
    b_.neighbors_.set_neighbors(v, lc, selected);
    const std::size_t limit = b_.params_.m_for_level(static_cast<std::uint8_t>(lc));
    const std::size_t bound = build_row_capacity(limit);
    for (const std::uint32_t s : selected) {
      const std::size_t count =
          b_.neighbors_.link_or_reselect(s, lc, v, bound, [&](std::span<const std::uint32_t> list) {
            const std::span<const float> base = b_.row(s);
            return select_neighbors_heuristic(list, limit, base, std::sqrt(distance::dot_product(base, base)));
          });
      if (count > limit) b_.needs_pruning_.set(s);
    }
  }

  Result<void, HNSWError> insert_into_graph(std::uint32_t v, std::uint8_t level, bool use_ready_filter) {
    const std::uint32_t ep = b_.entry_point_.load(std::memory_order_acquire);
    if (ep == NO_ENTRY_POINT) return Err(HNSWError::empty_index());
    const std::span<const float> q = b_.row(v);
    const float q_norm = std::sqrt(distance::dot_product(q, q));
    std::vector<std::uint32_t> current{ep};
    for (int lc = b_.levels_[ep]; lc > static_cast<int>(level); --lc) {
      auto layer = search_layer(q, q_norm, current, static_cast<std::size_t>(lc), 1, use_ready_filter);
      if (!layer.empty()) current = ids_of(layer);
    }
    const auto ef = static_cast<std::size_t>(b_.params_.ef_construction);
    for (int lc = level; lc >= 0; --lc) {
      const auto l = static_cast<std::uint8_t>(lc);
      std::vector<Candidate> candidates = search_layer(q, q_norm, current, l, ef, use_ready_filter);
      const std::vector<std::uint32_t> selected =
          select_neighbors_heuristic_with_distances(candidates, b_.params_.m_for_level(l));
      connect_with_locks(v, selected, l);
      if (!candidates.empty()) current = ids_of(candidates);
    }
    return {};
  }

  ParallelBuilder& b_;
  std::size_t n_;
};

ParallelBuilder::ParallelBuilder(ParallelBuilder&& other) noexcept
    : dimensions_(other.dimensions_),
      row_bytes_(other.row_bytes_),
      vectors_(std::move(other.vectors_)),
      norms_sq_(std::move(other.norms_sq_)),
      neighbors_(std::move(other.neighbors_)),
      levels_(std::move(other.levels_)),
      ready_bitmap_(std::move(other.ready_bitmap_)),
      needs_pruning_(std::move(other.needs_pruning_)),
      entry_point_(other.entry_point_.load(std::memory_order_relaxed)),
      params_(other.params_),
      distance_fn_(other.distance_fn_),
      rng_state_(other.rng_state_.load(std::memory_order_relaxed)),
      use_quantization_(other.use_quantization_) {}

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
  vectors_.reserve(vectors.size() * static_cast<std::size_t>(dimensions_));
  for (std::vector<float>& v : vectors) {
    vectors_.insert(vectors_.end(), v.begin(), v.end());
    std::vector<float>().swap(v);  // the input is consumed as it is copied
  }
  allocate_all_nodes(vectors.size());
  return run();
}

Result<HNSWIndex, HNSWError> ParallelBuilder::build_flat(std::span<const float> data) && {
  const auto dims = static_cast<std::size_t>(dimensions_);
  if (dims == 0) {
    if (!data.empty()) return Err(HNSWError::dimension_mismatch(0, data.size()));
  } else if (data.size() % dims != 0) {
    return Err(HNSWError::dimension_mismatch(dims, data.size() % dims));
  }
  for (const float x : data)
    if (!std::isfinite(x)) return Err(HNSWError::invalid_vector());
  vectors_.assign(data.begin(), data.end());
  allocate_all_nodes(dims == 0 ? 0 : data.size() / dims);
  return run();
}

std::uint8_t ParallelBuilder::random_level() {
  std::uint64_t state = rng_state_.load(std::memory_order_relaxed);
  std::uint64_t next = advance_level_state(state);
  while (!rng_state_.compare_exchange_weak(state, next, std::memory_order_relaxed)) next = advance_level_state(state);
  return level_from_state(next, params_.ml, params_.max_level);
}

void ParallelBuilder::allocate_all_nodes(std::size_t n) {
  levels_.reserve(n);
  for (std::size_t v = 0; v < n; ++v) {
    const std::uint8_t level = random_level();
    neighbors_.allocate_node(static_cast<std::uint32_t>(v), level);
    levels_.push_back(level);
  }
  ready_bitmap_ = AtomicBitVec(n);
  needs_pruning_ = AtomicBitVec(n);
}

Result<HNSWIndex, HNSWError> ParallelBuilder::run() {
  if (count() > 0) {
    switch (distance_fn_) {
      case Metric::Cosine: {
        // Every comparison needs the stored side's squared norm: once per node.
        norms_sq_.resize(count());
        pool::parallel_for(count(), 4096, [&](std::size_t begin, std::size_t end) {
          for (std::size_t v = begin; v < end; ++v) {
            const std::span<const float> x = row(static_cast<std::uint32_t>(v));
            norms_sq_[v] = distance::dot_product(x, x);
          }
        });
        KELVARA_TRY(insert_all<distance::Cosine>());
        break;
      }
      case Metric::InnerProduct: KELVARA_TRY(insert_all<distance::NegDot>()); break;
      case Metric::L2: KELVARA_TRY(insert_all<distance::L2>()); break;
    }
  }
  return into_index();
}

template <typename D>
Result<void, HNSWError> ParallelBuilder::insert_all() {
  BuildPass<D> pass(*this);
  const std::size_t n = count();
  const std::size_t prefix = std::min(n, PARALLEL_SEQUENTIAL_PREFIX);
  for (std::size_t v = 0; v < prefix; ++v) KELVARA_TRY(pass.insert_sequential(static_cast<std::uint32_t>(v)));

  if (n > prefix) {
    // Each task claims chunks in input order until none are left or an
    // insertion has failed. The first failure (error or exception) wins.
    std::atomic<std::size_t> next{prefix};
    std::atomic<bool> failed{false};
    std::mutex failure_mutex;
    std::optional<HNSWError> error;   // guarded by failure_mutex
    std::exception_ptr exception;     // guarded by failure_mutex
    const std::size_t tasks = std::max<std::size_t>(1, pool::concurrency());
    pool::parallel_for(tasks, 1, [&](std::size_t, std::size_t) {
      try {
        while (!failed.load(std::memory_order_relaxed)) {
          const std::size_t begin = next.fetch_add(PARALLEL_CHUNK, std::memory_order_relaxed);
          if (begin >= n) return;
          const std::size_t end = std::min(n, begin + PARALLEL_CHUNK);
          for (std::size_t v = begin; v < end; ++v) {
            auto inserted = pass.insert_parallel(static_cast<std::uint32_t>(v));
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
  }

  std::vector<std::uint32_t> to_prune;
  for (std::size_t v = 0; v < n; ++v)
    if (needs_pruning_.is_ready(v)) to_prune.push_back(static_cast<std::uint32_t>(v));
  pool::parallel_for(to_prune.size(), PRUNE_GRAIN, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) pass.prune_node(to_prune[i]);
  });
  return {};
}

Result<HNSWIndex, HNSWError> ParallelBuilder::into_index() {
  auto created = NodeStorage::create(static_cast<std::size_t>(dimensions_), static_cast<std::size_t>(params_.m),
                                     params_.max_level, use_quantization_);
  if (!created.ok()) return Err(HNSWError::invalid_params(created.error()));
  NodeStorage storage = std::move(created).value();
  const std::size_t n = count();
  for (std::size_t i = 0; i < n; ++i) {
    const auto v = static_cast<std::uint32_t>(i);
    const NodeId node = storage.allocate_node();
    if (auto stored = storage.set_vector(node, row(v)); !stored.ok()) return Err(HNSWError::storage(stored.error()));
    storage.set_slot(node, v);
    storage.set_level(node, levels_[v]);
    storage.set_neighbors(node, neighbors_.level0.get_neighbors(v));
    if (levels_[v] > 0) {
      storage.allocate_upper_levels(node, levels_[v]);
      for (std::size_t l = 1; l <= levels_[v]; ++l)
        storage.set_neighbors_at_level(node, static_cast<std::uint8_t>(l), neighbors_.upper.get_neighbors(v, l));
    }
  }
  const std::uint32_t ep = entry_point_.load(std::memory_order_acquire);
  std::optional<NodeId> entry;
  if (ep != NO_ENTRY_POINT) entry = ep;
  return HNSWIndex::build(std::move(storage), entry, params_, distance_fn_, rng_state_.load(std::memory_order_relaxed));
}

Result<HNSWIndex, HNSWError> HNSWIndex::build_parallel(std::uint64_t dimensions, const HNSWParams& params,
                                                       Metric distance_fn, bool use_quantization,
                                                       std::vector<std::vector<float>> vectors) {
  auto builder = ParallelBuilder::create(dimensions, params, distance_fn, use_quantization);
  if (!builder.ok()) return Err(std::move(builder).error());
  return std::move(builder).value().build(std::move(vectors));
}

}  // namespace kelvara::vector::hnsw
