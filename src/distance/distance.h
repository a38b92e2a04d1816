// Distance kernels between 32-bit float vectors and the per-metric distance
// rules the graph is generic over.
//
// Every kernel exists in several instruction-set builds that return the same
// bits for the same input; the build is chosen on the kernel's first call and
// stored in a dispatch slot, so later calls are one load and one indirect call.
//
// Thread safety: all functions are pure; the dispatch slots are atomics whose
// only change is the one-time swap from resolver to build (a benign race: every
// resolver stores the same address).
#pragma once

#include <atomic>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <span>

namespace kelvara::distance {

using FloatSpan = std::span<const float>;

// A kernel over two float runs; `n` is the length of both.
using PairKernel = float (*)(const float* a, const float* b, std::size_t n);

namespace detail {
// Each slot starts at its kernel's resolver (constant-initialised, nothing
// runs at load time) and holds the chosen build after the first call.
extern std::atomic<PairKernel> DOT_PRODUCT_SLOT;
extern std::atomic<PairKernel> L2_SQUARED_SLOT;
extern std::atomic<float (*)(const float* v, std::size_t n)> NORM_SQUARED_SLOT;
}  // namespace detail

// Every caller passes slices of equal length; the kernels read only the
// common prefix, so a mismatch can never read out of bounds.
inline float dot_product(FloatSpan a, FloatSpan b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  return detail::DOT_PRODUCT_SLOT.load(std::memory_order_relaxed)(a.data(), b.data(), n);
}

inline float l2_distance_squared(FloatSpan a, FloatSpan b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  return detail::L2_SQUARED_SLOT.load(std::memory_order_relaxed)(a.data(), b.data(), n);
}

// dot_product(v, v), through its own slot.
inline float norm_squared(FloatSpan v) {
  return detail::NORM_SQUARED_SLOT.load(std::memory_order_relaxed)(v.data(), v.size());
}

inline float l2_distance(FloatSpan a, FloatSpan b) { return std::sqrt(l2_distance_squared(a, b)); }

// 1 - cos(a, b); NaN when either vector has zero length.
float cosine_distance(FloatSpan a, FloatSpan b);

// As cosine_distance, with the query's norm (its length, not its square)
// supplied by the caller; the vector's norm is recomputed on every call.
inline float cosine_distance_precomputed(FloatSpan query, FloatSpan v, float query_norm) {
  const float dot = dot_product(query, v);
  const float nv = dot_product(v, v);
  if (query_norm == 0.0f || nv == 0.0f) return NAN;
  const float denom = query_norm * std::sqrt(nv);
  return 1.0f - dot / denom;
}

// Negation flips the sign bit only: -0.0 from +0.0, NaN stays NaN.
inline float negate(float x) { return -x; }

// The compile-time `Distance` interface: one marker type per metric, so the
// graph search is instantiated once per metric with no indirect dispatch
// beyond the kernel slot.
template <typename D>
concept Distance = requires(FloatSpan a, FloatSpan b, float norm) {
  { D::distance(a, b) } -> std::same_as<float>;
  { D::distance_precomputed(a, b, norm) } -> std::same_as<float>;
};

// Squared Euclidean distance.
struct L2 {
  static float distance(FloatSpan a, FloatSpan b) { return l2_distance_squared(a, b); }
  static float distance_precomputed(FloatSpan query, FloatSpan v, float /*query_norm*/) {
    return distance(query, v);
  }
};

// Cosine distance; the graph calls only the precomputed form.
struct Cosine {
  static float distance(FloatSpan a, FloatSpan b) { return cosine_distance(a, b); }
  static float distance_precomputed(FloatSpan query, FloatSpan v, float query_norm) {
    return cosine_distance_precomputed(query, v, query_norm);
  }
};

// Negative inner product, so that smaller is closer.
struct NegDot {
  static float distance(FloatSpan a, FloatSpan b) { return negate(dot_product(a, b)); }
  static float distance_precomputed(FloatSpan query, FloatSpan v, float /*query_norm*/) {
    return distance(query, v);
  }
};

static_assert(Distance<L2> && Distance<Cosine> && Distance<NegDot>);

}  // namespace kelvara::distance
