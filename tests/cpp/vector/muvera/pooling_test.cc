#include "vector/muvera/pooling.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace kelvara::vector::muvera {
namespace {

using Set = std::vector<std::vector<float>>;

std::vector<TokenView> views(const Set& set) { return {set.begin(), set.end()}; }

Set read(const PooledTokens& p) {
  Set out;
  for (std::size_t j = 0; j < p.count; ++j) {
    const TokenView t = p.matrix()[j];
    out.emplace_back(t.begin(), t.end());
  }
  return out;
}

Set pool(const Set& tokens, std::optional<std::uint8_t> factor) {
  const auto v = views(tokens);
  return read(pool_tokens(v, tokens[0].size(), factor));
}

TEST(PoolTokensTest, KnownPoolings) {
  // (1,0) and (0,1) tie on the largest norm, so the later one seeds cluster
  // 0; the farthest from it, (1,0), seeds cluster 1; the half tokens join
  // their axis.
  EXPECT_EQ(pool({{1, 0}, {0, 1}, {.5f, 0}, {0, .5f}}, 2), (Set{{0, .75f}, {.75f, 0}}));
  // Target 1: the mean of all three, through the float reciprocal.
  EXPECT_EQ(pool({{1, 0}, {0, 2}, {3, 3}}, 3), (Set{{1.33333337f, 1.66666675f}}));
  // Two identical tokens become one equal to them.
  EXPECT_EQ(pool({{2, 5}, {2, 5}}, 2), (Set{{2, 5}}));
}

TEST(PoolTokensTest, FactorAbsentZeroOrOneAndSingleTokensAreCopied) {
  const Set tokens = {{1, 2}, {3, 4}, {5, 6}};
  for (const std::optional<std::uint8_t> factor : {std::optional<std::uint8_t>{}, std::optional<std::uint8_t>{0},
                                                   std::optional<std::uint8_t>{1}})
    EXPECT_EQ(pool(tokens, factor), tokens);
  EXPECT_EQ(pool({{7, 8}}, 4), (Set{{7, 8}}));
}

// Factor 2 on 5 tokens: at most 3 pooled tokens, each the exact float mean
// of a cluster, and every token belongs to exactly one cluster.
TEST(PoolTokensTest, PooledTokensAreClusterMeans) {
  const Set tokens = {{0, 0, 1}, {0, 0.1f, 0.9f}, {5, 5, 0}, {5.2f, 4.8f, 0}, {-3, 1, 1}};
  const auto v = views(tokens);
  const std::vector<std::size_t> assignments = kmeans_clustering(v, 3, 3);
  ASSERT_EQ(assignments.size(), 5u);
  EXPECT_EQ(assignments[0], assignments[1]);
  EXPECT_EQ(assignments[2], assignments[3]);
  EXPECT_NE(assignments[0], assignments[2]);
  EXPECT_NE(assignments[4], assignments[0]);
  EXPECT_NE(assignments[4], assignments[2]);
  // Numbered from 0 in cluster order: the largest norm ({5.2, 4.8, 0}) seeds 0.
  EXPECT_EQ(assignments[3], 0u);
  const Set pooled = pool(tokens, 2);
  ASSERT_EQ(pooled.size(), 3u);
  const float inv2 = 1.0f / 2.0f;
  EXPECT_EQ(pooled[0], (std::vector<float>{(5 + 5.2f) * inv2, (5 + 4.8f) * inv2, 0}));
}

TEST(PoolTokensTest, FarthestFirstSeedingPrefersLaterTokensOnTies) {
  const Set equal_norms = {{1, 0}, {0, 1}, {-1, 0}};
  // Equal norms: the last token seeds; the farthest from (-1,0) is (1,0).
  EXPECT_EQ(kmeans_farthest_first_init(views(equal_norms), 2, 2), (std::vector<float>{-1, 0, 1, 0}));
  // Only one distinct token: the seeding picks it again rather than failing.
  const Set same = {{3, 3}, {3, 3}};
  EXPECT_EQ(kmeans_farthest_first_init(views(same), 2, 2), (std::vector<float>{3, 3, 3, 3}));
  // A NaN norm compares as equal, so a later token still wins.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Set with_nan = {{nan, 0}, {1, 0}};
  EXPECT_EQ(kmeans_farthest_first_init(views(with_nan), 2, 1), (std::vector<float>{1, 0}));
}

TEST(DocumentTokenChecksTest, RefusesBadDocumentsInOrder) {
  const Set ok4 = Set(512, std::vector<float>(4, 1.0f));
  EXPECT_TRUE(check_document_tokens(views(ok4), 4, 512).ok());
  Set too_many = Set(513, std::vector<float>(4, 1.0f));
  too_many[1].pop_back();  // the count is checked before the dimensions
  Set short_second = {{1, 2, 3, 4}, {1, 2, 3}, {1}};
  struct Case {
    Set tokens;
    std::string message;
  };
  const Case cases[] = {
      {{}, "Cannot store empty token set"},
      {too_many, "Token count 513 exceeds maximum 512 (configure with max_tokens)"},
      {short_second, "Token 1 has dimension 3 but expected 4"},
  };
  for (const Case& c : cases) {
    auto r = check_document_tokens(views(c.tokens), 4, 512);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

}  // namespace
}  // namespace kelvara::vector::muvera
