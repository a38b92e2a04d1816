// Replaces the global operator new/delete of the test binary. Kept apart from
// the tests so that the compiler never inlines the pairing of new with free.
#include "store/alloc_counter.h"

#include <cstdlib>
#include <new>

namespace {
thread_local std::size_t ALLOCATIONS = 0;
}  // namespace

namespace kelvara::testing {
std::size_t thread_allocation_count() { return ALLOCATIONS; }
}  // namespace kelvara::testing

void* operator new(std::size_t size) {
  ++ALLOCATIONS;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
// The nothrow forms (std::stable_sort's buffer) must pair with the free above.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  ++ALLOCATIONS;
  return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
