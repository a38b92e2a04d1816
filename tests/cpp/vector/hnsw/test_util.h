// Helpers shared by the graph tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "types/invariant.h"
#include "types/metric.h"
#include "vector/hnsw/index.h"
#include "vector/hnsw/merge_policy.h"
#include "vector/hnsw/node_storage.h"
#include "vector/hnsw/segment.h"
#include "vector/hnsw/segment_manager.h"
#include "vector/hnsw/segment_persistence.h"
#include "vector/hnsw/types.h"

namespace kelvara::vector::hnsw::testing {

// The text of the InvariantViolation `f` throws, or "<no abort>".
template <typename F>
std::string abort_text(F&& f) {
  try {
    f();
  } catch (const InvariantViolation& e) {
    return e.what();
  }
  return "<no abort>";
}

// Every node's upper-level lists: [v][l - 1] is node v's list at level l,
// for as many levels as the node holds.
inline std::vector<std::vector<std::vector<NodeId>>> upper_lists(const NodeStorage& s) {
  std::vector<std::vector<std::vector<NodeId>>> out(s.len());
  for (NodeId v = 0; v < s.len(); ++v)
    for (std::size_t l = 1; l <= s.upper_levels(v); ++l) {
      const auto list = s.neighbors_at_level(v, static_cast<std::uint8_t>(l));
      out[v].emplace_back(list.begin(), list.end());
    }
  return out;
}

// n row-major vectors of dimension d, uniform in [-1, 1).
inline std::vector<float> random_vectors(std::size_t n, std::size_t d, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::vector<float> out(n * d);
  for (float& x : out) x = unit(rng);
  return out;
}

// The segment configuration of the segment-file tests: M 16, ef_construction 100.
inline SegmentConfig segment_config(std::uint64_t d, Metric metric = Metric::L2) {
  return SegmentConfig(d).with_params(HNSWParams{16, 100, DEFAULT_ML, 42, 8}).with_distance(metric);
}

// A manager holding n random vectors under slots 1000, 1001, ...
inline SegmentManager manager_with(const SegmentConfig& c, std::size_t n, std::uint32_t seed = 1) {
  auto m = SegmentManager::create(c);
  EXPECT_TRUE(m.ok());
  SegmentManager manager = std::move(m).value();
  const auto data = random_vectors(n, c.dimensions, seed);
  for (std::size_t i = 0; i < n; ++i)
    EXPECT_TRUE(manager.insert_with_slot(std::span<const float>(data.data() + i * c.dimensions, c.dimensions),
                                         static_cast<std::uint32_t>(1000 + i))
                    .ok());
  return manager;
}

// A frozen segment of n random vectors, as a segment file gives it back.
inline FrozenSegment frozen_segment_of(std::size_t n, std::uint32_t seed = 1, std::uint64_t d = 8,
                                       Metric metric = Metric::L2) {
  SegmentManager m = manager_with(segment_config(d, metric), n, seed);
  EXPECT_TRUE(m.flush().ok());
  EXPECT_EQ(m.frozen_segments().size(), 1u);
  const FrozenSegment& f = *m.frozen_segments().front();
  auto copy = parse_segment_file(encode_segment_file(f));
  EXPECT_TRUE(copy.ok());
  return std::move(copy).value();
}

// Row i of the row-major vectors in `data`.
inline std::span<const float> row(const std::vector<float>& data, std::size_t dims, std::size_t i) {
  return {data.data() + i * dims, dims};
}

// The node ids of a layer search result, in order.
inline std::vector<NodeId> ids(const std::vector<Candidate>& layer) {
  std::vector<NodeId> out;
  for (const Candidate& c : layer) out.push_back(c.node_id);
  return out;
}

// A hand-wired one-dimensional graph: node i at position xs[i] with slot word
// i, the given level-0 lists, entry point node 0, built with M = ef_construction = m.
inline HNSWIndex wired(const std::vector<float>& xs, const std::vector<std::vector<NodeId>>& lists,
                       std::uint64_t m = 4) {
  auto created = NodeStorage::create_float(1, m, 8);
  EXPECT_TRUE(created.ok());
  NodeStorage s = std::move(created).value();
  for (std::size_t i = 0; i < xs.size(); ++i) {
    const NodeId n = s.allocate_node();
    const float v[1] = {xs[i]};
    EXPECT_TRUE(s.set_vector(n, v).ok());
    s.set_slot(n, n);
  }
  for (std::size_t i = 0; i < lists.size(); ++i) s.set_neighbors(static_cast<NodeId>(i), lists[i]);
  return HNSWIndex::build(std::move(s), NodeId{0}, HNSWParams{m, m, DEFAULT_ML, 42, 8}, Metric::L2, 42);
}

// ---- segments ---------------------------------------------------------------------

// Small graph parameters for the segment tests.
inline HNSWParams small_params() { return HNSWParams{8, 32, DEFAULT_ML, 42, 8}; }

inline SegmentConfig config_for(std::uint64_t dims) { return SegmentConfig(dims).with_params(small_params()); }

inline MergePolicy no_merging() {
  MergePolicy p;
  p.enabled = false;
  return p;
}

// A frozen L2 segment of the row-major vectors in `data` whose record slots are
// first_slot, first_slot + 1, ...
inline FrozenSegmentPtr frozen_of(const std::vector<float>& data, std::size_t dims, std::uint32_t first_slot,
                                  std::uint64_t id) {
  auto seg = MutableSegment::with_capacity(dims, small_params(), Metric::L2, 1000);
  EXPECT_TRUE(seg.ok());
  for (std::size_t i = 0; i < data.size() / dims; ++i)
    EXPECT_TRUE(seg.value().insert_with_slot(row(data, dims, i), first_slot + static_cast<std::uint32_t>(i)).ok());
  seg.value().set_id(id);
  return std::make_shared<const FrozenSegment>(std::move(seg).value().freeze());
}

// `count` frozen segments of n random vectors each: segment s has id s, vectors
// from seed first_seed + s and record slots from slot_step * s on.
inline std::vector<FrozenSegmentPtr> frozen_segments(std::uint64_t count, std::size_t n, std::size_t dims,
                                                     std::uint32_t first_seed, std::uint32_t slot_step) {
  std::vector<FrozenSegmentPtr> out;
  for (std::uint64_t s = 0; s < count; ++s)
    out.push_back(frozen_of(random_vectors(n, dims, first_seed + static_cast<std::uint32_t>(s)), dims,
                            slot_step * static_cast<std::uint32_t>(s), s));
  return out;
}

}  // namespace kelvara::vector::hnsw::testing
