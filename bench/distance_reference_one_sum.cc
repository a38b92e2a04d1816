// The inner-product loop of a widely used graph library's AVX build: one
// running sum, a multiply then an add per 8 floats (no fused multiply-add),
// 16 floats per step; compiled with AVX2 and without FMA, as that library's
// packaged build is. A reference for bench_row_distance only.
#include <immintrin.h>

#include <cstddef>

float reference_dot_one_sum(const float* a, const float* b, std::size_t n) {
  const float* end = a + (n / 16) * 16;
  __m256 sum = _mm256_setzero_ps();
  while (a < end) {
    sum = _mm256_add_ps(sum, _mm256_mul_ps(_mm256_loadu_ps(a), _mm256_loadu_ps(b)));
    sum = _mm256_add_ps(sum, _mm256_mul_ps(_mm256_loadu_ps(a + 8), _mm256_loadu_ps(b + 8)));
    a += 16;
    b += 16;
  }
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, sum);
  float r = lanes[0] + lanes[1] + lanes[2] + lanes[3] + lanes[4] + lanes[5] + lanes[6] + lanes[7];
  for (std::size_t i = 0; i < n % 16; ++i) r += a[i] * b[i];
  return r;
}
