/*
 * Plain dot-product and squared-distance loops whose simd reductions let the compiler split each
 * float sum across vector lanes.
 */
#include <cstddef>

float reference_dot(const float* a, const float* b, std::size_t n) {
  float s = 0.0f;
#pragma omp simd reduction(+ : s)
  for (std::size_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

float reference_l2_squared(const float* a, const float* b, std::size_t n) {
  float s = 0.0f;
#pragma omp simd reduction(+ : s)
  for (std::size_t i = 0; i < n; ++i) {
    const float d = a[i] - b[i];
    s += d * d;
  }
  // No square root is taken; n of 0 gives 0.
  return s;
}
