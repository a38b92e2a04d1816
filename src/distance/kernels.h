// The instruction-set builds of the distance kernels and the choice among
// them. Each build lives in its own translation unit compiled with that
// build's flags (kernels_<isa>.cc); all return identical bits.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "distance/distance.h"

namespace kelvara::distance {

struct KernelBuild {
  std::string_view name;
  bool (*supported)();  // the CPU reports every feature this build needs
  PairKernel dot_product;
  PairKernel l2_distance_squared;
  BatchKernel dot_product_batch;
  BatchKernel l2_distance_squared_batch;
  NormBatchKernel norm_squared_batch;
};

// All builds, widest first: the order in which the resolver tries them.
std::span<const KernelBuild> kernel_builds();

// The build the resolver picks on this CPU (the first supported one).
const KernelBuild& selected_build();

#define KELVARA_DECLARE_BUILD(isa)                                      \
  namespace isa {                                                       \
  float dot_product(const float* a, const float* b, std::size_t n);    \
  float l2_distance_squared(const float* a, const float* b, std::size_t n); \
  void dot_product_batch(const float* query, const float* const* vectors, std::size_t count, std::size_t n, \
                         float* out);                                          \
  void l2_distance_squared_batch(const float* query, const float* const* vectors, std::size_t count,     \
                                 std::size_t n, float* out);                   \
  void norm_squared_batch(const float* const* vectors, std::size_t count, std::size_t n, float* out);      \
  }
KELVARA_DECLARE_BUILD(avx512)
KELVARA_DECLARE_BUILD(avx2_fma)
KELVARA_DECLARE_BUILD(avx2)
KELVARA_DECLARE_BUILD(sse41)
KELVARA_DECLARE_BUILD(scalar)
#undef KELVARA_DECLARE_BUILD

}  // namespace kelvara::distance
