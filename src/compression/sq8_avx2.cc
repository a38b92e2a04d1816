// The AVX2 route of the SQ8 integer dot product; this unit alone is compiled
// with -mavx2 and is called only after CPU detection reported AVX2.
#include <immintrin.h>

#include "compression/sq8.h"

namespace kelvara::compression::detail {

// Bytes are widened to 16 bits and multiplied pairwise into eight 32-bit
// lanes. A lane gains at most 2 * 2 * 255 * 255 per 32-byte step, and the
// lanes are added modulo 2^32, so the result is the exact sum whenever that
// fits 32 bits (always for D <= 65,535).
std::uint32_t int_dot_product_avx2(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  __m256i acc = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m128i a_lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
    const __m128i a_hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i + 16));
    const __m128i b_lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    const __m128i b_hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i + 16));
    const __m256i p_lo = _mm256_madd_epi16(_mm256_cvtepu8_epi16(a_lo), _mm256_cvtepu8_epi16(b_lo));
    const __m256i p_hi = _mm256_madd_epi16(_mm256_cvtepu8_epi16(a_hi), _mm256_cvtepu8_epi16(b_hi));
    acc = _mm256_add_epi32(acc, _mm256_add_epi32(p_lo, p_hi));
  }
  if (i + 16 <= n) {
    const __m128i av = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
    const __m128i bv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_cvtepu8_epi16(av), _mm256_cvtepu8_epi16(bv)));
    i += 16;
  }
  alignas(32) std::uint32_t lanes[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), acc);
  std::uint32_t sum = 0;
  for (const std::uint32_t lane : lanes) sum += lane;
  for (; i < n; ++i) sum += static_cast<std::uint32_t>(a[i]) * b[i];
  return sum;
}

}  // namespace kelvara::compression::detail
