/*
 * Pins the random source of the encoder's matrices, from seed expansion through raw 64-bit output
 * to normal samples. Known answers fix the exact values, the table test recomputes its entries
 * from the layer formula, and a large sample checks the resulting distribution. Any changed value
 * here would also change the hyperplanes and so the buckets tokens fall in.
 */
#include "vector/muvera/rng.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>

namespace kelvara::vector::muvera {
namespace {

TEST(ChaCha12RngTest, SeedExpansionAndStreamMatchKnownAnswers) {
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(42);
  const std::array<std::uint32_t, 8> key = {0x7ba18fa4, 0x0a3d3258, 0xcca1b8ea, 0xb8140169,
                                            0x75c88c2b, 0x54f7b418, 0xa16e448d, 0xf220dfe4};
  EXPECT_EQ(rng.key(), key);
  // Each call advances the stream, so these three checks depend on their order.
  EXPECT_EQ(rng.next_u64(), 0x86cc7763222724a2ull);
  EXPECT_EQ(rng.next_u64(), 0x8af00a133fad517dull);
  EXPECT_EQ(rng.next_u64(), 0xa2ef6071de5134d1ull);
}

TEST(ZigguratTest, TablesMatchKnownAnswersAndFrozenOverrides) {
  EXPECT_EQ(ZIGGURAT_X[0], 3.91075795953709);
  EXPECT_EQ(ZIGGURAT_X[1], ZIGGURAT_R);
  // Comparing bit patterns pins the exact double, independent of how a decimal literal is rounded.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(ZIGGURAT_R), 0x400D3BB48209AD33ull);
  EXPECT_EQ(ZIGGURAT_X[2], 3.4492782985609645);
  EXPECT_EQ(ZIGGURAT_X[255], 0.2152418959132738);
  EXPECT_EQ(ZIGGURAT_X[256], 0.0);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(ZIGGURAT_F[0]), 0x3F3F4A946F0D1E21ull);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(ZIGGURAT_F[3]), 0x3F708A1F03B0D9D7ull);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(ZIGGURAT_F[94]), 0x3FCA6B7E0B1996DFull);
  EXPECT_EQ(ZIGGURAT_F[256], 1.0);
  // Every frozen entry follows the layer recurrence and the density to
  // within rounding, so no entry is mistyped.
  const double V = 0.00492867323399;
  // Density without its constant factor, so f(0) = 1 as in the last table entry.
  auto f = [](double x) { return std::exp(-x * x / 2.0); };
  // Solves V = X[i-1] * (f(X[i]) - f(X[i-1])) for X[i]. It starts from the stored neighbour, so
  // rounding does not build up, and stops before entry 256, where a relative tolerance would be
  // zero.
  for (std::size_t i = 2; i < 256; ++i) {
    const double x = std::sqrt(-2.0 * std::log(V / ZIGGURAT_X[i - 1] + f(ZIGGURAT_X[i - 1])));
    ASSERT_NEAR(ZIGGURAT_X[i], x, 1e-13 * x) << i;
  }
  for (std::size_t i = 0; i < 257; ++i) ASSERT_NEAR(ZIGGURAT_F[i], f(ZIGGURAT_X[i]), 1e-14) << i;
}

TEST(ZigguratTest, FirstNormalsOfSeed42) {
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(42);
  const float expected[] = {0.0694279149f, 0.132938117f, 0.262576371f, -0.225300878f};
  for (const float e : expected) EXPECT_EQ(standard_normal(rng), e);
}

// Mean and variance of many samples, and a tail that is actually reached:
// catches a wrong layer table or a broken tail branch.
TEST(ZigguratTest, SamplesAreStandardNormal) {
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(1);
  // Large enough that the standard error of the mean, about 0.0016, is far below the 0.01 allowed.
  constexpr int N = 400000;
  double sum = 0, sum_sq = 0;
  int beyond_r = 0, beyond_2 = 0;
  for (int i = 0; i < N; ++i) {
    const double x = standard_normal_f64(rng);
    sum += x;
    sum_sq += x * x;
    if (std::abs(x) > ZIGGURAT_R) ++beyond_r;
    if (std::abs(x) > 2.0) ++beyond_2;
  }
  const double mean = sum / N;
  EXPECT_NEAR(mean, 0.0, 0.01);
  EXPECT_NEAR(sum_sq / N - mean * mean, 1.0, 0.01);
  // P(|x| > 2) = 0.0455; P(|x| > R) = 0.000258.
  EXPECT_NEAR(static_cast<double>(beyond_2) / N, 0.0455, 0.002);
  // About 0.000258 x 400000 = 103 samples are expected, with a spread near 10.
  EXPECT_GT(beyond_r, 50);
  EXPECT_LT(beyond_r, 160);
}

}  // namespace
}  // namespace kelvara::vector::muvera
