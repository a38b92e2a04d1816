#include "vector/hnsw/query_buffers.h"

namespace kelvara::vector::hnsw::detail {

constinit thread_local BuffersState QUERY_BUFFERS_STATE = BuffersState::Free;
thread_local ThreadQueryBuffers QUERY_BUFFERS;

ThreadQueryBuffers::~ThreadQueryBuffers() { QUERY_BUFFERS_STATE = BuffersState::Released; }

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
