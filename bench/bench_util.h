// Small helpers the benchmark programs share. Benchmarks only.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace kelvara::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// "10,16,32" -> {10, 16, 32}.
inline std::vector<std::uint64_t> parse_list(const char* s) {
  std::vector<std::uint64_t> out;
  for (const char* p = s; *p;) {
    char* end = nullptr;
    out.push_back(std::strtoull(p, &end, 10));
    // No digits were read, so end still equals p; without this break the loop could stay on that
    // character forever.
    if (end == p) break;
    // A trailing comma adds no entry: after "10," p reaches the terminator and the loop ends.
    p = *end == ',' ? end + 1 : end;
  }
  return out;
}

}  // namespace kelvara::bench
