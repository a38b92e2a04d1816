#include "types/page_memory.h"

#include <cstdint>
#include <new>

#include <sys/mman.h>
#include <unistd.h>

namespace kelvara::page_memory {

void* map(std::size_t bytes, bool huge_pages) {
  // Mapped with a huge page to spare, then trimmed to the boundary at both
  // ends, so that the region starts on one.
  if (bytes == 0 || bytes > SIZE_MAX - HUGE_PAGE) throw std::bad_alloc();
  const std::size_t span = bytes + HUGE_PAGE;
  void* mapped = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  const auto base = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t start = (base + HUGE_PAGE - 1) & ~(std::uintptr_t{HUGE_PAGE} - 1);
  if (start > base) ::munmap(mapped, start - base);
  const std::uintptr_t end = base + span;
  // The tail is trimmed from the page boundary after the region on.
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const std::uintptr_t used_end = (start + bytes + page - 1) & ~(page - 1);
  if (end > used_end) ::munmap(reinterpret_cast<void*>(used_end), end - used_end);
  void* p = reinterpret_cast<void*>(start);
#ifdef MADV_HUGEPAGE
  if (huge_pages) ::madvise(p, bytes, MADV_HUGEPAGE);
#endif
  return p;
}

void unmap(void* p, std::size_t bytes) noexcept {
  if (p != nullptr && bytes != 0) ::munmap(p, bytes);
}

}  // namespace kelvara::page_memory
