// The body every build of dot_product and l2_distance_squared runs. Included
// only by the kernels_<isa>.cc units, each of which defines KELVARA_KERNEL_ISA
// (the namespace of its build) before including this file, so that each build
// gets its own instantiation compiled with its own flags.
//
// Summation order, fixed for bit-identical results across builds:
//   1. Lane-chunked body with L = 16, else 8, else 4 lanes (the first run must
//      hold at least L elements); shorter inputs use the scalar loop.
//   2. Four accumulators of L lanes, all +0.0. Chunks 0..4*floor(C/4)-1 go
//      four per pass into acc0..acc3; the remaining (at most three) chunks all
//      go into acc0. Every update is one fused multiply-add.
//   3. s[l] = ((acc0[l] + acc1[l]) + acc2[l]) + acc3[l]; r = s[0] + s[1] + ...
//      + s[L-1] left to right.
//   4. Tail elements folded into r by fused multiply-add, in index order.
// The scalar loop starts from -0.0 and adds rounded products (no fusing).
#ifndef KELVARA_KERNEL_ISA
#error "define KELVARA_KERNEL_ISA before including kernel_body.h"
#endif

#include <immintrin.h>

#include <cmath>
#include <cstddef>

#include "distance/kernels.h"

namespace kelvara::distance::KELVARA_KERNEL_ISA {
namespace {

// Per-element term of each kernel, as the pair fed to the fused multiply-add.
struct DotTerm {
  static float x(float a, float /*b*/) { return a; }
  static float y(float /*a*/, float b) { return b; }
};
struct L2Term {
  static float x(float a, float b) { return a - b; }
  static float y(float a, float b) { return a - b; }
};

template <typename Term>
float scalar_loop(const float* a, const float* b, std::size_t n) {
  float r = -0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float p = Term::x(a[i], b[i]) * Term::y(a[i], b[i]);
    r = r + p;
  }
  return r;
}

template <typename Term>
float fold_tail(const float* a, const float* b, std::size_t from, std::size_t n, float r) {
  for (std::size_t j = from; j < n; ++j) r = std::fma(Term::x(a[j], b[j]), Term::y(a[j], b[j]), r);
  return r;
}

template <std::size_t L>
float reduce_lanes(const float (&s)[L]) {
  float r = s[0] + s[1];
  for (std::size_t l = 2; l < L; ++l) r = r + s[l];
  return r;
}

// Portable lane body: per-lane fused multiply-adds through std::fma, which is
// the hardware instruction where the build allows it and the C library's
// correctly rounded software version elsewhere.
template <std::size_t L, typename Term>
float chunked_portable(const float* a, const float* b, std::size_t n) {
  const std::size_t chunks = n / L;
  float acc[4][L] = {};
  auto add_chunk = [&](float (&into)[L], std::size_t chunk) {
    const float* pa = a + chunk * L;
    const float* pb = b + chunk * L;
    for (std::size_t l = 0; l < L; ++l)
      into[l] = std::fma(Term::x(pa[l], pb[l]), Term::y(pa[l], pb[l]), into[l]);
  };
  std::size_t c = 0;
  for (; c + 4 <= chunks; c += 4)
    for (std::size_t k = 0; k < 4; ++k) add_chunk(acc[k], c + k);
  for (; c < chunks; ++c) add_chunk(acc[0], c);
  float s[L];
  for (std::size_t l = 0; l < L; ++l) s[l] = ((acc[0][l] + acc[1][l]) + acc[2][l]) + acc[3][l];
  return fold_tail<Term>(a, b, chunks * L, n, reduce_lanes(s));
}

#if defined(__FMA__)
// Register types of the FMA builds. V::W floats per register; an L-lane
// accumulator is L / W registers, lane l in register l / W, position l % W.
struct V128 {
  using T = __m128;
  static constexpr std::size_t W = 4;
  static T zero() { return _mm_setzero_ps(); }
  static T load(const float* p) { return _mm_loadu_ps(p); }
  static T sub(T a, T b) { return _mm_sub_ps(a, b); }
  static T add(T a, T b) { return _mm_add_ps(a, b); }
  static T fma(T a, T b, T c) { return _mm_fmadd_ps(a, b, c); }
  static void store(float* p, T v) { _mm_storeu_ps(p, v); }
};
struct V256 {
  using T = __m256;
  static constexpr std::size_t W = 8;
  static T zero() { return _mm256_setzero_ps(); }
  static T load(const float* p) { return _mm256_loadu_ps(p); }
  static T sub(T a, T b) { return _mm256_sub_ps(a, b); }
  static T add(T a, T b) { return _mm256_add_ps(a, b); }
  static T fma(T a, T b, T c) { return _mm256_fmadd_ps(a, b, c); }
  static void store(float* p, T v) { _mm256_storeu_ps(p, v); }
};
#if defined(__AVX512F__)
struct V512 {
  using T = __m512;
  static constexpr std::size_t W = 16;
  static T zero() { return _mm512_setzero_ps(); }
  static T load(const float* p) { return _mm512_loadu_ps(p); }
  static T sub(T a, T b) { return _mm512_sub_ps(a, b); }
  static T add(T a, T b) { return _mm512_add_ps(a, b); }
  static T fma(T a, T b, T c) { return _mm512_fmadd_ps(a, b, c); }
  static void store(float* p, T v) { _mm512_storeu_ps(p, v); }
};
#endif

// The same steps as chunked_portable on vector registers.
template <typename V, std::size_t L, bool kL2>
float chunked_simd(const float* a, const float* b, std::size_t n) {
  constexpr std::size_t R = L / V::W;
  static_assert(R >= 1 && R * V::W == L);
  using Term = std::conditional_t<kL2, L2Term, DotTerm>;
  const std::size_t chunks = n / L;
  typename V::T acc[4][R];
  for (auto& k : acc)
    for (auto& r : k) r = V::zero();
  auto add_chunk = [&](typename V::T (&into)[R], std::size_t chunk) {
    for (std::size_t r = 0; r < R; ++r) {
      const typename V::T va = V::load(a + chunk * L + r * V::W);
      const typename V::T vb = V::load(b + chunk * L + r * V::W);
      if constexpr (kL2) {
        const typename V::T d = V::sub(va, vb);
        into[r] = V::fma(d, d, into[r]);
      } else {
        into[r] = V::fma(va, vb, into[r]);
      }
    }
  };
  std::size_t c = 0;
  for (; c + 4 <= chunks; c += 4) {
    add_chunk(acc[0], c);
    add_chunk(acc[1], c + 1);
    add_chunk(acc[2], c + 2);
    add_chunk(acc[3], c + 3);
  }
  for (; c < chunks; ++c) add_chunk(acc[0], c);
  alignas(64) float s[L];
  for (std::size_t r = 0; r < R; ++r)
    V::store(s + r * V::W, V::add(V::add(V::add(acc[0][r], acc[1][r]), acc[2][r]), acc[3][r]));
  return fold_tail<Term>(a, b, chunks * L, n, reduce_lanes(s));
}

template <std::size_t L, bool kL2>
float chunked(const float* a, const float* b, std::size_t n) {
#if defined(__AVX512F__)
  if constexpr (L == 16) return chunked_simd<V512, L, kL2>(a, b, n);
  else
#endif
  if constexpr (L >= 8) return chunked_simd<V256, L, kL2>(a, b, n);
  else return chunked_simd<V128, L, kL2>(a, b, n);
}
#else
template <std::size_t L, bool kL2>
float chunked(const float* a, const float* b, std::size_t n) {
  return chunked_portable<L, std::conditional_t<kL2, L2Term, DotTerm>>(a, b, n);
}
#endif

template <bool kL2>
float kernel(const float* a, const float* b, std::size_t n) {
  if (n >= 16) return chunked<16, kL2>(a, b, n);
  if (n >= 8) return chunked<8, kL2>(a, b, n);
  if (n >= 4) return chunked<4, kL2>(a, b, n);
  return scalar_loop<std::conditional_t<kL2, L2Term, DotTerm>>(a, b, n);
}

}  // namespace

float dot_product(const float* a, const float* b, std::size_t n) { return kernel<false>(a, b, n); }

float l2_distance_squared(const float* a, const float* b, std::size_t n) {
  return kernel<true>(a, b, n);
}

}  // namespace kelvara::distance::KELVARA_KERNEL_ISA
