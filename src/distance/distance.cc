/*
 * Routes each distance kernel to the widest instruction-set build the CPU can run. Every slot
 * starts out holding a resolver, which asks selected_build() for the build, overwrites the slot
 * and then answers the call it was given, so the first caller gets a real result too. Later calls
 * reach the stored function straight from the slot. cosine_distance sits on top and combines three
 * dot products.
 */
#include "distance/distance.h"

#include <array>

#include "distance/kernels.h"

namespace kelvara::distance {
namespace {

// CPU features come from CPUID, with XGETBV for the AVX and AVX-512 register
// state; the compiler runtime computes them once per process.
bool has_sse41() {
  return __builtin_cpu_supports("sse3") && __builtin_cpu_supports("ssse3") &&
         __builtin_cpu_supports("sse4.1");
}
// Each wider test includes the narrower ones, so a CPU can pass several of them and the order of
// BUILDS decides which build it gets.
bool has_avx2() { return has_sse41() && __builtin_cpu_supports("avx") && __builtin_cpu_supports("avx2"); }
bool has_avx2_fma() { return has_avx2() && __builtin_cpu_supports("fma"); }
bool has_avx512() {
  return has_avx2_fma() && __builtin_cpu_supports("f16c") && __builtin_cpu_supports("avx512f");
}
bool always() { return true; }

// The AVX2+FMA build sits between AVX-512 and plain AVX2 so that CPUs with
// FMA but no AVX-512 use the hardware instruction; a fused multiply-add is
// correctly rounded either way, so the bits do not change.
const std::array<KernelBuild, 5> BUILDS = {{
    {"avx512", has_avx512, avx512::dot_product, avx512::l2_distance_squared, avx512::dot_product_batch,
     avx512::l2_distance_squared_batch, avx512::norm_squared_batch},
    {"avx2_fma", has_avx2_fma, avx2_fma::dot_product, avx2_fma::l2_distance_squared, avx2_fma::dot_product_batch,
     avx2_fma::l2_distance_squared_batch, avx2_fma::norm_squared_batch},
    {"avx2", has_avx2, avx2::dot_product, avx2::l2_distance_squared, avx2::dot_product_batch,
     avx2::l2_distance_squared_batch, avx2::norm_squared_batch},
    {"sse41", has_sse41, sse41::dot_product, sse41::l2_distance_squared, sse41::dot_product_batch,
     sse41::l2_distance_squared_batch, sse41::norm_squared_batch},
    {"default", always, scalar::dot_product, scalar::l2_distance_squared, scalar::dot_product_batch,
     scalar::l2_distance_squared_batch, scalar::norm_squared_batch},
}};

float resolve_dot_product(const float* a, const float* b, std::size_t n) {
  const PairKernel chosen = selected_build().dot_product;
  // Relaxed order is enough because the slot publishes only a function's address; no other data
  // has to become visible with it.
  detail::DOT_PRODUCT_SLOT.store(chosen, std::memory_order_relaxed);
  return chosen(a, b, n);
}

float resolve_l2_squared(const float* a, const float* b, std::size_t n) {
  const PairKernel chosen = selected_build().l2_distance_squared;
  detail::L2_SQUARED_SLOT.store(chosen, std::memory_order_relaxed);
  return chosen(a, b, n);
}

// Every build of norm_squared is dot_product(v, v) through the dot slot.
float norm_squared_via_dot(const float* v, std::size_t n) {
  // If the dot slot still holds its resolver, this call resolves it, so the wrapper can be stored
  // before any dot kernel is chosen.
  return detail::DOT_PRODUCT_SLOT.load(std::memory_order_relaxed)(v, v, n);
}

float resolve_norm_squared(const float* v, std::size_t n) {
  detail::NORM_SQUARED_SLOT.store(norm_squared_via_dot, std::memory_order_relaxed);
  return norm_squared_via_dot(v, n);
}

void resolve_dot_product_batch(const float* query, const float* const* vectors, std::size_t count, std::size_t n,
                               float* out) {
  const BatchKernel chosen = selected_build().dot_product_batch;
  detail::DOT_PRODUCT_BATCH_SLOT.store(chosen, std::memory_order_relaxed);
  chosen(query, vectors, count, n, out);
}

void resolve_l2_squared_batch(const float* query, const float* const* vectors, std::size_t count, std::size_t n,
                              float* out) {
  const BatchKernel chosen = selected_build().l2_distance_squared_batch;
  detail::L2_SQUARED_BATCH_SLOT.store(chosen, std::memory_order_relaxed);
  chosen(query, vectors, count, n, out);
}

void resolve_norm_squared_batch(const float* const* vectors, std::size_t count, std::size_t n, float* out) {
  const NormBatchKernel chosen = selected_build().norm_squared_batch;
  detail::NORM_SQUARED_BATCH_SLOT.store(chosen, std::memory_order_relaxed);
  chosen(vectors, count, n, out);
}

}  // namespace

namespace detail {
// constinit rejects any initialiser that would run at startup, so a call made from another unit's
// static constructor already finds the resolver here.
constinit std::atomic<PairKernel> DOT_PRODUCT_SLOT{resolve_dot_product};
constinit std::atomic<PairKernel> L2_SQUARED_SLOT{resolve_l2_squared};
constinit std::atomic<float (*)(const float*, std::size_t)> NORM_SQUARED_SLOT{resolve_norm_squared};
constinit std::atomic<BatchKernel> DOT_PRODUCT_BATCH_SLOT{resolve_dot_product_batch};
constinit std::atomic<BatchKernel> L2_SQUARED_BATCH_SLOT{resolve_l2_squared_batch};
constinit std::atomic<NormBatchKernel> NORM_SQUARED_BATCH_SLOT{resolve_norm_squared_batch};
}  // namespace detail

std::span<const KernelBuild> kernel_builds() { return BUILDS; }

const KernelBuild& selected_build() {
  // With AVX2 but no FMA, the first two entries fail and "avx2" is taken. The last entry's test is
  // always true, so the loop finds a match on any CPU.
  for (const KernelBuild& build : BUILDS)
    if (build.supported()) return build;
  return BUILDS.back();
}

float cosine_distance(FloatSpan a, FloatSpan b) {
  const float dot = dot_product(a, b);
  const float na = dot_product(a, a);
  const float nb = dot_product(b, b);
  // The test is on squared norms, so it also catches vectors whose squares underflow: a single
  // element of 1e-30 squares to 0 and gives NaN.
  if (na == 0.0f || nb == 0.0f) return NAN;
  // Taking the roots first keeps the product in range: for na = nb = 1e20, na * nb would overflow
  // a float, while the roots multiply to about 1e20.
  const float denom = std::sqrt(na) * std::sqrt(nb);
  // For (3, 4) and (4, 3), dot is 24 and denom 25, giving about 0.04. Nothing clamps the result,
  // so rounding can leave parallel vectors slightly off 0.
  return 1.0f - dot / denom;
}

}  // namespace kelvara::distance
