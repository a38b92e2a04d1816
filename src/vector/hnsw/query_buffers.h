// QueryBuffers: the scratch state of one layer search (visited marks, the two
// candidate heaps, id lists, result and batch-distance buffers), kept per
// thread in QUERY_BUFFERS and reused by every layer search on that thread so
// that a search allocates nothing once the buffers have grown. A thread that
// ends leaves its grown buffers to the next thread that starts searching (a
// few are kept), so a short-lived thread (the thread of one batch search, a
// caller's thread per request) does not pay for zeroed marks over the whole
// graph each time.
//
// Thread safety: each thread has its own QueryBuffers. A thread's buffers are
// borrowed by exactly one layer search at a time; borrowing them again while
// borrowed (e.g. a graph search started from a filter predicate), or after
// the thread's buffers were released at thread exit, throws
// InvariantViolation.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "types/invariant.h"
#include "vector/hnsw/types.h"
#include "vector/hnsw/visited_list.h"

namespace kelvara::vector::hnsw {

// A result-set entry of the layer search: the candidate's order key
// (candidate_order_key), so that a heap comparison is one integer
// comparison, and its distance as computed (the key folds -0.0 and NaN).
struct KeyedCandidate {
  std::uint64_t key = 0;  // low half: the node id
  float distance = 0.0f;

  friend bool operator<(const KeyedCandidate& a, const KeyedCandidate& b) { return a.key < b.key; }
};

struct QueryBuffers {
  VisitedList visited;
  std::vector<std::uint64_t> candidates;  // frontier: min-heap of candidate order keys (std::greater)
  std::vector<KeyedCandidate> working;    // best so far: max-heap by key
  std::vector<std::uint32_t> entry_points;
  std::vector<std::uint32_t> unvisited;  // starting set, then each expansion's ids
  std::vector<Candidate> results;        // final ordering buffer
  std::vector<float> batch_distances;    // SQ8 batch output; only grows

  // New visited generation; heaps and lists emptied, capacity kept.
  void clear() {
    visited.clear();
    candidates.clear();
    working.clear();
    entry_points.clear();
    results.clear();
  }
};

namespace detail {

enum class BuffersState : std::uint8_t { Free, Borrowed, Released };

// A thread's buffers: taken from those an ended thread left, if any, and
// left for another thread at its own end.
struct ThreadQueryBuffers {
  QueryBuffers buffers;
  ThreadQueryBuffers();
  ~ThreadQueryBuffers();
};

// State of this thread's buffers; trivially destructible, so it stays
// readable during thread teardown. constinit: no dynamic initialisation, so
// every access is a plain TLS access without the initialisation wrapper.
extern constinit thread_local BuffersState QUERY_BUFFERS_STATE;
extern thread_local ThreadQueryBuffers QUERY_BUFFERS;

[[noreturn]] void buffers_unavailable(BuffersState state);

}  // namespace detail

// Sizes this thread's buffers for searches of graphs of up to `nodes` nodes,
// so that its first search pays no growth (an open calls it for the thread
// that will most likely search first). Does nothing while they are borrowed
// or after they were released.
void prepare_query_buffers(std::size_t nodes);

// Runs f(QueryBuffers&) with this thread's buffers, borrowed exclusively and
// cleared first.
template <typename F>
decltype(auto) with_buffers(F&& f) {
  if (detail::QUERY_BUFFERS_STATE != detail::BuffersState::Free) [[unlikely]]
    detail::buffers_unavailable(detail::QUERY_BUFFERS_STATE);
  detail::QUERY_BUFFERS_STATE = detail::BuffersState::Borrowed;
  struct Release {
    ~Release() {
      if (detail::QUERY_BUFFERS_STATE == detail::BuffersState::Borrowed)
        detail::QUERY_BUFFERS_STATE = detail::BuffersState::Free;
    }
  } release;
  QueryBuffers* buffers = &detail::QUERY_BUFFERS.buffers;
  // The address goes on as an opaque pointer: otherwise the optimiser
  // specialises callees for the thread-local object and looks its address
  // up again (a call into the dynamic loader) at every use, once per
  // neighbour in the layer search's inner loop.
  asm("" : "+r"(buffers));
  buffers->clear();
  return std::forward<F>(f)(*buffers);
}

}  // namespace kelvara::vector::hnsw
