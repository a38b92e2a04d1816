/*
 * Checks the SQ8 scheme, which stores each float as one byte code, first through ScalarParams
 * alone and then inside NodeStorage. The first group trains a scale and an offset on known data
 * and compares them, the codes and the integer dot products with values worked out by hand or by a
 * plain loop. The second group fills a storage node by node across the 256-vector point where
 * training happens, then compares approximate distances with float distances. Random inputs come
 * from fixed seeds.
 */
#include "compression/sq8.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "distance/distance.h"
#include "vector/hnsw/node_storage.h"

namespace kelvara::compression {
namespace {

using vector::hnsw::NodeId;
using vector::hnsw::NodeStorage;

// n rows of d floats as spans over `flat`.
std::vector<std::span<const float>> rows(const std::vector<float>& flat, std::size_t d) {
  // The spans borrow from `flat`, so it must outlive them. A trailing partial row is dropped, and
  // d must not be zero or the loop would never advance.
  std::vector<std::span<const float>> out;
  for (std::size_t i = 0; i + d <= flat.size(); i += d) out.emplace_back(flat.data() + i, d);
  return out;
}

// Flat values 0, 1, ..., n*d - 1 in a shuffled order.
std::vector<float> shuffled_ramp(std::size_t count, std::uint32_t seed) {
  // Shuffling means training cannot get the right percentiles by relying on input order.
  std::vector<float> v(count);
  std::iota(v.begin(), v.end(), 0.0f);
  std::mt19937 rng(seed);
  std::shuffle(v.begin(), v.end(), rng);
  return v;
}

// Over N = n * d values, lo is 0.01 * N and hi is 0.99 * N, both rounded down: N = 1024 gives 10
// and 1013, N = 10 gives 0 and 9.
TEST(ScalarParamsTest, PercentileIndices) {
  struct Case {
    std::size_t n, d;
    float lo, hi;
  };
  // With distinct values 0..N-1 the percentile values equal their indices.
  const Case cases[] = {{256, 1, 2.0f, 253.0f}, {256, 4, 10.0f, 1013.0f}, {10, 1, 0.0f, 9.0f}, {1, 1, 0.0f, 0.0f}};
  for (const Case& c : cases) {
    const std::vector<float> flat = shuffled_ramp(c.n * c.d, 7);
    auto p = ScalarParams::train(rows(flat, c.d));
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->dimensions, c.d);
    // A range that is too narrow is replaced by one of width 1 centred on it, so the single value
    // 0 gets offset -0.5.
    if (c.hi - c.lo < SQ8_MIN_RANGE) {
      EXPECT_EQ(p->offset, c.lo - 0.5f);
      EXPECT_EQ(std::bit_cast<std::uint32_t>(p->scale), 0x3B808081u);
    } else {
      EXPECT_EQ(p->offset, c.lo);
      EXPECT_EQ(p->scale, (c.hi - c.lo) / 255.0f);
    }
  }
}

TEST(ScalarParamsTest, SamplingOfLargeBuffers) {
  // Flat position p holds the value p, so the chosen values reveal the sample.
  struct Case {
    std::size_t d;
    float lo, hi;
  };
  // At most 100,000 values are sampled, so the percentile indices are 1000 and 99000. With step 2
  // those samples sit at positions 2000 and 198000, which are also their values.
  const Case cases[] = {
      {391, 1000.0f, 99000.0f},    // T = 100,096: step 1, the last 96 left out
      {1000, 2000.0f, 198000.0f},  // T = 256,000: step 2, even positions
  };
  for (const Case& c : cases) {
    std::vector<float> flat(256 * c.d);
    std::iota(flat.begin(), flat.end(), 0.0f);
    auto p = ScalarParams::train(rows(flat, c.d));
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->offset, c.lo) << c.d;
    EXPECT_EQ(p->scale, (c.hi - c.lo) / 255.0f) << c.d;
  }
}

// The scale bits are the float nearest 1/255, which lies slightly above it. (1 - 0.5) / scale
// therefore lands just under 127.5 and the code is 127, where an exact half would round away to
// 128.
TEST(ScalarParamsTest, DegenerateRangeAllOnes) {
  const std::vector<float> flat(256 * 4, 1.0f);
  auto p = ScalarParams::train(rows(flat, 4));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(std::bit_cast<std::uint32_t>(p->scale), 0x3B808081u);
  EXPECT_EQ(p->offset, 0.5f);
  const QuantizedVector q = p->quantize(std::vector<float>(4, 1.0f));
  EXPECT_EQ(q.data, (std::vector<std::uint8_t>(4, 127)));
  EXPECT_EQ(q.sum, 4 * 127);
}

TEST(ScalarParamsTest, TrainingErrors) {
  EXPECT_EQ(ScalarParams::train({}).error(), "Need at least one vector to train");
  const std::vector<float> a(3, 1.0f), b(4, 1.0f);
  const std::vector<std::span<const float>> mixed = {a, b};
  EXPECT_EQ(ScalarParams::train(mixed).error(), "All vectors must have same dimensions");
  // One more than the 65,535 limit, so this is the smallest width that must be refused.
  const std::vector<float> wide(65536, 0.0f);
  const std::vector<std::span<const float>> one = {wide};
  EXPECT_EQ(ScalarParams::train(one).error(), "SQ8 quantization supports at most 65,535 dimensions");
}

// Scale 1 and offset 0 make each code the clamped, rounded input itself. The inputs cover both
// clamps, two exact halves, NaN, which must become 0, and a value just below a half, which must
// not round up to 255.
TEST(ScalarParamsTest, EncodingClampsAndRoundsHalfAway) {
  const ScalarParams p{1.0f, 0.0f, 6};
  const std::vector<float> v = {-5.0f, 300.0f, 2.5f, 0.5f, std::numeric_limits<float>::quiet_NaN(), 254.49998f};
  const QuantizedVector q = p.quantize(v);
  EXPECT_EQ(q.data, (std::vector<std::uint8_t>{0, 255, 3, 1, 0, 254}));
  EXPECT_EQ(q.sum, 0 + 255 + 3 + 1 + 0 + 254);
  // norm_sq is the sequential squared norm of the dequantized codes.
  float norm = -0.0f;
  // The codes decode to themselves here, so the sum is 65025 + 9 + 1 + 64516 = 129551, which a
  // float holds exactly.
  for (const float x : p.dequantize(q.data)) norm = norm + x * x;
  EXPECT_EQ(q.norm_sq, norm);
}

TEST(ScalarParamsTest, RoundTripErrorIsBounded) {
  std::mt19937 rng(3);
  std::normal_distribution<float> gauss(0.0f, 1.0f);
  std::vector<float> flat(256 * 32);
  for (float& x : flat) x = gauss(rng);
  auto trained = ScalarParams::train(rows(flat, 32));
  ASSERT_TRUE(trained.ok());
  const ScalarParams p = trained.value();
  // The highest value a code can stand for, since 255 is the largest code.
  const float top = p.offset + 255.0f * p.scale;
  for (const auto& row : rows(flat, 32)) {
    const std::vector<float> back = p.dequantize(p.quantize(row).data);
    for (std::size_t i = 0; i < row.size(); ++i) {
      const float x = row[i];
      // Training cuts off both tails at the percentiles, so some rows hold values outside the
      // range. These clamp to the nearer end and lose that whole distance, while values inside
      // lose at most half a step. The small factor and constant in the check absorb float
      // rounding.
      const float outside = x < p.offset ? p.offset - x : (x > top ? x - top : 0.0f);
      EXPECT_LE(std::fabs(x - back[i]), outside + 0.5f * p.scale * 1.0001f + 1e-6f) << x;
    }
  }
}

TEST(ScalarParamsTest, IntDotRoutesAgree) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> byte(0, 255);
  // The lengths sit on and around multiples of 16 and 32, where a vectorised loop hands over to
  // its remainder, and include the empty input.
  for (const std::size_t n : {0, 1, 15, 16, 17, 31, 32, 33, 48, 63, 64, 100, 1000, 4097}) {
    std::vector<std::uint8_t> a(n), b(n);
    for (auto& x : a) x = static_cast<std::uint8_t>(byte(rng));
    for (auto& x : b) x = static_cast<std::uint8_t>(byte(rng));
    std::uint64_t exact = 0;
    for (std::size_t i = 0; i < n; ++i) exact += std::uint64_t{a[i]} * b[i];
    EXPECT_EQ(ScalarParams::int_dot_product_scalar(a, b), exact) << n;
    EXPECT_EQ(ScalarParams::int_dot_product(a, b), exact) << n;
    // The AVX2 route is called directly only where the support query allows it, as its
    // instructions would fault on other processors.
    if (ScalarParams::int_dot_product_avx2_supported()) {
      EXPECT_EQ(ScalarParams::int_dot_product_avx2(a, b), exact) << n;
    }
  }
  // The largest sum the dimension limit allows still fits 32 bits.
  const std::vector<std::uint8_t> full(SQ8_MAX_DIMENSIONS, 255);
  // 65,535 * 255 * 255 = 4,261,413,375, which is below 2^32 but above 2^31, so a route that summed
  // into signed 32 bits would fail here.
  EXPECT_EQ(ScalarParams::int_dot_product_scalar(full, full), 4261413375u);
  EXPECT_EQ(ScalarParams::int_dot_product(full, full), 4261413375u);
  if (ScalarParams::int_dot_product_avx2_supported()) {
    EXPECT_EQ(ScalarParams::int_dot_product_avx2(full, full), 4261413375u);
  }
}

class Sq8StorageTest : public ::testing::Test {
 protected:
  static constexpr std::size_t D = 16;

  void SetUp() override {
    // The factory can fail, so the storage sits in an optional that is filled only after the
    // check.
    auto s = NodeStorage::create_sq8(D, 4, 8);
    ASSERT_TRUE(s.ok());
    storage_.emplace(std::move(s).value());
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> unit(-2.0f, 2.0f);
    // Only 300 rows exist and row() does no bounds check, so a test must not store more than 300
    // nodes.
    data_.resize(300 * D);
    for (float& x : data_) x = unit(rng);
  }

  std::span<const float> row(std::size_t i) const { return {data_.data() + i * D, D}; }

  // The row is picked by the id the storage hands out, not by i, so repeated calls carry on where
  // the last one stopped. A failed assertion leaves this helper only, not the calling test.
  void store(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      const NodeId n = storage_->allocate_node();
      ASSERT_TRUE(storage_->set_vector(n, row(n)).ok());
    }
  }

  std::optional<NodeStorage> storage_;
  std::vector<float> data_;
};

TEST_F(Sq8StorageTest, TrainsOnThe256thVector) {
  store(200);
  EXPECT_FALSE(storage_->get_dequantized(300 - 100).has_value());  // node 200: no row yet
  // Before training the raw floats are still held, so the result equals the input exactly.
  const auto r10 = storage_->get_dequantized(10);
  ASSERT_TRUE(r10.has_value());
  EXPECT_TRUE(std::equal(r10->begin(), r10->end(), row(10).begin()));
  store(55);
  EXPECT_FALSE(storage_->sq8_trained());
  EXPECT_EQ(storage_->training_buffer().size(), 255 * D);
  EXPECT_TRUE(storage_->norms().empty());
  // Until training, the code rows read as zeros, and both query preparation and distances give no
  // value, even for a stored node such as 0.
  for (NodeId n = 0; n < 255; ++n)
    for (const std::uint8_t c : storage_->quantized_vector(n)) ASSERT_EQ(c, 0);
  EXPECT_FALSE(storage_->prepare_query(row(0)).has_value());
  const QueryPrep dummy{std::vector<std::uint8_t>(D, 0), 0.0f, 0};
  EXPECT_FALSE(storage_->distance_sq8(dummy, 0).has_value());

  store(1);
  ASSERT_TRUE(storage_->sq8_trained());
  EXPECT_TRUE(storage_->training_buffer().empty());
  EXPECT_EQ(storage_->norms().size(), 256u);
  EXPECT_EQ(storage_->sq8_sums().size(), 256u);
  const ScalarParams& p = *storage_->sq8_params();
  // Training must go back and encode all 256 buffered vectors, with the same codes, norms and sums
  // as a direct quantize of each row.
  for (NodeId n = 0; n < 256; ++n) {
    const QuantizedVector q = p.quantize(row(n));
    const auto codes = storage_->quantized_vector(n);
    ASSERT_TRUE(std::equal(codes.begin(), codes.end(), q.data.begin())) << n;
    EXPECT_EQ(storage_->norms()[n], q.norm_sq);
    EXPECT_EQ(storage_->sq8_sums()[n], q.sum);
  }
  // Later vectors are encoded on arrival.
  store(10);
  EXPECT_EQ(storage_->norms().size(), 266u);
  // Node 260 came after training, so it is compared with the lossy round trip of its row, not with
  // the row itself.
  const auto deq = storage_->get_dequantized(260);
  ASSERT_TRUE(deq.has_value());
  EXPECT_EQ(*deq, p.dequantize(p.quantize(row(260)).data));
}

TEST_F(Sq8StorageTest, ApproximateDistanceTracksFloatDistance) {
  store(300);
  const ScalarParams& p = *storage_->sq8_params();
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> unit(-2.0f, 2.0f);
  for (int t = 0; t < 20; ++t) {
    std::vector<float> query(D);
    for (float& x : query) x = unit(rng);
    const auto prep = storage_->prepare_query(query);
    ASSERT_TRUE(prep.has_value());
    // Nodes 0 and 17 were buffered before training, 255 set it off and 299 was encoded on arrival,
    // so each way of getting codes is covered.
    std::vector<NodeId> ids = {0, 17, 255, 299};
    std::vector<float> batch(3, -1.0f);
    storage_->distance_sq8_batch(*prep, ids, batch);  // only the first 3
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const auto approx = storage_->distance_sq8(*prep, ids[i]);
      ASSERT_TRUE(approx.has_value());
      if (i < batch.size()) {
        EXPECT_EQ(batch[i], *approx);
      }
      const float exact = distance::l2_distance_squared(query, row(ids[i]));
      // Each coordinate of query and node moves by at most scale/2.
      const float bound = std::sqrt(static_cast<float>(D)) * p.scale * 1.01f;
      // Taking roots turns squared distances into lengths, where shifts of the two vectors simply
      // add: the bound allows sqrt(16) * scale / 2 for each, or 4 * scale in all, plus 1%. The
      // approximation can dip below zero, and max keeps sqrt from returning NaN.
      EXPECT_NEAR(std::sqrt(std::max(*approx, 0.0f)), std::sqrt(exact), bound + 1e-3f);
    }
  }
  // A query equal to a node's dequantized vector is close to 0.
  const std::vector<float> same = *storage_->get_dequantized(42);
  const auto prep = storage_->prepare_query(same);
  EXPECT_NEAR(*storage_->distance_sq8(*prep, 42), 0.0f, 1e-3f);
  // Ids run from 0 to 299, so 300 is the first without a node.
  EXPECT_FALSE(storage_->distance_sq8(*prep, 300).has_value());
}

}  // namespace
}  // namespace kelvara::compression
