// Weighted reciprocal rank fusion: exact 32-bit results, weights, repeats,
// order and the saturating rank divisor.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "text/fusion.h"

namespace kelvara::text {
namespace {

std::vector<RankedId> ranked(std::initializer_list<const char*> ids) {
  std::vector<RankedId> out;
  float v = 1.0f;
  for (const char* id : ids) out.emplace_back(id, v++);
  return out;
}

struct FusionCase {
  const char* name;
  std::vector<RankedId> vector_list;
  std::vector<RankedId> text_list;
  std::size_t rrf_k;
  float alpha;
  std::vector<std::pair<std::string, float>> expected;  // in order
};

TEST(WeightedRrf, ExactScores) {
  const std::vector<FusionCase> cases = {
      {"first in both, defaults", ranked({"a"}), ranked({"a"}), 60, 0.5f, {{"a", 0.016393442f}}},
      {"blank text, ranks 1 to 3", ranked({"a", "b", "c"}), {}, 60, 0.5f,
       {{"a", 0.008196721f}, {"b", 0.008064516f}, {"c", 0.007936508f}}},
      {"alpha 0.7, one in each list", ranked({"v"}), ranked({"t"}), 60, 0.7f,
       {{"v", 0.011475409f}, {"t", 0.004918033f}}},
      {"rrf_k 1, first in both", ranked({"a"}), ranked({"a"}), 1, 0.5f, {{"a", 0.5f}}},
      // alpha 0: the vector list contributes zeros but its ids stay.
      {"alpha 0", ranked({"v"}), ranked({"t"}), 60, 0.0f, {{"t", 1.0f / 61.0f}, {"v", 0.0f}}},
      // Out-of-range weights are clamped.
      {"alpha above 1", ranked({"v"}), ranked({"t"}), 60, 3.0f, {{"v", 1.0f / 61.0f}, {"t", 0.0f}}},
  };
  for (const FusionCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = weighted_reciprocal_rank_fusion(c.vector_list, c.text_list, 10, c.rrf_k, c.alpha);
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, c.expected[i].first);
      EXPECT_EQ(got[i].second, c.expected[i].second);
    }
  }
}

TEST(WeightedRrf, RepeatsCountTwiceAndLastValueWins) {
  // "x" twice in the text list: both contributions, keyword score of the
  // second occurrence; "y" only in the vector list has no keyword score.
  const std::vector<RankedId> vec = {{"y", 0.25f}};
  const std::vector<RankedId> txt = {{"x", 9.0f}, {"x", 4.0f}};
  auto got = weighted_reciprocal_rank_fusion_with_subscores(vec, txt, 10, 60, 0.5f);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id, "x");
  EXPECT_EQ(got[0].score, (1.0f / 61.0f) * 0.5f + (1.0f / 62.0f) * 0.5f);
  EXPECT_EQ(got[0].keyword_score, 4.0f);
  EXPECT_FALSE(got[0].semantic_score.has_value());
  EXPECT_EQ(got[1].id, "y");
  EXPECT_EQ(got[1].semantic_score, 0.25f);
  EXPECT_FALSE(got[1].keyword_score.has_value());
  // The plain form gives the same scores in the same order.
  auto plain = weighted_reciprocal_rank_fusion(vec, txt, 10, 60, 0.5f);
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[0].second, got[0].score);
  EXPECT_EQ(plain[1].second, got[1].score);
}

TEST(WeightedRrf, LimitAndHugeArguments) {
  auto got = weighted_reciprocal_rank_fusion(ranked({"a", "b", "c"}), ranked({"d"}), 2, 60, 0.5f);
  ASSERT_EQ(got.size(), 2u);
  // A limit beyond the candidates gives all of them.
  EXPECT_EQ(weighted_reciprocal_rank_fusion(ranked({"a", "b"}), {}, std::numeric_limits<std::size_t>::max(), 60, 0.5f)
                .size(),
            2u);
  // The rank divisor saturates instead of wrapping to a tiny value.
  constexpr std::size_t MAX = std::numeric_limits<std::size_t>::max();
  EXPECT_EQ(rrf_divisor(MAX, 0), static_cast<float>(MAX));
  EXPECT_EQ(rrf_divisor(MAX - 1, 5), static_cast<float>(MAX));
  auto huge = weighted_reciprocal_rank_fusion(ranked({"a"}), {}, 1, MAX, 0.5f);
  ASSERT_EQ(huge.size(), 1u);
  EXPECT_GT(huge[0].second, 0.0f);
  EXPECT_LT(huge[0].second, 1e-18f);
}

TEST(WeightedRrf, NanAlphaSortsByTotalOrder) {
  // A NaN weight makes every score NaN; sorting must stay well defined.
  auto got = weighted_reciprocal_rank_fusion(ranked({"a", "b"}), ranked({"c"}), 10, 60,
                                             std::numeric_limits<float>::quiet_NaN());
  ASSERT_EQ(got.size(), 3u);
  for (const auto& [id, score] : got) EXPECT_TRUE(std::isnan(score)) << id;
}

}  // namespace
}  // namespace kelvara::text
