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
