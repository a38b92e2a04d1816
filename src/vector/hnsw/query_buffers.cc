#include "vector/hnsw/query_buffers.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace kelvara::vector::hnsw::detail {

constinit thread_local BuffersState QUERY_BUFFERS_STATE = BuffersState::Free;
thread_local ThreadQueryBuffers QUERY_BUFFERS;

namespace {

// Buffers left by ended threads, for threads that start searching later.
// Made on first use and never destroyed (threads may end during static
// destruction).
struct LeftBuffers {
  static constexpr std::size_t KEPT = 4;  // at most this many sets are kept
  std::mutex mutex;
  std::vector<QueryBuffers> sets;  // guarded by mutex; size <= KEPT
  LeftBuffers() { sets.reserve(KEPT); }
};
LeftBuffers& left_buffers() {
  static LeftBuffers* left = new LeftBuffers;
  return *left;
}

}  // namespace

// A new thread takes the largest set left; an ending thread's set replaces
// the smallest one kept when there is no room for it.
ThreadQueryBuffers::ThreadQueryBuffers() {
  LeftBuffers& left = left_buffers();
  std::lock_guard<std::mutex> guard(left.mutex);
  if (left.sets.empty()) return;
  auto largest = std::max_element(left.sets.begin(), left.sets.end(), [](const QueryBuffers& a, const QueryBuffers& b) {
    return a.visited.size() < b.visited.size();
  });
  buffers = std::move(*largest);
  left.sets.erase(largest);
}

ThreadQueryBuffers::~ThreadQueryBuffers() {
  QUERY_BUFFERS_STATE = BuffersState::Released;
  if (buffers.visited.size() == 0) return;
  LeftBuffers& left = left_buffers();
  std::lock_guard<std::mutex> guard(left.mutex);
  if (left.sets.size() < LeftBuffers::KEPT) {
    left.sets.push_back(std::move(buffers));  // never allocates: room for KEPT was reserved
    return;
  }
  auto smallest = std::min_element(left.sets.begin(), left.sets.end(), [](const QueryBuffers& a, const QueryBuffers& b) {
    return a.visited.size() < b.visited.size();
  });
  if (smallest->visited.size() < buffers.visited.size()) std::swap(*smallest, buffers);
}

void buffers_unavailable(BuffersState state) {
  if (state == BuffersState::Released) invariant_failed("QUERY_BUFFERS used after thread teardown");
  invariant_failed("QUERY_BUFFERS already borrowed on this thread");
}

}  // namespace kelvara::vector::hnsw::detail

namespace kelvara::vector::hnsw {

void prepare_query_buffers(std::size_t nodes) {
  if (detail::QUERY_BUFFERS_STATE != detail::BuffersState::Free) return;
  detail::QUERY_BUFFERS.buffers.visited.grow_to(nodes);
}

}  // namespace kelvara::vector::hnsw
