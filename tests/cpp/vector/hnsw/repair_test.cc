// Graph repair: the repaired graph's shape (renumbered nodes, lists without
// removed nodes, untouched lists kept, levels, vectors and the entry point),
// its search quality against a graph built anew over the survivors, the
// source left as it was, refusals, and the segment manager's repaired graph
// for a compaction.
#include "vector/hnsw/repair.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "types/interrupt.h"
#include "types/vector_rows.h"
#include "vector/hnsw/parallel.h"
#include "vector/hnsw/segment_manager.h"
#include "vector/hnsw/test_util.h"

namespace kelvara::vector::hnsw {
namespace {

using testing::random_vectors;

HNSWIndex built(std::span<const float> data, std::size_t dims, Metric metric = Metric::L2, std::uint64_t m = 16,
                std::uint64_t efc = 100) {
  auto builder = ParallelBuilder::create(dims, HNSWParams{m, efc, DEFAULT_ML, 42, 8}, metric, false);
  EXPECT_TRUE(builder.ok());
  auto index = std::move(builder).value().build_flat(data);
  EXPECT_TRUE(index.ok());
  return std::move(index).value();
}

// The same graph inserted one node at a time: unlike the parallel build,
// the same on every run, so a recall comparison cannot change with the
// machine's load.
HNSWIndex built_in_order(std::span<const float> data, std::size_t dims) {
  auto created = HNSWIndex::create(dims, HNSWParams{16, 100, DEFAULT_ML, 42, 8}, Metric::L2, false);
  EXPECT_TRUE(created.ok());
  HNSWIndex index = std::move(created).value();
  for (std::size_t v = 0; v < data.size() / dims; ++v) EXPECT_TRUE(index.insert(data.subspan(v * dims, dims)).ok());
  return index;
}

// new_ids removing every node `removed` selects, the survivors numbered in
// node order.
std::vector<NodeId> removing(std::size_t n, const std::function<bool(NodeId)>& removed) {
  std::vector<NodeId> ids(n, REMOVED_NODE);
  NodeId next = 0;
  for (NodeId v = 0; v < n; ++v)
    if (!removed(v)) ids[v] = next++;
  return ids;
}

// The survivors' rows, in their new order.
std::vector<float> surviving_rows(const std::vector<float>& data, std::size_t dims, std::span<const NodeId> ids) {
  std::vector<float> out;
  for (std::size_t v = 0; v < ids.size(); ++v)
    if (ids[v] != REMOVED_NODE) out.insert(out.end(), data.begin() + v * dims, data.begin() + (v + 1) * dims);
  return out;
}

// Every node's lists and level, as they lie in the storage.
struct Shape {
  std::vector<std::vector<std::vector<NodeId>>> lists;  // [node][level]
  bool operator==(const Shape&) const = default;
};
Shape shape_of(const HNSWIndex& index) {
  Shape s;
  for (NodeId v = 0; v < index.len(); ++v) {
    auto& node = s.lists.emplace_back();
    for (unsigned l = 0; l <= index.node_level(v); ++l)
      node.push_back(index.get_neighbors(v, static_cast<std::uint8_t>(l)));
  }
  return s;
}

// The exact 10 nearest rows of each query (L2).
std::vector<std::set<std::uint32_t>> exact_top10(const std::vector<float>& data, const std::vector<float>& queries,
                                                 std::size_t dims) {
  const std::size_t n = data.size() / dims, nq = queries.size() / dims;
  std::vector<std::set<std::uint32_t>> truth(nq);
  std::vector<std::pair<float, std::uint32_t>> exact(n);
  for (std::size_t qi = 0; qi < nq; ++qi) {
    const std::span<const float> q(queries.data() + qi * dims, dims);
    for (std::size_t i = 0; i < n; ++i)
      exact[i] = {Metric(Metric::L2).distance_for_comparison(q, std::span<const float>(data.data() + i * dims, dims)),
                  static_cast<std::uint32_t>(i)};
    std::partial_sort(exact.begin(), exact.begin() + 10, exact.end());
    for (std::size_t i = 0; i < 10; ++i) truth[qi].insert(exact[i].second);
  }
  return truth;
}

double recall_at_10(const HNSWIndex& index, const std::vector<std::set<std::uint32_t>>& truth,
                    const std::vector<float>& queries, std::size_t dims, std::uint64_t ef) {
  std::size_t hits = 0;
  for (std::size_t qi = 0; qi < truth.size(); ++qi) {
    auto found = index.search(std::span<const float>(queries.data() + qi * dims, dims), 10, ef);
    EXPECT_TRUE(found.ok());
    for (const auto& r : found.value()) hits += truth[qi].count(r.id);
  }
  return static_cast<double>(hits) / static_cast<double>(10 * truth.size());
}

// Whether `list`, ordered by distance to `node`, keeps the insertion's rule:
// no member lies strictly nearer to a member farther from the node than the
// node does.
bool follows_rule(const HNSWIndex& graph, NodeId node, const std::vector<NodeId>& list) {
  const Metric metric = graph.distance_function();
  const auto& st = graph.storage();
  std::vector<Candidate> ranked;
  for (const NodeId w : list) ranked.push_back({metric.distance_for_comparison(st.vector(node), st.vector(w)), w});
  std::sort(ranked.begin(), ranked.end(), CandidateLess{});
  for (std::size_t i = 0; i < ranked.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (ranked[i].distance > metric.distance_for_comparison(st.vector(ranked[i].node_id), st.vector(ranked[j].node_id)))
        return false;
  return true;
}

TEST(RepairTest, RenumbersKeepsUntouchedListsAndDropsEveryRemovedNode) {
  const std::size_t dims = 8, n = 2000;
  const std::vector<float> data = random_vectors(n, dims, 3);
  for (const Metric metric : {Metric::L2, Metric::Cosine}) {
    const HNSWIndex source = built(data, dims, metric, 8, 64);
    const NodeId entry = *source.entry_point();
    // Every fifth node and the entry point go.
    const std::vector<NodeId> ids = removing(n, [&](NodeId v) { return v % 5 == 1 || v == entry; });
    const Shape before = shape_of(source);
    const std::vector<std::byte> bytes_before(source.storage().record_bytes().begin(),
                                              source.storage().record_bytes().end());

    auto repaired = repair_graph(source, ids);
    ASSERT_TRUE(repaired.ok()) << repaired.error().message();
    const HNSWIndex& graph = repaired.value();
    // The source is only read.
    EXPECT_TRUE(shape_of(source) == before);
    EXPECT_TRUE(std::equal(bytes_before.begin(), bytes_before.end(), source.storage().record_bytes().begin()));

    ASSERT_EQ(graph.len(), static_cast<std::size_t>(std::count_if(ids.begin(), ids.end(),
                                                                  [](NodeId id) { return id != REMOVED_NODE; })));
    EXPECT_EQ(graph.params().m, source.params().m);
    EXPECT_EQ(graph.rng_state(), source.rng_state());
    std::size_t kept_lists = 0, chosen_lists = 0;
    for (NodeId v = 0; v < n; ++v) {
      if (ids[v] == REMOVED_NODE) continue;
      const NodeId node = ids[v];
      EXPECT_EQ(graph.storage().slot(node), node);
      ASSERT_EQ(graph.node_level(node), source.node_level(v)) << v;
      EXPECT_EQ(std::memcmp(graph.storage().vector(node).data(), source.storage().vector(v).data(),
                            dims * sizeof(float)),
                0);
      if (metric == Metric::Cosine) {
        EXPECT_EQ(*graph.storage().float_norm(node), *source.storage().float_norm(v));
      }
      for (unsigned l = 0; l <= graph.node_level(node); ++l) {
        const auto level = static_cast<std::uint8_t>(l);
        const std::vector<NodeId> old_list = source.get_neighbors(v, level);
        const std::vector<NodeId> list = graph.get_neighbors(node, level);
        EXPECT_LE(list.size(), source.params().m_for_level(level));
        for (const NodeId w : list) {
          EXPECT_LT(w, graph.len());
          EXPECT_NE(w, node);
        }
        const bool touched = std::any_of(old_list.begin(), old_list.end(), [&](NodeId w) { return ids[w] == REMOVED_NODE; });
        if (touched) {
          ++chosen_lists;
          EXPECT_FALSE(list.empty()) << v << " level " << l;
          continue;
        }
        // Kept, renumbered, with the links given back by mended lists after
        // it; or, where those overfilled it, chosen again by the rule.
        ++kept_lists;
        std::vector<NodeId> renumbered;
        for (const NodeId w : old_list) renumbered.push_back(ids[w]);
        if (list.size() < renumbered.size() || !std::equal(renumbered.begin(), renumbered.end(), list.begin())) {
          EXPECT_TRUE(follows_rule(graph, node, list)) << v << " level " << l;
        }
      }
    }
    EXPECT_GT(kept_lists, 0u);
    EXPECT_GT(chosen_lists, 0u);
    // The removed entry point gives way to a survivor of the highest level left.
    ASSERT_TRUE(graph.entry_point().has_value());
    std::uint8_t top = 0;
    for (NodeId v = 0; v < graph.len(); ++v) top = std::max(top, graph.node_level(v));
    EXPECT_EQ(graph.node_level(*graph.entry_point()), top);
    // Every survivor finds itself, at its own distance 0.
    for (NodeId v = 0; v < n; v += 7) {
      if (ids[v] == REMOVED_NODE) continue;
      auto found = graph.search(source.storage().vector(v), 1, 32);
      ASSERT_TRUE(found.ok());
      ASSERT_EQ(found.value().size(), 1u);
      EXPECT_EQ(found.value()[0].id, ids[v]) << metric.name() << " " << v;
    }
  }
}

TEST(RepairTest, EdgeCasesAndRefusals) {
  const std::size_t dims = 4;
  const std::vector<float> data = random_vectors(300, dims, 5);
  const HNSWIndex source = built(data, dims, Metric::L2, 4, 16);

  // Nothing removed: the same lists; everything removed: an empty graph.
  std::vector<NodeId> same(300);
  for (NodeId v = 0; v < 300; ++v) same[v] = v;
  auto copy = repair_graph(source, same);
  ASSERT_TRUE(copy.ok());
  EXPECT_TRUE(shape_of(copy.value()) == shape_of(source));
  EXPECT_EQ(copy.value().entry_point(), source.entry_point());
  auto none = repair_graph(source, std::vector<NodeId>(300, REMOVED_NODE));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none.value().is_empty());
  EXPECT_FALSE(none.value().entry_point().has_value());

  struct Case {
    std::vector<NodeId> ids;
    const char* message;
  };
  std::vector<NodeId> twice = same;
  twice[7] = 3;
  std::vector<NodeId> gap = same;
  gap[299] = 300;
  const std::vector<Case> cases = {
      {std::vector<NodeId>(299, 0), "Invalid parameters: Graph repair needs one new id per node: 300 nodes, 299 ids"},
      {twice, "Invalid parameters: Graph repair's new ids are not 0 .. 300 - 1, each once"},
      {gap, "Invalid parameters: Graph repair's new ids are not 0 .. 300 - 1, each once"},
  };
  for (const Case& c : cases) {
    auto r = repair_graph(source, c.ids);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
  }
  auto sq8 = HNSWIndex::build_parallel(dims, HNSWParams{4, 16, DEFAULT_ML, 42, 8}, Metric::L2, true,
                                       {{1, 2, 3, 4}, {2, 3, 4, 5}});
  ASSERT_TRUE(sq8.ok());
  auto refused = repair_graph(sq8.value(), std::vector<NodeId>{0, REMOVED_NODE});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Invalid parameters: Graph repair needs a full-precision graph");

  Interrupt stop;
  stop.request();
  const Interrupt::Scope scope(stop);
  auto stopped = repair_graph(source, removing(300, [](NodeId v) { return v % 2 == 0; }));
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().kind(), HNSWError::Kind::Interrupted);
}

// The repaired graph searches as well as one built anew over the survivors
// at the same beam width (within 0.005 of recall at 10), with a tenth and
// with three tenths of the nodes removed: scattered, in a run of ids (as
// deletes often come), and as a hole in space (the nodes nearest one point,
// whose neighbours lose most of their lists and find replacements only by
// searching). Beam widths where recall is 0.86 to 0.97: at ef 16 (recall
// 0.71) two fresh builds of other seeds differ by 0.009.
TEST(RepairTest, RecallStaysWithinHalfAPointOfAFreshBuild) {
  const std::size_t dims = 32, n = 20000;
  const std::vector<float> data = random_vectors(n, dims, 21);
  const std::vector<float> queries = random_vectors(500, dims, 22);
  const HNSWIndex source = built_in_order(data, dims);
  // Squared distance of every node to node 0, for the hole.
  std::vector<float> to_first(n);
  for (std::size_t v = 0; v < n; ++v)
    to_first[v] = Metric(Metric::L2).distance_for_comparison(std::span<const float>(data.data(), dims),
                                                            std::span<const float>(data.data() + v * dims, dims));
  enum class Form { Scattered, Run, Hole };
  for (const double share : {0.1, 0.3}) {
    for (const Form form : {Form::Scattered, Form::Run, Form::Hole}) {
      const auto cut = static_cast<NodeId>(share * n);
      std::vector<float> sorted = to_first;
      std::nth_element(sorted.begin(), sorted.begin() + cut, sorted.end());
      const float radius = sorted[cut];
      const std::vector<NodeId> ids = removing(n, [&](NodeId v) {
        switch (form) {
          case Form::Scattered: return (static_cast<std::uint64_t>(v) * 2654435761u) % 1000 < share * 1000;
          case Form::Run: return v < cut;
          case Form::Hole: return to_first[v] < radius;
        }
        return false;
      });
      const char* form_name = form == Form::Scattered ? "scattered" : form == Form::Run ? "run" : "hole";
      auto repaired = repair_graph(source, ids);
      ASSERT_TRUE(repaired.ok());
      const std::vector<float> rows = surviving_rows(data, dims, ids);
      const HNSWIndex fresh = built_in_order(rows, dims);
      ASSERT_EQ(fresh.len(), repaired.value().len());
      const std::vector<std::set<std::uint32_t>> truth = exact_top10(rows, queries, dims);
      for (const std::uint64_t ef : {32u, 64u}) {
        const double r_fresh = recall_at_10(fresh, truth, queries, dims, ef);
        const double r_repaired = recall_at_10(repaired.value(), truth, queries, dims, ef);
        EXPECT_GE(r_repaired, r_fresh - 0.005) << share << " " << form_name << " ef " << ef;
        RecordProperty("removed_" + std::to_string(share) + "_" + form_name + "_ef" + std::to_string(ef),
                       std::to_string(r_repaired) + " / fresh " + std::to_string(r_fresh));
      }
    }
  }
}

}  // namespace
}  // namespace kelvara::vector::hnsw
