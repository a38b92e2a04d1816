#include "distance/distance.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "distance/kernels.h"

namespace kelvara::distance {
namespace {

bool same_bits(float x, float y) {
  if (std::isnan(x) && std::isnan(y)) return true;
  return std::bit_cast<std::uint32_t>(x) == std::bit_cast<std::uint32_t>(y);
}

// Values that stress rounding: signed zeros, subnormals, mixed magnitudes.
std::vector<float> awkward_values(std::size_t n, std::mt19937& rng, bool with_non_finite) {
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::uniform_int_distribution<int> pick(0, 15);
  std::vector<float> v(n);
  for (float& x : v) {
    switch (pick(rng)) {
      case 0: x = -0.0f; break;
      case 1: x = std::numeric_limits<float>::denorm_min() * static_cast<float>(1 + pick(rng)); break;
      case 2: x = unit(rng) * 1e30f; break;
      case 3: x = unit(rng) * 1e-30f; break;
      case 4: x = with_non_finite ? std::numeric_limits<float>::quiet_NaN() : 0.0f; break;
      case 5: x = with_non_finite ? -std::numeric_limits<float>::infinity() : 1.0f; break;
      default: x = unit(rng) * 3.0f; break;
    }
  }
  return v;
}

TEST(KernelBuilds, EveryBuildMatchesDefaultBitForBit) {
  const std::vector<std::size_t> lengths = {0,  1,  2,  3,  4,  5,  6,  7,  8,   9,   10,  11,  12,
                                            13, 14, 15, 16, 17, 18, 19, 20, 31,  32,  33,  63,  64,
                                            65, 85, 127, 128, 1023};
  const KernelBuild& reference = kernel_builds().back();
  ASSERT_EQ(reference.name, "default");
  std::mt19937 rng(7);
  for (const KernelBuild& build : kernel_builds()) {
    if (!build.supported()) continue;
    SCOPED_TRACE(std::string(build.name));
    for (std::size_t n : lengths) {
      for (bool non_finite : {false, true}) {
        for (int round = 0; round < 20; ++round) {
          const auto a = awkward_values(n, rng, non_finite && round % 4 == 0);
          const auto b = awkward_values(n, rng, false);
          ASSERT_TRUE(same_bits(build.dot_product(a.data(), b.data(), n),
                                reference.dot_product(a.data(), b.data(), n)))
              << "dot n=" << n;
          ASSERT_TRUE(same_bits(build.l2_distance_squared(a.data(), b.data(), n),
                                reference.l2_distance_squared(a.data(), b.data(), n)))
              << "l2 n=" << n;
        }
      }
    }
  }
}

// Every build's batched forms against the default build's single kernels,
// over group sizes around the batch widths (4, 8, 16) and the runs of four
// and two vectors summed together, and lengths that take each lane body and
// tail (119: one pass of four chunks, three more into the first accumulator
// and a tail; 384: the sentence embeddings' length). Each vector holds its
// own values, so a lane sum landing in another vector's column is caught.
TEST(KernelBuilds, BatchedFormsMatchDefaultSingleKernelBitForBit) {
  const std::vector<std::size_t> lengths = {0, 1, 3, 4, 7, 8, 15, 16, 17, 31, 32, 33, 85, 119, 128, 129, 300, 384};
  const std::vector<std::size_t> counts = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 31, 33};
  const KernelBuild& reference = kernel_builds().back();
  std::mt19937 rng(11);
  for (const KernelBuild& build : kernel_builds()) {
    if (!build.supported()) continue;
    SCOPED_TRACE(std::string(build.name));
    for (std::size_t n : lengths) {
      for (std::size_t count : counts) {
        for (int round = 0; round < 4; ++round) {
          const auto query = awkward_values(n, rng, round == 3);
          std::vector<std::vector<float>> rows;
          std::vector<const float*> ptrs;
          for (std::size_t i = 0; i < count; ++i) rows.push_back(awkward_values(n, rng, round >= 2 && i % 3 == 1));
          for (const auto& row : rows) ptrs.push_back(row.data());
          std::vector<float> dot(count + 1, 42.0f), l2(count + 1, 42.0f), norm(count + 1, 42.0f);
          build.dot_product_batch(query.data(), ptrs.data(), count, n, dot.data());
          build.l2_distance_squared_batch(query.data(), ptrs.data(), count, n, l2.data());
          build.norm_squared_batch(ptrs.data(), count, n, norm.data());
          for (std::size_t i = 0; i < count; ++i) {
            ASSERT_TRUE(same_bits(dot[i], reference.dot_product(query.data(), ptrs[i], n)))
                << "dot n=" << n << " count=" << count << " i=" << i;
            ASSERT_TRUE(same_bits(l2[i], reference.l2_distance_squared(query.data(), ptrs[i], n)))
                << "l2 n=" << n << " count=" << count << " i=" << i;
            ASSERT_TRUE(same_bits(norm[i], reference.dot_product(ptrs[i], ptrs[i], n)))
                << "norm n=" << n << " count=" << count << " i=" << i;
          }
          // Nothing is written past the last vector.
          EXPECT_EQ(dot[count], 42.0f);
          EXPECT_EQ(l2[count], 42.0f);
          EXPECT_EQ(norm[count], 42.0f);
        }
      }
    }
  }
}

// The metric markers' batched forms against their single forms, including
// zero vectors (cosine NaN), a zero query norm and more vectors than the
// cosine form's norm group.
TEST(Kernels, MarkerBatchFormsMatchSingleForms) {
  std::mt19937 rng(5);
  std::normal_distribution<float> g;
  for (std::size_t n : {3u, 16u, 100u, 128u}) {
    std::vector<float> query(n);
    for (auto& x : query) x = g(rng);
    std::vector<std::vector<float>> rows(70, std::vector<float>(n));
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (i % 9 != 4)
        for (auto& x : rows[i]) x = g(rng);
    std::vector<const float*> ptrs;
    for (const auto& row : rows) ptrs.push_back(row.data());
    const float qn = std::sqrt(dot_product(query, query));
    std::vector<float> out(rows.size());
    auto check = [&](auto marker, float norm, const char* name) {
      using M = decltype(marker);
      M::distance_precomputed_batch(query, ptrs, norm, out.data());
      for (std::size_t i = 0; i < rows.size(); ++i)
        ASSERT_TRUE(same_bits(out[i], M::distance_precomputed(query, rows[i], norm)))
            << name << " n=" << n << " i=" << i;
    };
    check(L2{}, qn, "l2");
    check(NegDot{}, qn, "negdot");
    check(Cosine{}, qn, "cosine");
    check(Cosine{}, 0.0f, "cosine, zero query norm");
  }
}

TEST(KernelBuilds, ResolverAnswersOnFirstCallAndSlotsStaySet) {
  // Slots may already be resolved by earlier tests; either way the value is
  // the selected build's and the slot holds it afterwards.
  const std::vector<float> a = {1, 2, 3, 4, 5}, b = {5, 4, 3, 2, 1};
  const KernelBuild& build = selected_build();
  EXPECT_EQ(dot_product(a, b), build.dot_product(a.data(), b.data(), a.size()));
  EXPECT_EQ(l2_distance_squared(a, b), build.l2_distance_squared(a.data(), b.data(), a.size()));
  EXPECT_EQ(norm_squared(a), 55.0f);
  EXPECT_EQ(detail::DOT_PRODUCT_SLOT.load(), build.dot_product);
  EXPECT_EQ(detail::L2_SQUARED_SLOT.load(), build.l2_distance_squared);
  dot_product(a, b);
  EXPECT_EQ(detail::DOT_PRODUCT_SLOT.load(), build.dot_product);

  const float* rows[2] = {b.data(), a.data()};
  float out[2];
  dot_product_batch(a, rows, out);
  EXPECT_EQ(out[0], build.dot_product(a.data(), b.data(), a.size()));
  l2_distance_squared_batch(a, rows, out);
  EXPECT_EQ(out[0], build.l2_distance_squared(a.data(), b.data(), a.size()));
  norm_squared_batch(rows, a.size(), out);
  EXPECT_EQ(out[1], 55.0f);
  EXPECT_EQ(detail::DOT_PRODUCT_BATCH_SLOT.load(), build.dot_product_batch);
  EXPECT_EQ(detail::L2_SQUARED_BATCH_SLOT.load(), build.l2_distance_squared_batch);
  EXPECT_EQ(detail::NORM_SQUARED_BATCH_SLOT.load(), build.norm_squared_batch);
}

TEST(Kernels, EmptySlicesGiveNegativeZero) {
  const std::vector<float> empty;
  EXPECT_TRUE(same_bits(dot_product(empty, empty), -0.0f));
  EXPECT_TRUE(same_bits(l2_distance_squared(empty, empty), -0.0f));
}

TEST(Kernels, ShortSlicesRoundProductsLongerOnesFuse) {
  // x*x with x = 1 + 2^-12 is 1 + 2^-11 + 2^-24 exactly; rounding the product
  // first loses the 2^-24, a fused multiply-add onto -1 keeps it.
  const float x = 1.0f + 0x1p-12f;
  // Length 3 takes the scalar loop: (-0 + round(x*x)) + (-1).
  const std::vector<float> a3 = {x, -1.0f, 0.0f}, b3 = {x, 1.0f, 0.0f};
  EXPECT_EQ(dot_product(a3, b3), 0x1p-11f);
  // Length 5 takes the 4-lane body: the chunk reduces to -1, then element 4 is
  // the tail, fma(x, x, -1).
  const std::vector<float> a5 = {-1.0f, 0.0f, 0.0f, 0.0f, x}, b5 = {1.0f, 0.0f, 0.0f, 0.0f, x};
  EXPECT_EQ(dot_product(a5, b5), 0x1p-11f + 0x1p-24f);
}

TEST(Kernels, QuotedValues) {
  const std::vector<float> origin = {0, 0}, p = {3, 4}, q = {1, 2};
  EXPECT_EQ(l2_distance_squared(origin, p), 25.0f);
  EXPECT_EQ(l2_distance(origin, p), 5.0f);
  EXPECT_EQ(NegDot::distance(q, p), -11.0f);
  EXPECT_TRUE(std::isnan(cosine_distance(origin, p)));
  EXPECT_TRUE(std::isnan(cosine_distance_precomputed(p, q, 0.0f)));
  const std::vector<float> e1 = {1, 0}, e2 = {0, 1};
  EXPECT_TRUE(same_bits(NegDot::distance(e1, e2), -0.0f));
  const std::vector<float> v = {0.3f, -1.7f, 2.2f};
  const float n = dot_product(v, v);
  EXPECT_TRUE(same_bits(cosine_distance(v, v), 1.0f - n / (std::sqrt(n) * std::sqrt(n))));
}

TEST(Kernels, LongSlicesAgreeWithDoubleSum) {
  std::mt19937 rng(3);
  std::normal_distribution<float> g;
  for (std::size_t n : {16u, 85u, 128u, 1536u}) {
    std::vector<float> a(n), b(n);
    for (auto& x : a) x = g(rng);
    for (auto& x : b) x = g(rng);
    double dot = 0, l2 = 0;
    for (std::size_t i = 0; i < n; ++i) {
      dot += double(a[i]) * b[i];
      l2 += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    }
    EXPECT_NEAR(dot_product(a, b), dot, 1e-4 * n);
    EXPECT_NEAR(l2_distance_squared(a, b), l2, 1e-4 * n);
  }
}

}  // namespace
}  // namespace kelvara::distance
