// Graph repair: the graph without some of its nodes, made from the graph that
// holds them instead of built anew. A surviving node whose list at some level
// names a removed node chooses that list again, with the insertion's
// neighbour-selection heuristic, among its surviving neighbours there and the
// survivors it reaches through removed nodes (at most REPAIR_REMOVED_HOPS
// removed nodes in a row); every other list is kept as it is, renumbered. A
// removed entry point gives way to a survivor of the highest level left.
//
// Thread safety: the source graph is only read (it may be searched by other
// threads meanwhile, never written); the work runs on the worker pool and
// the call returns when it has finished.
//
// Invariants of the repaired graph:
//   1. Its node new_ids[v] is node v of the source, with the same level and
//      vector; its slot word is its own node id.
//   2. No list names a removed node, and every list the source held without
//      one is kept, renumbered.
#pragma once

#include <cstdint>
#include <span>

#include "types/result.h"
#include "vector/hnsw/error.h"
#include "vector/hnsw/index.h"

namespace kelvara::vector::hnsw {

// A new id that marks a node as removed.
inline constexpr NodeId REMOVED_NODE = 0xFFFFFFFFu;
// How many removed nodes in a row a surviving node looks through for new
// neighbours. One hop finds most of what a removed node linked; the second is
// taken only where the first reached fewer survivors than the candidates
// offered (removed nodes in clusters).
inline constexpr std::size_t REPAIR_REMOVED_HOPS = 2;
// The free places of a mended list are offered to the survivors reached
// that are nearest the node: at most this many times the list's limit (2*M
// at level 0, M above).
inline constexpr std::size_t REPAIR_CANDIDATE_FACTOR = 4;

// The graph over the nodes of `graph` whose new_ids entry is not
// REMOVED_NODE (new_ids holds one entry per node; the kept entries are
// exactly 0 .. kept - 1, each once). The repaired graph holds the same
// vectors as the source: it borrows the rows the source borrows (they must
// outlive it, or be pointed elsewhere before the source's rows go), or keeps
// its own copies. Fails with InvalidParams on an SQ8 graph or on new ids that
// are not dense, and with Interrupted once the calling thread's Interrupt is
// requested (polled between groups of nodes).
Result<HNSWIndex, HNSWError> repair_graph(const HNSWIndex& graph, std::span<const NodeId> new_ids);

}  // namespace kelvara::vector::hnsw
