// Anonymous memory mapped by us for the large tables a search reads at
// random (the vector rows): it starts on a huge-page boundary and may ask
// the kernel to back it with 2 MB pages. A table of hundreds of MB read at
// random misses the TLB on nearly every row with 4 KB pages (the TLB covers
// a few MB); with 2 MB pages the whole table stays within its reach. Where
// the kernel offers no such pages, the advice is ignored and the memory is
// ordinary.
#pragma once

#include <cstddef>

namespace kelvara::page_memory {

inline constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;

// `bytes` > 0 of zero-filled memory starting on a HUGE_PAGE boundary, its
// pages faulted in as they are first touched; with `huge_pages`, advised
// for 2 MB pages. Throws std::bad_alloc when the mapping fails.
void* map(std::size_t bytes, bool huge_pages);

// Gives back memory of map(bytes, ...); p may be null.
void unmap(void* p, std::size_t bytes) noexcept;

}  // namespace kelvara::page_memory
