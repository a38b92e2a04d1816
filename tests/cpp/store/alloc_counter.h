// Counts the calling thread's allocations through the global operator new,
// so a test can check that a hot path allocates nothing.
#pragma once

#include <cstddef>

namespace kelvara::testing {

std::size_t thread_allocation_count();

}  // namespace kelvara::testing
