// The index writer's memory budget: a total in decimal megabytes split into
// per-thread arenas over at most MAX_WRITER_THREADS indexing threads. An arena
// below MIN_ARENA_BYTES or at/above MAX_ARENA_BYTES is refused. The product
// megabytes x 1,000,000 is checked: a budget too large for 64 bits is refused
// as too large instead of wrapping to a small accepted value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "types/error.h"

namespace kelvara::text {

inline constexpr std::size_t MAX_WRITER_THREADS = 8;
inline constexpr std::uint64_t MIN_ARENA_BYTES = 15'000'000;
inline constexpr std::uint64_t MAX_ARENA_BYTES = 4'293'967'295;

struct WriterBudget {
  std::size_t threads = 1;
  std::uint64_t arena_bytes = 0;  // UINT64_MAX when the total overflowed
};

// Splits "writer_buffer_mb" over "processors" (at least 1) as the writer does.
inline WriterBudget plan_writer_budget(std::size_t writer_buffer_mb, std::size_t processors) {
  std::uint64_t total = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(writer_buffer_mb), std::uint64_t{1'000'000},
                             &total)) {
    return {1, UINT64_MAX};
  }
  std::uint64_t threads = processors < MAX_WRITER_THREADS ? processors : MAX_WRITER_THREADS;
  if (threads == 0) threads = 1;
  if (total / threads < MIN_ARENA_BYTES) {
    threads = total / MIN_ARENA_BYTES;
    if (threads == 0) threads = 1;
  }
  return {static_cast<std::size_t>(threads), total / threads};
}

// The refusal of an arena size, or success.
inline StoreResult<void> check_arena(std::uint64_t arena_bytes) {
  if (arena_bytes < MIN_ARENA_BYTES) {
    return Err(Error(ErrorKind::InvalidArgument, "An invalid argument was passed: 'The memory arena in bytes per thread needs to be at least " +
                     std::to_string(MIN_ARENA_BYTES) + ".'"));
  }
  if (arena_bytes >= MAX_ARENA_BYTES) {
    return Err(Error(ErrorKind::InvalidArgument, "An invalid argument was passed: 'The memory arena in bytes per thread cannot exceed " +
                     std::to_string(MAX_ARENA_BYTES) + "'"));
  }
  return {};
}

}  // namespace kelvara::text
