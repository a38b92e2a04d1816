// SQ8 scalar quantization: one byte per dimension with a single scale and
// offset shared by every dimension and every vector of one node storage.
// Code c stands for c * scale + offset. Training takes percentiles 1% and 99%
// of (a sample of) the first vectors; the approximate squared L2 distance
// between a prepared query and a stored code vector needs one integer dot
// product over the codes plus a few float operations.
//
// Thread safety: ScalarParams is plain data; every function here is pure
// apart from the one-time choice of the integer dot product route.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "types/result.h"

namespace kelvara::compression {

// Training starts when this many vectors have been buffered.
inline constexpr std::size_t SQ8_TRAINING_VECTORS = 256;
// At most this many values are sampled for the percentiles.
inline constexpr std::size_t SQ8_MAX_SAMPLES = 100000;
inline constexpr float SQ8_LOW_PERCENTILE = 0.01f;
inline constexpr float SQ8_HIGH_PERCENTILE = 0.99f;
// A percentile range below this is degenerate (all values nearly equal).
inline constexpr float SQ8_MIN_RANGE = 1e-7f;
// 255 * 255 * 65535 still fits the unsigned 32-bit integer dot product.
inline constexpr std::size_t SQ8_MAX_DIMENSIONS = 65535;

inline constexpr std::string_view SQ8_TOO_MANY_DIMENSIONS =
    "SQ8 quantization supports at most 65,535 dimensions";

// One encoded vector.
struct QuantizedVector {
  std::vector<std::uint8_t> data;  // D codes
  std::int32_t sum = 0;            // sum of the codes
  float norm_sq = 0.0f;            // squared norm of the dequantized vector
};

// A query prepared once per search.
struct QueryPrep {
  std::vector<std::uint8_t> quantized;  // D codes of the query
  float norm_sq = 0.0f;                 // squared norm of the query at full precision
  std::int32_t sum = 0;                 // sum of the query's codes
};

struct ScalarParams {
  float scale = 0.0f;          // width of one code step
  float offset = 0.0f;         // value of code 0
  std::size_t dimensions = 0;  // vector length the parameters were trained for

  // Percentile training over equal-length vectors; errors are static texts.
  static Result<ScalarParams, std::string_view> train(std::span<const std::span<const float>> vectors);

  // Encodes one value: (x - offset) * (1/scale), clamped to [0, 255],
  // rounded half away from zero; NaN gives 0. `inv_scale` is 1/scale.
  static std::uint8_t encode_value(float x, float offset, float inv_scale) {
    float v = (x - offset) * inv_scale;
    if (v < 0.0f) v = 0.0f;
    if (v > 255.0f) v = 255.0f;
    if (v != v) return 0;
    return static_cast<std::uint8_t>(round_half_away(v));
  }

  // Writes the codes of `vector` into `out` (same length) and returns their sum.
  std::int32_t encode_into(std::span<const float> vector, std::span<std::uint8_t> out) const;
  QuantizedVector quantize(std::span<const float> vector) const;
  // c * scale + offset per code, product then sum rounded (no fused multiply-add).
  std::vector<float> dequantize(std::span<const std::uint8_t> codes) const;
  void dequantize_into(std::span<const std::uint8_t> codes, std::span<float> out) const;
  QueryPrep prepare_query(std::span<const float> query) const;

  // Sum of a[i] * b[i] over a's length (callers pass equal lengths). The
  // route is chosen once per process; both routes give the same exact sum.
  static std::uint32_t int_dot_product(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
  static std::uint32_t int_dot_product_scalar(std::span<const std::uint8_t> a,
                                              std::span<const std::uint8_t> b);
  // Runs only on a CPU with AVX2; see int_dot_product_avx2_supported().
  static std::uint32_t int_dot_product_avx2(std::span<const std::uint8_t> a,
                                            std::span<const std::uint8_t> b);
  static bool int_dot_product_avx2_supported();

 private:
  static float round_half_away(float v) {
    // v is in [0, 255]: floor(v + 0.5) would round 0.49999997 up, so test
    // the fraction instead.
    const float whole = static_cast<float>(static_cast<int>(v));
    return (v - whole >= 0.5f) ? whole + 1.0f : whole;
  }
};

namespace detail {
std::uint32_t int_dot_product_avx2(const std::uint8_t* a, const std::uint8_t* b, std::size_t n);
}  // namespace detail

}  // namespace kelvara::compression
