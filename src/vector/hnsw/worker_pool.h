// The process-wide work-stealing worker pool: one oneTBB arena sized to the
// processors this process may run on (its affinity mask), created on first
// use. The parallel graph build, the parallel search of frozen segments and
// batch searches all run their tasks here.
//
// Thread safety: every function may be called from any thread, including
// from inside a task of the pool (nested work runs in the same arena; a
// waiting thread helps by running other tasks, so nesting never deadlocks).
// Because a waiting thread may run an unrelated task, no per-thread scratch
// buffer (QUERY_BUFFERS) may be borrowed across a call into
// the pool. An exception thrown by a task (InvariantViolation included) is
// rethrown on the calling thread once the other tasks have stopped.
#pragma once

#include <cstddef>

#include "types/slot_predicate.h"

namespace kelvara::vector::hnsw::pool {

// Threads the pool runs at once: the processors of the process's affinity
// mask (at least 1).
std::size_t concurrency();

// Calls body(begin, end) on disjoint chunks that together cover [0, n),
// each at most `grain` indices long (grain 0 counts as 1), on the pool's
// threads and the calling thread; returns when every chunk has finished.
void parallel_for(std::size_t n, std::size_t grain, FunctionRef<void(std::size_t, std::size_t)> body);

}  // namespace kelvara::vector::hnsw::pool
