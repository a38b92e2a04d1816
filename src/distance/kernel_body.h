// The body every build of dot_product and l2_distance_squared (and of their
// batched forms, at the end of this file) runs. Included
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

// GCC 12 reports the deliberately undefined start value inside several
// AVX-512 shuffle intrinsics as uninitialized once they are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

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

// Steps 1-2 of chunked_portable and the per-lane sums of step 3 on vector
// registers: s[l] for every lane l.
template <typename V, std::size_t L, bool kL2>
void lane_sums(const float* a, const float* b, std::size_t n, float (&s)[L]) {
  constexpr std::size_t R = L / V::W;
  static_assert(R >= 1 && R * V::W == L);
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
  for (std::size_t r = 0; r < R; ++r)
    V::store(s + r * V::W, V::add(V::add(V::add(acc[0][r], acc[1][r]), acc[2][r]), acc[3][r]));
}

// The same steps as chunked_portable on vector registers.
template <typename V, std::size_t L, bool kL2>
float chunked_simd(const float* a, const float* b, std::size_t n) {
  using Term = std::conditional_t<kL2, L2Term, DotTerm>;
  alignas(64) float s[L];
  lane_sums<V, L, kL2>(a, b, n, s);
  return fold_tail<Term>(a, b, (n / L) * L, n, reduce_lanes(s));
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

// Batched forms: out[i] = kernel<kL2>(a_i, vectors[i], n) bit for bit, where
// a_i is `query`, or vectors[i] itself for the norm form (kSelf).
//
// The FMA builds with n >= 16 take the vectors in groups of G. Each vector's
// lane sums s[0..15] are computed exactly as by the single kernel; the group's
// rows are then transposed so that column l holds s[l] of every vector, and
// step 3's chain r = s[0] + s[1], r = r + s[2], ... runs as vertical adds,
// one per lane, for all G vectors at once. Every vector sees its own chain in
// the single kernel's order, so the bits are the same; only the latency of
// the 15 dependent adds is shared across the group. Other builds and shorter
// vectors call the single kernel per vector.
//
// The AVX2 build computes the lane sums of a query form four vectors at a
// time (lane_sums_rows): each query register is loaded once for the four,
// which cuts the loads per vector by three eighths (the kernel is bound by
// loads, two per fused multiply-add otherwise), and four rows are read at
// once, so more of their cache misses overlap.
#if defined(__FMA__)
#if defined(__AVX512F__)
inline constexpr std::size_t BATCH_GROUP = 16;

// r[c] = rows[c][0] + rows[c][1] + ... + rows[c][15], left to right.
inline void reduce_rows(const float (&rows)[BATCH_GROUP][16], float (&r)[BATCH_GROUP]) {
  __m512 t[16], u[16], o[16];
  for (std::size_t i = 0; i < 8; ++i) {
    const __m512 x = _mm512_load_ps(rows[2 * i]);
    const __m512 y = _mm512_load_ps(rows[2 * i + 1]);
    t[2 * i] = _mm512_unpacklo_ps(x, y);
    t[2 * i + 1] = _mm512_unpackhi_ps(x, y);
  }
  // u[4j + m], 128-bit block k: element 4k + m of rows 4j .. 4j + 3.
  for (std::size_t j = 0; j < 4; ++j) {
    const __m512d a = _mm512_castps_pd(t[4 * j]), b = _mm512_castps_pd(t[4 * j + 1]);
    const __m512d c = _mm512_castps_pd(t[4 * j + 2]), d = _mm512_castps_pd(t[4 * j + 3]);
    u[4 * j] = _mm512_castpd_ps(_mm512_unpacklo_pd(a, c));
    u[4 * j + 1] = _mm512_castpd_ps(_mm512_unpackhi_pd(a, c));
    u[4 * j + 2] = _mm512_castpd_ps(_mm512_unpacklo_pd(b, d));
    u[4 * j + 3] = _mm512_castpd_ps(_mm512_unpackhi_pd(b, d));
  }
  // o[l]: element l of every row, row c in position c.
  for (std::size_t m = 0; m < 4; ++m) {
    const __m512 v0 = _mm512_shuffle_f32x4(u[m], u[4 + m], _MM_SHUFFLE(2, 0, 2, 0));
    const __m512 v1 = _mm512_shuffle_f32x4(u[m], u[4 + m], _MM_SHUFFLE(3, 1, 3, 1));
    const __m512 w0 = _mm512_shuffle_f32x4(u[8 + m], u[12 + m], _MM_SHUFFLE(2, 0, 2, 0));
    const __m512 w1 = _mm512_shuffle_f32x4(u[8 + m], u[12 + m], _MM_SHUFFLE(3, 1, 3, 1));
    o[m] = _mm512_shuffle_f32x4(v0, w0, _MM_SHUFFLE(2, 0, 2, 0));
    o[8 + m] = _mm512_shuffle_f32x4(v0, w0, _MM_SHUFFLE(3, 1, 3, 1));
    o[4 + m] = _mm512_shuffle_f32x4(v1, w1, _MM_SHUFFLE(2, 0, 2, 0));
    o[12 + m] = _mm512_shuffle_f32x4(v1, w1, _MM_SHUFFLE(3, 1, 3, 1));
  }
  __m512 sum = _mm512_add_ps(o[0], o[1]);
  for (std::size_t l = 2; l < 16; ++l) sum = _mm512_add_ps(sum, o[l]);
  _mm512_store_ps(r, sum);
}
using BatchV = V512;
#else
inline constexpr std::size_t BATCH_GROUP = 8;

// The 8 x 8 transpose of x: x[j] element c becomes x[c] element j.
inline void transpose8(__m256 (&x)[8]) {
  __m256 t[8], tt[8];
  for (std::size_t i = 0; i < 4; ++i) {
    t[2 * i] = _mm256_unpacklo_ps(x[2 * i], x[2 * i + 1]);
    t[2 * i + 1] = _mm256_unpackhi_ps(x[2 * i], x[2 * i + 1]);
  }
  for (std::size_t h = 0; h < 2; ++h) {
    tt[4 * h] = _mm256_shuffle_ps(t[4 * h], t[4 * h + 2], _MM_SHUFFLE(1, 0, 1, 0));
    tt[4 * h + 1] = _mm256_shuffle_ps(t[4 * h], t[4 * h + 2], _MM_SHUFFLE(3, 2, 3, 2));
    tt[4 * h + 2] = _mm256_shuffle_ps(t[4 * h + 1], t[4 * h + 3], _MM_SHUFFLE(1, 0, 1, 0));
    tt[4 * h + 3] = _mm256_shuffle_ps(t[4 * h + 1], t[4 * h + 3], _MM_SHUFFLE(3, 2, 3, 2));
  }
  for (std::size_t i = 0; i < 4; ++i) {
    x[i] = _mm256_permute2f128_ps(tt[i], tt[4 + i], 0x20);
    x[4 + i] = _mm256_permute2f128_ps(tt[i], tt[4 + i], 0x31);
  }
}

// r[c] = rows[c][0] + rows[c][1] + ... + rows[c][15], left to right.
inline void reduce_rows(const float (&rows)[BATCH_GROUP][16], float (&r)[BATCH_GROUP]) {
  __m256 lo[8], hi[8];
  for (std::size_t c = 0; c < 8; ++c) {
    lo[c] = _mm256_load_ps(rows[c]);
    hi[c] = _mm256_load_ps(rows[c] + 8);
  }
  transpose8(lo);
  transpose8(hi);
  __m256 sum = _mm256_add_ps(lo[0], lo[1]);
  for (std::size_t l = 2; l < 8; ++l) sum = _mm256_add_ps(sum, lo[l]);
  for (std::size_t l = 0; l < 8; ++l) sum = _mm256_add_ps(sum, hi[l]);
  _mm256_store_ps(r, sum);
}
using BatchV = V256;
#endif

// s[i] = lane_sums<V, 16, kL2>(query, vectors[i], n) for i < R, bit for
// bit. Lanes of a 16-lane accumulator never mix before step 3, so the
// registers of lanes h*W .. h*W+W-1 (block h) are summed for all R vectors
// before the next block: 4R accumulators live, every one fed its chunks in
// the single kernel's order, and one load of the query's register serves
// all R vectors. Each block reads the rows front to back (the first block
// reads every line; the next finds them in L1).
template <typename V, std::size_t R, bool kL2>
void lane_sums_rows(const float* query, const float* const* vectors, std::size_t n, float (*s)[16]) {
  constexpr std::size_t BLOCKS = 16 / V::W;
  static_assert(BLOCKS * V::W == 16);
  const std::size_t chunks = n / 16;
  for (std::size_t h = 0; h < BLOCKS; ++h) {
    typename V::T acc[R][4];
    for (auto& per_vector : acc)
      for (auto& a : per_vector) a = V::zero();
    auto add_chunk = [&](std::size_t k, std::size_t chunk) {
      const std::size_t at = chunk * 16 + h * V::W;
      const typename V::T vq = V::load(query + at);
      for (std::size_t i = 0; i < R; ++i) {
        const typename V::T vb = V::load(vectors[i] + at);
        if constexpr (kL2) {
          const typename V::T d = V::sub(vq, vb);
          acc[i][k] = V::fma(d, d, acc[i][k]);
        } else {
          acc[i][k] = V::fma(vq, vb, acc[i][k]);
        }
      }
    };
    std::size_t c = 0;
    for (; c + 4 <= chunks; c += 4) {
      add_chunk(0, c);
      add_chunk(1, c + 1);
      add_chunk(2, c + 2);
      add_chunk(3, c + 3);
    }
    for (; c < chunks; ++c) add_chunk(0, c);
    for (std::size_t i = 0; i < R; ++i)
      V::store(s[i] + h * V::W, V::add(V::add(V::add(acc[i][0], acc[i][1]), acc[i][2]), acc[i][3]));
  }
}

// One group of at most BATCH_GROUP vectors, n >= 16.
template <bool kL2, bool kSelf>
void batch_group(const float* query, const float* const* vectors, std::size_t count, std::size_t n, float* out) {
  using Term = std::conditional_t<kL2, L2Term, DotTerm>;
  alignas(64) float rows[BATCH_GROUP][16];
  std::size_t c = 0;
  // The query forms of the AVX2 build: four vectors, then two, at a time
  // (four take 16 accumulators, all the registers there are; the compiler
  // keeps two of them on the stack, still well ahead of one at a time). The
  // AVX-512 build keeps one vector at a time.
  if constexpr (!kSelf && BatchV::W == 8) {
    for (; c + 4 <= count; c += 4) lane_sums_rows<BatchV, 4, kL2>(query, vectors + c, n, rows + c);
    for (; c + 2 <= count; c += 2) lane_sums_rows<BatchV, 2, kL2>(query, vectors + c, n, rows + c);
  }
  for (; c < count; ++c)
    lane_sums<BatchV, 16, kL2>(kSelf ? vectors[c] : query, vectors[c], n, rows[c]);
  for (std::size_t c = count; c < BATCH_GROUP; ++c)
    for (float& x : rows[c]) x = 0.0f;
  alignas(64) float r[BATCH_GROUP];
  reduce_rows(rows, r);
  const std::size_t body = (n / 16) * 16;
  for (std::size_t c = 0; c < count; ++c)
    out[c] = fold_tail<Term>(kSelf ? vectors[c] : query, vectors[c], body, n, r[c]);
}

template <bool kL2, bool kSelf>
void kernel_batch(const float* query, const float* const* vectors, std::size_t count, std::size_t n, float* out) {
  if (n < 16 || count == 1) {
    for (std::size_t c = 0; c < count; ++c) out[c] = kernel<kL2>(kSelf ? vectors[c] : query, vectors[c], n);
    return;
  }
  for (std::size_t c = 0; c < count; c += BATCH_GROUP) {
    const std::size_t g = count - c < BATCH_GROUP ? count - c : BATCH_GROUP;
    batch_group<kL2, kSelf>(query, vectors + c, g, n, out + c);
  }
}
#else
template <bool kL2, bool kSelf>
void kernel_batch(const float* query, const float* const* vectors, std::size_t count, std::size_t n, float* out) {
  for (std::size_t c = 0; c < count; ++c) out[c] = kernel<kL2>(kSelf ? vectors[c] : query, vectors[c], n);
}
#endif

}  // namespace

float dot_product(const float* a, const float* b, std::size_t n) { return kernel<false>(a, b, n); }

float l2_distance_squared(const float* a, const float* b, std::size_t n) {
  return kernel<true>(a, b, n);
}

void dot_product_batch(const float* query, const float* const* vectors, std::size_t count, std::size_t n,
                       float* out) {
  kernel_batch<false, false>(query, vectors, count, n, out);
}

void l2_distance_squared_batch(const float* query, const float* const* vectors, std::size_t count, std::size_t n,
                               float* out) {
  kernel_batch<true, false>(query, vectors, count, n, out);
}

void norm_squared_batch(const float* const* vectors, std::size_t count, std::size_t n, float* out) {
  kernel_batch<false, true>(nullptr, vectors, count, n, out);
}

}  // namespace kelvara::distance::KELVARA_KERNEL_ISA
