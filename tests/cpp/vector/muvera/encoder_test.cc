/*
 * Checks the encoder that turns a set of token vectors into one flat vector of fixed length.
 * Encoders are built through config and make, fed small token sets, and their floats compared
 * exactly with values worked out by hand or through the shared dot-product kernel. buckets_of
 * reads back from an encoding where a token landed, which tells the sum and mean test which blocks
 * to look at. Queries add up the tokens of a bucket, documents average them. Random inputs come
 * from seeded generators, so each run sees the same data.
 */
#include "vector/muvera/encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "distance/distance.h"
#include "vector/muvera/rng.h"

namespace kelvara::vector::muvera {
namespace {

// Passing nullopt for d_proj leaves tokens unprojected, so a bucket's block is as wide as the
// token itself.
MultiVectorConfig config(std::uint8_t repetitions, std::uint8_t bits, std::optional<std::uint8_t> d_proj,
                         std::uint64_t seed = 42) {
  MultiVectorConfig c;
  c.repetitions = repetitions;
  c.partition_bits = bits;
  c.d_proj = d_proj;
  c.seed = seed;
  return c;
}

// EXPECT is used because the fatal ASSERT macros only compile in functions returning void.
MuveraEncoder make(std::size_t token_dim, const MultiVectorConfig& c) {
  auto enc = MuveraEncoder::create(token_dim, c);
  EXPECT_TRUE(enc.ok()) << enc.error().message();
  return std::move(enc).value();
}

// The bucket each repetition puts a single token in (the only non-zero block).
std::vector<std::size_t> buckets_of(const MuveraEncoder& enc, std::vector<float> token) {
  const std::vector<TokenView> tokens = {token};
  const std::vector<float> fde = enc.encode_document(tokens);
  const std::size_t P = enc.proj_dimension();
  const std::size_t B = static_cast<std::size_t>(enc.config().partitions());
  std::vector<std::size_t> out;
  for (std::size_t r = 0; r < enc.config().repetitions; ++r) {
    // B is one past the last bucket and marks "none found": a token whose block is all zeros gives
    // B, not a misleading 0.
    std::size_t found = B;
    // Blocks are laid out by repetition, then bucket, then component. With B = 8 and P = 4,
    // component 3 of bucket 2 in repetition 1 is at (1 * 8 + 2) * 4 + 3 = 43.
    for (std::size_t b = 0; b < B; ++b)
      for (std::size_t i = 0; i < P; ++i)
        if (fde[(r * B + b) * P + i] != 0.0f) found = b;
    out.push_back(found);
  }
  return out;
}

TEST(MultiVectorConfigTest, EncodedDimension) {
  EXPECT_EQ(MultiVectorConfig{}.encoded_dimension(128), 2048u);
  // 8 repetitions x 2^4 buckets x 128 unprojected dimensions = 16384.
  EXPECT_EQ(config(8, 4, std::nullopt).encoded_dimension(128), 16384u);
  // The encoder has to report the same length that its config predicts before any encoder exists.
  EXPECT_EQ(make(128, MultiVectorConfig{}).fde_dimension(), 2048u);
  EXPECT_EQ(make(128, config(8, 4, std::nullopt)).fde_dimension(), 16384u);
}

TEST(MuveraEncoderTest, RefusesSettingsThatDoNotFit) {
  struct Case {
    std::size_t token_dim;
    MultiVectorConfig config;
    const char* message;
  };
  // Shared ending of the encoded-dimension messages; the first two cases fail an earlier check and
  // carry their whole text.
  const std::string range = " must be between 1 and 1048576";
  const Case cases[] = {
      {8, config(8, 4, 16), "d_proj (16) cannot exceed token_dim (8)"},
      {0, config(8, 4, std::nullopt), "Multi-vector token dimension must be at least 1"},
      // partition_bits 64 would shift out of range, 20..63 allocate gigabytes,
      // repetitions or d_proj 0 give an empty encoding.
      {128, config(8, 64, 16), "Multi-vector encoded dimension (repetitions 8 x 2^64 partitions x 16 dimensions)"},
      {128, config(8, 20, 16), "Multi-vector encoded dimension (repetitions 8 x 2^20 partitions x 16 dimensions)"},
      {128, config(0, 4, 16), "Multi-vector encoded dimension (repetitions 0 x 2^4 partitions x 16 dimensions)"},
      {128, config(8, 4, 0), "Multi-vector encoded dimension (repetitions 8 x 2^4 partitions x 0 dimensions)"},
      {1048577, config(1, 0, std::nullopt),
       "Multi-vector encoded dimension (repetitions 1 x 2^0 partitions x 1048577 dimensions)"},
  };
  for (const Case& c : cases) {
    auto enc = MuveraEncoder::create(c.token_dim, c.config);
    // Has to be fatal, since the next statements read the error.
    ASSERT_FALSE(enc.ok()) << c.message;
    const std::string expected = std::string(c.message) + (std::string(c.message).starts_with("Multi-vector encoded") ? range : "");
    EXPECT_EQ(enc.error().message(), expected);
  }
  // The limits themselves are accepted, d_proj equal to token_dim too.
  EXPECT_EQ(make(16, config(1, 16, 16)).fde_dimension(), 1048576u);
  // Smallest encoding: 1 repetition x 2^0 buckets x 1 dimension. The limit above it is 1 x 2^16 x
  // 16 = 2^20.
  EXPECT_EQ(make(1, config(1, 0, std::nullopt)).fde_dimension(), 1u);
  // Equal dimensions still go through the projection matrix; it is not skipped as if it were the
  // identity.
  EXPECT_TRUE(make(16, config(2, 2, 16)).has_projection());
}

// Matrices come from the seeded generator in row-major order: repetition r
// from seed + r, the projection from seed + 1000000 scaled by 1/sqrt(d_proj).
TEST(MuveraEncoderTest, MatricesAreTheSeededNormalStreams) {
  // Hyperplanes live in the projected space, so 2 bits x 2 dimensions make these 4 floats the
  // whole matrix of repetition 0. The projection has 2 rows of 4 floats, hence 8 below.
  const MuveraEncoder enc = make(4, config(2, 2, 2, 42));
  const float first[] = {0.0694279149f, 0.132938117f, 0.262576371f, -0.225300878f};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(enc.hyperplanes(0)[i], first[i]);
  ChaCha12Rng r1 = ChaCha12Rng::seed_from_u64(43);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(enc.hyperplanes(1)[i], standard_normal(r1));
  ChaCha12Rng rp = ChaCha12Rng::seed_from_u64(1000042);
  // The comparison is exact, so the scale must be a float reciprocal that is multiplied in;
  // dividing by the root could round differently in the last bit.
  const float scale = 1.0f / std::sqrt(2.0f);
  ASSERT_EQ(enc.projection().size(), 8u);
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(enc.projection()[i], standard_normal(rp) * scale);
  // The seed addition wraps.
  const MuveraEncoder wrapped = make(4, config(2, 2, std::nullopt, std::numeric_limits<std::uint64_t>::max()));
  // 2^64 - 1 plus repetition 1 gives seed 0.
  ChaCha12Rng r_wrap = ChaCha12Rng::seed_from_u64(0);
  EXPECT_EQ(wrapped.hyperplanes(1)[0], standard_normal(r_wrap));
}

TEST(MuveraEncoderTest, GrayCodeOfSketchSigns) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The code is bits ^ (bits >> 1): 0b101 ^ 0b010 = 0b111. Neighbouring numbers then differ in one
  // bit.
  EXPECT_EQ(simhash_gray_code(std::vector<float>{1.0f, -1.0f, 2.0f}), 7u);  // 0b101 -> 0b111
  // A bit is set only for a value strictly above zero, so both zeros and NaN count as 0.
  EXPECT_EQ(simhash_gray_code(std::vector<float>{0.0f, -0.0f, nan}), 0u);
  EXPECT_EQ(simhash_gray_code(std::vector<float>{1.0f, 1.0f, 1.0f, 1.0f}), 8u);  // 0b1111 -> 0b1000
  // No sketch values is what partition_bits 0 produces, and it must select bucket 0.
  EXPECT_EQ(simhash_gray_code(std::vector<float>{}), 0u);
}

TEST(MuveraEncoderTest, UnitTokensFallInKnownBuckets) {
  // Without a projection, a unit token's sketch is simply one component of each hyperplane. Bucket
  // 12 is the Gray code of 0b1000 and 7 that of 0b0101, so these numbers pin generator, matrix
  // layout and bit order together.
  const MuveraEncoder enc = make(4, config(2, 4, std::nullopt, 42));
  EXPECT_EQ(buckets_of(enc, {1, 0, 0, 0}), (std::vector<std::size_t>{12, 12}));
  EXPECT_EQ(buckets_of(enc, {0, 1, 0, 0}), (std::vector<std::size_t>{12, 7}));
}

TEST(MuveraEncoderTest, SumsForQueriesMeansForDocuments) {
  const MuveraEncoder enc = make(4, config(3, 3, std::nullopt, 9));
  const std::vector<float> a = {0.5f, -1.0f, 2.0f, 0.25f};
  const std::vector<float> b = {0.25f, 3.0f, -1.0f, 1.0f};
  // Must agree with the config above: 3 bits give 8 buckets, and no projection keeps all 4
  // dimensions.
  const std::size_t P = 4, B = 8;

  // Empty sets give zeros in both modes.
  EXPECT_EQ(enc.encode_query({}), std::vector<float>(enc.fde_dimension(), 0.0f));
  EXPECT_EQ(enc.encode_document({}), std::vector<float>(enc.fde_dimension(), 0.0f));

  // One token: itself in its bucket in either mode; two copies: doubled by
  // Sum, unchanged by Average.
  const std::vector<TokenView> one = {a};
  const std::vector<TokenView> twice = {a, a};
  EXPECT_EQ(enc.encode_query(one), enc.encode_document(one));
  EXPECT_EQ(enc.encode_document(twice), enc.encode_document(one));
  // Doubling a float is exact, so the comparison needs no tolerance.
  std::vector<float> doubled = enc.encode_query(one);
  for (float& v : doubled) v *= 2.0f;
  EXPECT_EQ(enc.encode_query(twice), doubled);

  // Two tokens: per repetition each lands in its bucket; a shared bucket
  // holds their sum (Sum) or mean (Average), computed in floats.
  const std::vector<TokenView> both = {a, b};
  const std::vector<float> q = enc.encode_query(both);
  const std::vector<float> d = enc.encode_document(both);
  // Encoding each token alone finds its bucket, because the choice depends on that token only and
  // not on the rest of the set.
  const auto ba = buckets_of(enc, a);
  const auto bb = buckets_of(enc, b);
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t i = 0; i < P; ++i) {
      const std::size_t ia = (r * B + ba[r]) * P + i;
      const std::size_t ib = (r * B + bb[r]) * P + i;
      // In a shared bucket ia equals ib, so one check covers both. For i = 0 the sum is 0.5 + 0.25
      // = 0.75 and the mean 0.375.
      if (ba[r] == bb[r]) {
        EXPECT_EQ(q[ia], a[i] + b[i]);
        EXPECT_EQ(d[ia], (a[i] + b[i]) * 0.5f);
      } else {
        EXPECT_EQ(q[ia], a[i]);
        EXPECT_EQ(q[ib], b[i]);
        // The mean divides by the tokens in this bucket, not by the 2 tokens of the document, so a
        // token on its own stays unscaled.
        EXPECT_EQ(d[ia], a[i]);
        EXPECT_EQ(d[ib], b[i]);
      }
    }
  }
}

// With a projection, a token's block is its projection: p[i] = dot(row i, t)
// through the shared kernel.
TEST(MuveraEncoderTest, ProjectsThroughTheSharedKernel) {
  const MuveraEncoder enc = make(6, config(2, 1, 3, 5));
  const std::vector<float> t = {0.1f, -0.7f, 1.3f, 2.0f, -0.2f, 0.9f};
  std::vector<float> p(3);
  // Row i starts at float i * 6. Using the encoder's own kernel matters: a plain loop may add in
  // another order and miss the exact match.
  for (std::size_t i = 0; i < 3; ++i) p[i] = distance::dot_product(enc.projection().subspan(i * 6, 6), t);
  const std::vector<TokenView> one = {t};
  const std::vector<float> fde = enc.encode_document(one);
  ASSERT_EQ(fde.size(), 2u * 2u * 3u);
  for (std::size_t r = 0; r < 2; ++r) {
    // One partition bit means one hyperplane of 3 floats, and it is applied to the projected token
    // p, not to t.
    const float sketch = distance::dot_product(enc.hyperplanes(r), p);
    // A one-bit Gray code equals the bit itself, so the sign picks the bucket directly.
    const std::size_t bucket = sketch > 0.0f ? 1 : 0;
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(fde[(r * 2 + bucket) * 3 + i], p[i]);
      EXPECT_EQ(fde[(r * 2 + (1 - bucket)) * 3 + i], 0.0f);
    }
  }
}

// partition_bits 0: one bucket, the encoding repeats the mean (or sum).
TEST(MuveraEncoderTest, ZeroPartitionBitsRepeatTheMean) {
  const MuveraEncoder enc = make(2, config(3, 0, std::nullopt));
  const std::vector<float> a = {1.0f, 2.0f}, b = {3.0f, -4.0f};
  const std::vector<TokenView> both = {a, b};
  // Mean of (1, 2) and (3, -4) is (2, -1), written once for each of the 3 repetitions.
  EXPECT_EQ(enc.encode_document(both), (std::vector<float>{2, -1, 2, -1, 2, -1}));
  EXPECT_EQ(enc.encode_query(both), (std::vector<float>{4, -2, 4, -2, 4, -2}));
}

// The encoding of a query and a document approximates MaxSim: a document
// made of the query's own tokens scores higher than an unrelated one.
TEST(MuveraEncoderTest, InnerProductFavoursTheMatchingDocument) {
  const MuveraEncoder enc = make(32, MultiVectorConfig{});
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(3);
  // Captures rng by reference so that successive sets continue one stream; a copy would produce
  // the same set each time.
  auto random_set = [&](std::size_t n) {
    std::vector<std::vector<float>> set(n, std::vector<float>(32));
    for (auto& t : set)
      for (float& v : t) v = standard_normal(rng);
    return set;
  };
  const auto query = random_set(8);
  int wins = 0;
  for (int trial = 0; trial < 20; ++trial) {
    auto matching = random_set(8);
    // Half of the 8 tokens are replaced by query tokens; the other 4 stay random, so the two
    // documents differ only in this overlap.
    for (std::size_t i = 0; i < 4; ++i) matching[i] = query[i];
    const auto other = random_set(8);
    auto views = [](const std::vector<std::vector<float>>& s) { return std::vector<TokenView>(s.begin(), s.end()); };
    const auto qv = views(query), mv = views(matching), ov = views(other);
    const auto q = enc.encode_query(qv);
    if (distance::dot_product(q, enc.encode_document(mv)) > distance::dot_product(q, enc.encode_document(ov))) ++wins;
  }
  // The encoding is approximate, so an occasional loss is tolerated.
  EXPECT_GE(wins, 18);
}

}  // namespace
}  // namespace kelvara::vector::muvera
