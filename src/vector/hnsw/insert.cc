// Sequential graph insert: level draw, top-down linking with the
// neighbour-selection heuristic, reverse links with re-selection on overflow,
// and the entry point's move to a strictly higher level.
#include <algorithm>
#include <cmath>
#include <optional>

#include "vector/hnsw/float_distances.h"
#include "vector/hnsw/index.h"

namespace kelvara::vector::hnsw {
namespace {

std::vector<NodeId> ids_of(const std::vector<Candidate>& layer) {
  std::vector<NodeId> ids;
  ids.reserve(layer.size());
  for (const Candidate& c : layer) ids.push_back(c.node_id);
  return ids;
}

// Comparison distances from one base vector to stored nodes, with the base
// prepared for SQ8 once instead of once per node.
class BaseDistance {
 public:
  BaseDistance(const NodeStorage& storage, Metric metric, std::span<const float> base)
      : storage_(storage), metric_(metric), base_(base) {
    if (storage.is_sq8()) prep_ = storage.prepare_query(base);
  }

  Result<float, HNSWError> to(NodeId id) const {
    if (!storage_.is_sq8()) return metric_.distance_for_comparison(base_, storage_.vector(id));
    if (prep_) {
      if (auto d = storage_.distance_sq8(*prep_, id)) return *d;
    }
    const auto v = storage_.get_dequantized(id);
    if (!v) return Err(HNSWError::vector_not_found(id));
    return metric_.distance_for_comparison(base_, *v);
  }

 private:
  const NodeStorage& storage_;
  Metric metric_;
  std::span<const float> base_;
  std::optional<compression::QueryPrep> prep_;
};

// Most stored nodes one batched kernel call compares a vector with.
constexpr std::size_t HEURISTIC_GROUP = FLOAT_DISTANCE_GROUP;

}  // namespace

void float_distances(const NodeStorage& storage, Metric metric, std::span<const float> base, float base_norm,
                     std::span<const NodeId> ids, float* out) {
  const float* vectors[FLOAT_DISTANCE_GROUP] = {};
  const std::size_t g = ids.size();
  for (std::size_t i = 0; i < g; ++i) vectors[i] = storage.vector(ids[i]).data();
  const std::span<const float* const> rows(vectors, g);
  switch (metric) {
    case Metric::L2: distance::l2_distance_squared_batch(base, rows, {out, g}); break;
    case Metric::InnerProduct:
      distance::dot_product_batch(base, rows, {out, g});
      for (std::size_t i = 0; i < g; ++i) out[i] = distance::negate(out[i]);
      break;
    case Metric::Cosine:
      distance::dot_product_batch(base, rows, {out, g});
      for (std::size_t i = 0; i < g; ++i) {
        const float* norm = storage.float_norm(ids[i]);
        const std::span<const float> v = storage.vector(ids[i]);
        out[i] = norm ? distance::cosine_from_norm(out[i], *norm, base_norm)
                      : distance::cosine_from_parts(out[i], distance::dot_product(v, v), base_norm);
      }
      break;
  }
}

std::uint8_t level_from_state(std::uint64_t state, float ml, std::uint8_t max_level) {
  const auto upper = static_cast<std::uint32_t>(state >> 32);
  const float u = static_cast<float>(upper) * 2.3283064e-10f;
  float x = -std::log(u) * ml;
  if (x < 0.0f) x = 0.0f;
  if (x > 255.0f) x = 255.0f;
  if (x != x) x = 0.0f;
  const auto drawn = static_cast<unsigned>(x);
  const unsigned top = max_level == 0 ? 0u : max_level - 1u;
  return static_cast<std::uint8_t>(drawn < top ? drawn : top);
}

std::uint8_t HNSWIndex::random_level() {
  rng_state_ = advance_level_state(rng_state_);
  return level_from_state(rng_state_, params_.ml, params_.max_level);
}

Result<void, HNSWError> HNSWIndex::validate_insert_vector(std::span<const float> vector) const {
  if (vector.size() != storage_.dimensions())
    return Err(HNSWError::dimension_mismatch(storage_.dimensions(), vector.size()));
  for (const float x : vector)
    if (!std::isfinite(x)) return Err(HNSWError::invalid_vector());
  return {};
}

Result<NodeId, HNSWError> HNSWIndex::insert(std::span<const float> vector) {
  KELVARA_TRY(validate_insert_vector(vector));
  // The generator advances once per insert that passes the vector check,
  // whether or not the insert fails later.
  const std::uint8_t level = random_level();
  // Everything set_vector could refuse is checked before a node exists, so
  // a failed insert leaves no orphan node behind.
  if (auto storable = storage_.check_storable(vector); !storable.ok())
    return Err(HNSWError::storage(storable.error()));

  const NodeId node = storage_.allocate_node();
  if (auto stored = storage_.set_vector(node, vector); !stored.ok())
    return Err(HNSWError::storage(stored.error()));
  storage_.set_slot(node, node);
  storage_.set_level(node, level);
  if (level > 0) storage_.allocate_upper_levels(node, level);

  if (!entry_point_) {
    entry_point_ = node;
    return node;
  }
  KELVARA_TRY(insert_into_graph(node, vector, level));
  KELVARA_TRY(maybe_update_entry_point(node, level));
  return node;
}

Result<void, HNSWError> HNSWIndex::insert_into_graph(NodeId node, std::span<const float> vector, std::uint8_t level) {
  if (!entry_point_) return Err(HNSWError::internal("Entry point should exist after first insert"));
  const NodeId ep = *entry_point_;
  const std::uint8_t top = storage_.level(ep);
  std::vector<NodeId> entries{ep};

  for (int lc = top; lc > static_cast<int>(level); --lc) {
    auto layer = search_layer_full_precision(vector, entries, 1, static_cast<std::uint8_t>(lc));
    if (!layer.ok()) return Err(std::move(layer).error());
    entries = ids_of(layer.value());
  }
  for (int lc = level; lc >= 0; --lc) {
    const auto l = static_cast<std::uint8_t>(lc);
    auto layer = search_layer_full_precision(vector, entries, params_.ef_construction, l);
    if (!layer.ok()) return Err(std::move(layer).error());
    auto selected = select_neighbors_heuristic_with_distances(layer.value(), params_.m_for_level(l));
    if (!selected.ok()) return Err(std::move(selected).error());
    KELVARA_TRY(reconcile_node_neighbors(node, selected.value(), l));
    entries = ids_of(layer.value());
  }
  return {};
}

// A candidate is kept when it is nearer the base than every candidate kept
// before it; one nearer to a kept candidate than to the base is dropped, and
// the list is not topped up with dropped ones. Lists therefore hold the
// diverse neighbours only (about 19 of 32 at level 0 on clustered 128-d
// data): topping them up with near-duplicates made every list full, so each
// reverse link re-selected a list, a third of all links ended one-way, and
// searches at 1M vectors stopped improving near recall 0.996 however wide
// the beam.
Result<std::vector<NodeId>, HNSWError> HNSWIndex::select_neighbors_heuristic_with_distances(
    std::span<const Candidate> candidates, std::size_t m) const {
  std::vector<NodeId> selected;
  if (candidates.size() <= m) {
    selected.reserve(candidates.size());
    for (const Candidate& c : candidates) selected.push_back(c.node_id);
    return selected;
  }
  selected.reserve(m);
  if (!storage_.is_sq8()) {
    // Full precision: c against the selected ids a group at a time through
    // the batched kernel, stopping at the first group with a rejection (the
    // same outcome as one comparison at a time).
    for (const Candidate& c : candidates) {
      if (selected.size() >= m) break;
      const std::span<const float> cv = storage_.vector(c.node_id);
      float c_norm = 0.0f;
      if (distance_fn_ == Metric::Cosine) {
        const float* n = storage_.float_norm(c.node_id);
        c_norm = n ? *n : std::sqrt(distance::dot_product(cv, cv));
      }
      bool rejected = false;
      for (std::size_t i = 0; i < selected.size() && !rejected; i += HEURISTIC_GROUP) {
        const std::size_t g = std::min(HEURISTIC_GROUP, selected.size() - i);
        float d[HEURISTIC_GROUP];
        float_distances(storage_, distance_fn_, cv, c_norm, std::span<const NodeId>(selected.data() + i, g), d);
        // Strictly greater only: equal keeps c, and NaN on either side never rejects.
        for (std::size_t j = 0; j < g; ++j) rejected = rejected || c.distance > d[j];
      }
      if (!rejected) selected.push_back(c.node_id);
    }
    return selected;
  }
  std::optional<std::vector<float>> base_copy;
  for (const Candidate& c : candidates) {
    if (selected.size() >= m) break;
    if (selected.empty()) {
      selected.push_back(c.node_id);
      continue;
    }
    // distance_between_cmp(c, s) for every selected s, with c's side
    // fetched (and SQ8-prepared) once.
    base_copy = storage_.get_dequantized(c.node_id);
    if (!base_copy) return Err(HNSWError::vector_not_found(c.node_id));
    const BaseDistance from_c(storage_, distance_fn_, *base_copy);
    bool rejected = false;
    for (const NodeId s : selected) {
      auto d = from_c.to(s);
      if (!d.ok()) return Err(std::move(d).error());
      // Strictly greater only: equal keeps c, and NaN on either side never rejects.
      if (c.distance > d.value()) {
        rejected = true;
        break;
      }
    }
    if (!rejected) selected.push_back(c.node_id);
  }
  return selected;
}

Result<std::vector<NodeId>, HNSWError> HNSWIndex::select_neighbors_heuristic(NodeId /*node_id*/,
                                                                             std::span<const NodeId> candidates,
                                                                             std::size_t m, std::uint8_t /*level*/,
                                                                             std::span<const float> query_vector) const {
  std::vector<Candidate> pairs;
  pairs.reserve(candidates.size());
  if (!storage_.is_sq8() && query_vector.size() == storage_.dimensions()) {
    // Float storage: the same distances through the batched kernel (bit for
    // bit the one-at-a-time form).
    const float base_norm =
        distance_fn_ == Metric::Cosine ? std::sqrt(distance::dot_product(query_vector, query_vector)) : 0.0f;
    for (std::size_t i = 0; i < candidates.size(); i += HEURISTIC_GROUP) {
      const std::size_t g = std::min(HEURISTIC_GROUP, candidates.size() - i);
      float d[HEURISTIC_GROUP];
      float_distances(storage_, distance_fn_, query_vector, base_norm, candidates.subspan(i, g), d);
      for (std::size_t j = 0; j < g; ++j) pairs.push_back({d[j], candidates[i + j]});
    }
  } else {
    const BaseDistance from_base(storage_, distance_fn_, query_vector);
    for (const NodeId id : candidates) {
      auto d = from_base.to(id);
      if (!d.ok()) return Err(std::move(d).error());
      pairs.push_back({d.value(), id});
    }
  }
  std::sort(pairs.begin(), pairs.end(), CandidateLess{});
  return select_neighbors_heuristic_with_distances(pairs, m);
}

Result<void, HNSWError> HNSWIndex::reconcile_node_neighbors(NodeId node, const std::vector<NodeId>& neighbors,
                                                            std::uint8_t level) {
  const std::size_t limit = params_.m_for_level(level);
  if (level == 0) {
    storage_.set_neighbors(node, neighbors);
  } else {
    storage_.set_neighbors_at_level(node, level, neighbors);
  }
  std::vector<NodeId> list;
  bool linked = false;  // whether some neighbour's list names the node
  for (const NodeId s : neighbors) {
    const auto current = storage_.neighbors_at_level(s, level);
    if (std::find(current.begin(), current.end(), node) != current.end()) {
      linked = true;
      continue;
    }
    list.assign(current.begin(), current.end());
    list.push_back(node);
    if (list.size() > limit) {
      std::optional<std::vector<float>> copy;
      std::span<const float> base;
      if (storage_.is_sq8()) {
        copy = storage_.get_dequantized(s);
        if (!copy) return Err(HNSWError::vector_not_found(s));
        base = *copy;
      } else {
        base = storage_.vector(s);
      }
      auto reselected = select_neighbors_heuristic(s, list, limit, level, base);
      if (!reselected.ok()) return Err(std::move(reselected).error());
      list = std::move(reselected).value();
    }
    linked = linked || std::find(list.begin(), list.end(), node) != list.end();
    if (level == 0) {
      storage_.set_neighbors(s, list);
    } else {
      storage_.set_neighbors_at_level(s, level, list);
    }
  }
  // Every neighbour's re-selection preferred others: no list at this level
  // names the node, so no search of the level reaches it (records replaced
  // again and again left such nodes, found by no beam however wide). The
  // nearest neighbour keeps it in place of its own farthest member.
  if (!linked && !neighbors.empty()) {
    const NodeId s = neighbors.front();
    const auto current = storage_.neighbors_at_level(s, level);
    list.assign(current.begin(), current.end());
    if (list.size() < limit) {
      list.push_back(node);
    } else {
      std::size_t farthest = 0;
      float farthest_distance = 0.0f;
      for (std::size_t i = 0; i < list.size(); ++i) {
        auto d = distance_between_cmp(s, list[i]);
        if (!d.ok()) return Err(std::move(d).error());
        if (i == 0 || distance_less(farthest_distance, d.value())) {
          farthest = i;
          farthest_distance = d.value();
        }
      }
      list[farthest] = node;
    }
    if (level == 0) {
      storage_.set_neighbors(s, list);
    } else {
      storage_.set_neighbors_at_level(s, level, list);
    }
  }
  return {};
}

Result<void, HNSWError> HNSWIndex::maybe_update_entry_point(NodeId node, std::uint8_t level) {
  if (!entry_point_) return Err(HNSWError::internal("Entry point should exist after first insert"));
  if (level > storage_.level(*entry_point_)) entry_point_ = node;
  return {};
}

Result<float, HNSWError> HNSWIndex::distance_cmp(std::span<const float> query, NodeId id) const {
  return BaseDistance(storage_, distance_fn_, query).to(id);
}

Result<float, HNSWError> HNSWIndex::distance_between_cmp(NodeId a, NodeId b) const {
  if (!storage_.is_sq8()) return distance_fn_.distance_for_comparison(storage_.vector(a), storage_.vector(b));
  const auto va = storage_.get_dequantized(a);
  if (!va) return Err(HNSWError::vector_not_found(a));
  return BaseDistance(storage_, distance_fn_, *va).to(b);
}

}  // namespace kelvara::vector::hnsw
