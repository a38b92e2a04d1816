/*
 * Learns one scale and offset from sample vectors, then maps float vectors to byte codes and back.
 * Stored vectors and queries pass through the same encoder, so their codes can be multiplied
 * directly as integers. That product is called through an atomic function pointer: it first points
 * at a resolver, which picks the AVX2 or scalar routine for this CPU, stores it, and finishes the
 * first call itself.
 */
#include "compression/sq8.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "distance/distance.h"

namespace kelvara::compression {
namespace {

using IntDotKernel = std::uint32_t (*)(const std::uint8_t*, const std::uint8_t*, std::size_t);

std::uint32_t int_dot_scalar(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += static_cast<std::uint32_t>(a[i]) * b[i];
  return sum;
}

bool cpu_has_avx2() { return __builtin_cpu_supports("avx") && __builtin_cpu_supports("avx2"); }

// Declared ahead because the slot's initializer names the resolver and the resolver's body writes
// the slot.
std::uint32_t resolve_int_dot(const std::uint8_t* a, const std::uint8_t* b, std::size_t n);

// Starts at the resolver; holds the chosen route after the first call. Every
// racing resolver stores the same address.
constinit std::atomic<IntDotKernel> INT_DOT_SLOT{resolve_int_dot};

std::uint32_t resolve_int_dot(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  const IntDotKernel chosen = cpu_has_avx2() ? detail::int_dot_product_avx2 : int_dot_scalar;
  // Relaxed order is enough: the pointer is the only thing published, and it refers to code, not
  // to data that must become visible first.
  INT_DOT_SLOT.store(chosen, std::memory_order_relaxed);
  return chosen(a, b, n);
}

}  // namespace

Result<ScalarParams, std::string_view> ScalarParams::train(std::span<const std::span<const float>> vectors) {
  if (vectors.empty()) return Err(std::string_view("Need at least one vector to train"));
  const std::size_t d = vectors[0].size();
  // The sampling below indexes by p / d and p % d, which stays in bounds only when every row has
  // the same length.
  for (const auto& v : vectors)
    if (v.size() != d) return Err(std::string_view("All vectors must have same dimensions"));
  if (d > SQ8_MAX_DIMENSIONS) return Err(SQ8_TOO_MANY_DIMENSIONS);

  const std::size_t total = vectors.size() * d;
  std::vector<float> values;
  if (total <= SQ8_MAX_SAMPLES) {
    values.reserve(total);
    for (const auto& v : vectors) values.insert(values.end(), v.begin(), v.end());
  } else {
    // 256 vectors of 1536 values give total 393216 and step 3; sampling stops after 100000 values,
    // at position 299997 (row 195, column 477).
    const std::size_t step = total / SQ8_MAX_SAMPLES;
    values.reserve(SQ8_MAX_SAMPLES);
    // Positions p = row * d + col with p % step == 0, first SQ8_MAX_SAMPLES of them.
    for (std::size_t p = 0; p < total && values.size() < SQ8_MAX_SAMPLES; p += step)
      values.push_back(vectors[p / d][p % d]);
  }
  if (values.empty()) {
    // Only reachable with d == 0; storages refuse that dimension up front.
    return Err(std::string_view("Need at least one vector to train"));
  }
  std::stable_sort(values.begin(), values.end(), [](float x, float y) { return x < y; });

  const std::size_t n = values.size();
  const float nf = static_cast<float>(n);
  // With n = 256 the products 2.56 and 253.44 truncate to indexes 2 and 253. With n = 1 both are
  // 0, so the range is 0.
  const std::size_t lo_i = std::min(static_cast<std::size_t>(std::trunc(nf * SQ8_LOW_PERCENTILE)), n - 1);
  const std::size_t hi_i = std::min(static_cast<std::size_t>(std::trunc(nf * SQ8_HIGH_PERCENTILE)), n - 1);
  const float lo = values[lo_i];
  const float hi = values[hi_i];
  const float range = hi - lo;

  ScalarParams params;
  // A zero range would make the scale 0 and its inverse infinite. A window of width 1 centred on
  // lo replaces it: lo = 3 covers 2.5 to 3.5.
  if (range < SQ8_MIN_RANGE) {
    params.scale = 1.0f / 255.0f;
    params.offset = lo - 0.5f;
  } else {
    // For lo = 0 and hi = 2.55 the scale is 0.01: 0.5 becomes code 50, and an outlier of 3.0
    // clamps to 255.
    params.scale = range / 255.0f;
    params.offset = lo;
  }
  params.dimensions = d;
  return params;
}

std::int32_t ScalarParams::encode_into(std::span<const float> vector, std::span<std::uint8_t> out) const {
  const float inv = 1.0f / scale;
  std::int32_t sum = 0;
  for (std::size_t i = 0; i < vector.size(); ++i) {
    const std::uint8_t c = encode_value(vector[i], offset, inv);
    out[i] = c;
    // Adding as unsigned avoids signed overflow; at 65535 dimensions the sum is at most 16711425.
    sum = static_cast<std::int32_t>(static_cast<std::uint32_t>(sum) + c);
  }
  return sum;
}

QuantizedVector ScalarParams::quantize(std::span<const float> vector) const {
  QuantizedVector q;
  q.data.resize(vector.size());
  q.sum = encode_into(vector, q.data);
  // Negative zero leaves any float unchanged when added; an empty vector returns it, and it
  // compares equal to 0.
  float norm = -0.0f;
  for (const std::uint8_t c : q.data) {
    const float x = static_cast<float>(c) * scale + offset;
    norm = norm + x * x;
  }
  q.norm_sq = norm;
  return q;
}

void ScalarParams::dequantize_into(std::span<const std::uint8_t> codes, std::span<float> out) const {
  for (std::size_t i = 0; i < codes.size(); ++i) out[i] = static_cast<float>(codes[i]) * scale + offset;
}

std::vector<float> ScalarParams::dequantize(std::span<const std::uint8_t> codes) const {
  std::vector<float> out(codes.size());
  dequantize_into(codes, out);
  return out;
}

QueryPrep ScalarParams::prepare_query(std::span<const float> query) const {
  QueryPrep prep;
  prep.quantized.resize(query.size());
  prep.sum = encode_into(query, prep.quantized);
  prep.norm_sq = distance::norm_squared(query);
  return prep;
}

std::uint32_t ScalarParams::int_dot_product(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // Callers pass equal lengths; reading only the common prefix keeps a
  // mismatch from reading out of bounds.
  const std::size_t n = std::min(a.size(), b.size());
  return INT_DOT_SLOT.load(std::memory_order_relaxed)(a.data(), b.data(), n);
}

std::uint32_t ScalarParams::int_dot_product_scalar(std::span<const std::uint8_t> a,
                                                   std::span<const std::uint8_t> b) {
  // Bypasses the slot, so the scalar loop runs whatever the CPU supports.
  return int_dot_scalar(a.data(), b.data(), std::min(a.size(), b.size()));
}

std::uint32_t ScalarParams::int_dot_product_avx2(std::span<const std::uint8_t> a,
                                                 std::span<const std::uint8_t> b) {
  return detail::int_dot_product_avx2(a.data(), b.data(), std::min(a.size(), b.size()));
}

// Shares the resolver's test, so true means int_dot_product takes the AVX2 route.
bool ScalarParams::int_dot_product_avx2_supported() { return cpu_has_avx2(); }

}  // namespace kelvara::compression
