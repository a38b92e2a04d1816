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
// A kernel from one query to `count` vectors: out[i] for vectors[i]; `n` is
// the length of the query and of every vector.
using BatchKernel = void (*)(const float* query, const float* const* vectors, std::size_t count, std::size_t n,
                             float* out);
// out[i] = the squared norm of vectors[i], each of length n.
using NormBatchKernel = void (*)(const float* const* vectors, std::size_t count, std::size_t n, float* out);

namespace detail {
// Each slot starts at its kernel's resolver (constant-initialised, nothing
// runs at load time) and holds the chosen build after the first call.
extern std::atomic<PairKernel> DOT_PRODUCT_SLOT;
extern std::atomic<PairKernel> L2_SQUARED_SLOT;
extern std::atomic<float (*)(const float* v, std::size_t n)> NORM_SQUARED_SLOT;
extern std::atomic<BatchKernel> DOT_PRODUCT_BATCH_SLOT;
extern std::atomic<BatchKernel> L2_SQUARED_BATCH_SLOT;
extern std::atomic<NormBatchKernel> NORM_SQUARED_BATCH_SLOT;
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

// Batched forms, bit for bit the single kernels: out[i] = dot_product(query,
// v_i), l2_distance_squared(query, v_i) or norm_squared(v_i), where v_i is the
// n floats at vectors[i] (n = query.size() for the query forms). The lengths
// of `vectors` and `out` must agree; the kernels run over the shorter.
inline void dot_product_batch(FloatSpan query, std::span<const float* const> vectors, std::span<float> out) {
  const std::size_t count = vectors.size() < out.size() ? vectors.size() : out.size();
  detail::DOT_PRODUCT_BATCH_SLOT.load(std::memory_order_relaxed)(query.data(), vectors.data(), count, query.size(),
                                                                 out.data());
}

inline void l2_distance_squared_batch(FloatSpan query, std::span<const float* const> vectors, std::span<float> out) {
  const std::size_t count = vectors.size() < out.size() ? vectors.size() : out.size();
  detail::L2_SQUARED_BATCH_SLOT.load(std::memory_order_relaxed)(query.data(), vectors.data(), count, query.size(),
                                                                out.data());
}

inline void norm_squared_batch(std::span<const float* const> vectors, std::size_t n, std::span<float> out) {
  const std::size_t count = vectors.size() < out.size() ? vectors.size() : out.size();
  detail::NORM_SQUARED_BATCH_SLOT.load(std::memory_order_relaxed)(vectors.data(), count, n, out.data());
}

inline float l2_distance(FloatSpan a, FloatSpan b) { return std::sqrt(l2_distance_squared(a, b)); }

// 1 - cos(a, b); NaN when either vector has zero length.
float cosine_distance(FloatSpan a, FloatSpan b);

// As cosine_distance, with the query's norm (its length, not its square)
// supplied by the caller; the vector's norm is recomputed on every call.
inline float cosine_from_parts(float dot, float nv, float query_norm) {
  if (query_norm == 0.0f || nv == 0.0f) return NAN;
  const float denom = query_norm * std::sqrt(nv);
  return 1.0f - dot / denom;
}

// As cosine_from_parts with the vector's norm already rooted:
// nv_root = sqrt(nv) gives the same bits.
inline float cosine_from_norm(float dot, float nv_root, float query_norm) {
  if (query_norm == 0.0f || nv_root == 0.0f) return NAN;
  return 1.0f - dot / (query_norm * nv_root);
}

inline float cosine_distance_precomputed(FloatSpan query, FloatSpan v, float query_norm) {
  const float dot = dot_product(query, v);
  const float nv = dot_product(v, v);
  return cosine_from_parts(dot, nv, query_norm);
}

// Negation flips the sign bit only: -0.0 from +0.0, NaN stays NaN.
inline float negate(float x) { return -x; }

// The compile-time `Distance` interface: one marker type per metric, so the
// graph search is instantiated once per metric with no indirect dispatch
// beyond the kernel slot. Each marker also has
//   distance_precomputed_batch(query, vectors, query_norm, out):
// out[i] = distance_precomputed(query, v_i, query_norm) bit for bit, with v_i
// the query.size() floats at vectors[i]; `out` holds vectors.size() floats.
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
  static void distance_precomputed_batch(FloatSpan query, std::span<const float* const> vectors,
                                         float /*query_norm*/, float* out) {
    l2_distance_squared_batch(query, vectors, {out, vectors.size()});
  }
};

// Cosine distance; the graph calls only the precomputed form.
struct Cosine {
  static float distance(FloatSpan a, FloatSpan b) { return cosine_distance(a, b); }
  static float distance_precomputed(FloatSpan query, FloatSpan v, float query_norm) {
    return cosine_distance_precomputed(query, v, query_norm);
  }
  // `out` first receives the dot products; the squared norms go through a
  // small stack buffer, a group at a time.
  static void distance_precomputed_batch(FloatSpan query, std::span<const float* const> vectors, float query_norm,
                                         float* out) {
    dot_product_batch(query, vectors, {out, vectors.size()});
    constexpr std::size_t GROUP = 64;
    float norms[GROUP];
    for (std::size_t i = 0; i < vectors.size(); i += GROUP) {
      const std::size_t g = vectors.size() - i < GROUP ? vectors.size() - i : GROUP;
      norm_squared_batch(vectors.subspan(i, g), query.size(), {norms, g});
      for (std::size_t j = 0; j < g; ++j) out[i + j] = cosine_from_parts(out[i + j], norms[j], query_norm);
    }
  }
};

// Negative inner product, so that smaller is closer.
struct NegDot {
  static float distance(FloatSpan a, FloatSpan b) { return negate(dot_product(a, b)); }
  static float distance_precomputed(FloatSpan query, FloatSpan v, float /*query_norm*/) {
    return distance(query, v);
  }
  static void distance_precomputed_batch(FloatSpan query, std::span<const float* const> vectors,
                                         float /*query_norm*/, float* out) {
    dot_product_batch(query, vectors, {out, vectors.size()});
    for (std::size_t i = 0; i < vectors.size(); ++i) out[i] = negate(out[i]);
  }
};

static_assert(Distance<L2> && Distance<Cosine> && Distance<NegDot>);

}  // namespace kelvara::distance
