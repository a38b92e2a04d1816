// Graph repair: the graph without some of its nodes, made from the graph that
// holds them instead of built anew. A surviving node whose list at some level
// names a removed node keeps its surviving neighbours there and offers the
// free places, with the insertion's neighbour-selection rule, to the nearest
// survivors it reaches through removed nodes (at most REPAIR_REMOVED_HOPS
// removed nodes in a row) and, where it lost many neighbours or found few
// near ones, to those a search of the layer from the node itself finds; every other
// list is kept as it is, renumbered. Each link a mended list gains is
// returned, as an insertion links back. A removed entry point gives way to a
// survivor of the highest level left.
//
// Thread safety: the source graph is only read (it may be searched by other
// threads meanwhile, never written); the work runs on the worker pool, each
// thread with buffers of its own reused from call to call, and the call
// returns when it has finished. The result depends only on the input, not
// on how the work was scheduled.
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
// taken only where the first reached fewer survivors than the list's limit
// (removed nodes in clusters).
inline constexpr std::size_t REPAIR_REMOVED_HOPS = 2;
// The free places of a mended list are offered to the survivors reached
// that are nearest the node: at most this many times the list's limit (2*M
// at level 0, M above).
inline constexpr std::size_t REPAIR_CANDIDATE_FACTOR = 4;
// A node also searches the layer from itself (with the beam
// REPAIR_SEARCH_EF below) for survivors to offer when the survivors reached
// through removed nodes are poor: fewer of them lie within the reach of its
// old list (the distance of its farthest neighbour, kept or removed) than
// it lost, or fewer than the list's limit were reached at all. It searches
// as well where it lost at least 1 / REPAIR_SEARCH_SHARE of the list.
// Removed nodes close together (a hole in space, or many of them) leave the
// survivors reached through them far or few, and the search is what mends
// those lists; deletes scattered leave plenty of near ones, and there a
// search for every list that lost an eighth spent four fifths of the
// repair's time (1M x 128, a tenth removed) for no recall a fresh build
// keeps. Searching only where a quarter went, without the test of reach,
// left a hole of a tenth 0.008 below a fresh build's recall at ef 32, and a
// narrower beam (32) left a hole of three tenths 0.014 below (graphs
// inserted in order, so the same on every run).
inline constexpr std::size_t REPAIR_SEARCH_SHARE = 4;
// The beam of that search: the insertion's (ef_construction), at most this.
// The search looks for a few replacements near a node whose list keeps
// most of its members, not for a whole list: at 1M x 128 built with
// ef_construction 200, a tenth removed, a beam of 100 cut the repair's CPU
// time by a quarter and left recall@10 at ef 32 and 64 within 0.0005 of
// the full beam's (a third of the searches' reads); a beam of 64 left a
// hole of three tenths 0.005 below a fresh build at ef 32.
inline constexpr std::size_t REPAIR_SEARCH_EF = 100;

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
