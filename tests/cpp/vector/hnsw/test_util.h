// Helpers shared by the graph tests.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "types/invariant.h"

namespace kelvara::vector::hnsw::testing {

// The text of the InvariantViolation `f` throws, or "<no abort>".
template <typename F>
std::string abort_text(F&& f) {
  try {
    f();
  } catch (const InvariantViolation& e) {
    return e.what();
  }
  return "<no abort>";
}

// n row-major vectors of dimension d, uniform in [-1, 1).
inline std::vector<float> random_vectors(std::size_t n, std::size_t d, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::vector<float> out(n * d);
  for (float& x : out) x = unit(rng);
  return out;
}

}  // namespace kelvara::vector::hnsw::testing
