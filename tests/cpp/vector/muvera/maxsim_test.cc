/*
 * Checks exact MaxSim scoring and the reranking built on it. A score takes, for each query token,
 * the largest dot product with a document token and adds these up. The helpers turn nested vectors
 * into the views that the scoring calls expect, and Doc owns the flat floats behind a matrix.
 * Later tests follow the search path: how many candidates to fetch and how wide a beam to use,
 * scoring them out of storage, then ordering them and keeping the best k.
 */
#include "vector/muvera/maxsim.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "distance/distance.h"
#include "vector/muvera/rng.h"

namespace kelvara::vector::muvera {
namespace {

using Set = std::vector<std::vector<float>>;

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

// The views point into set, which has to outlive them.
std::vector<TokenView> views(const Set& set) { return {set.begin(), set.end()}; }

// Holds the flat floats a TokenMatrix views.
struct Doc {
  // matrix() returns a view of this buffer, so the Doc must stay alive and unchanged while the
  // matrix is used.
  std::vector<float> floats;
  std::size_t dim;
  // An empty set has no token to take the dimension from; d supplies it.
  explicit Doc(const Set& set, std::size_t d = 0) : dim(set.empty() ? d : set[0].size()) {
    for (const auto& t : set) floats.insert(floats.end(), t.begin(), t.end());
  }
  // The guard avoids dividing by zero for an empty set given no dimension.
  TokenMatrix matrix() const { return {floats, dim, dim == 0 ? 0 : floats.size() / dim}; }
};

float score(const Set& query, const Set& doc) {
  const auto q = views(query);
  // The temporary Doc lives until the end of this full expression, long enough for maxsim to read
  // it. The query must have at least one token.
  return maxsim(q, Doc(doc, query[0].size()).matrix());
}

TEST(MaxSimTest, KnownScores) {
  // Token (1, 0) scores max(1, 0.5) and token (0, 1) scores max(0, 0.5), together 1.5.
  EXPECT_EQ(score({{1, 0}, {0, 1}}, {{1, 0}, {.5f, .5f}}), 1.5f);
  EXPECT_EQ(score({{2, 3}}, {{4, -1}}), 5.0f);  // one token each: their dot product
  EXPECT_EQ(score({{1, 1}}, {}), 0.0f);          // no document tokens
  // A NaN dot product is replaced by the next one, but replaces the best so far.
  EXPECT_EQ(score({{.5f, .5f}}, {{NaN, NaN}, {.25f, .25f}}), 0.25f);
  EXPECT_TRUE(std::isnan(score({{.5f, .5f}}, {{.25f, .25f}, {NaN, NaN}})));
}

// The batch equals the shared kernel's single dot products combined by the
// rule, bit for bit, at lengths where SIMD paths have tails.
TEST(MaxSimTest, BatchMatchesTheSingleKernelBitForBit) {
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(11);
  for (const std::size_t dim : {1u, 3u, 17u, 37u, 128u}) {
    auto random_set = [&](std::size_t n) {
      Set s(n, std::vector<float>(dim));
      for (auto& t : s)
        for (float& v : t) v = standard_normal(rng);
      return s;
    };
    const Set query = random_set(5);
    // Covers several, one and no document tokens in a single batch, so an empty candidate must not
    // shift its neighbours' scores.
    const std::vector<Doc> docs = {Doc(random_set(9)), Doc(random_set(1)), Doc({}, dim), Doc(random_set(30))};
    std::vector<TokenMatrix> matrices;
    for (const Doc& d : docs) matrices.push_back(d.matrix());
    const auto q = views(query);
    const std::vector<float> scores = maxsim_batch(q, matrices);
    ASSERT_EQ(scores.size(), docs.size());
    for (std::size_t c = 0; c < docs.size(); ++c) {
      float expected = 0.0f;
      if (!matrices[c].empty()) {
        for (const auto& qt : query) {
          // Starts from the first token rather than from 0, which would hide a best score that is
          // negative.
          float m = distance::dot_product(qt, matrices[c][0]);
          for (std::size_t j = 1; j < matrices[c].count; ++j) {
            const float v = distance::dot_product(qt, matrices[c][j]);
            // Not the same as v > m when NaN is involved: with m = NaN and v = 0.25 it takes 0.25,
            // and with m = 0.25 and v = NaN it takes NaN.
            if (!(m > v)) m = v;
          }
          // Added in query order, since float addition in another order may change the last bits.
          expected += m;
        }
      }
      EXPECT_EQ(scores[c], expected) << "dim " << dim << " candidate " << c;
    }
  }
}

TEST(RerankOrderTest, LargerFirstStableAndNaNStaysInPlace) {
  struct Case {
    std::vector<float> scores;
    // Positions into scores, best first: {1, 3, 2} gives {1, 2, 0}.
    std::vector<std::size_t> order;
  };
  const Case cases[] = {
      {{}, {}},
      {{1, 3, 2}, {1, 2, 0}},
      {{2, 5, 2, 5, -0.0f, 0.0f}, {1, 3, 0, 2, 4, 5}},  // ties (and -0 == +0) keep graph order
      {{NaN, 1, 2}, {0, 2, 1}},
      {{1, NaN, 2}, {2, 1, 0}},  // 2 still outranks 1 across the NaN
      {{NaN, NaN}, {0, 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(rerank_order(c.scores), c.order);
}

TEST(RerankTest, ScoresCandidatesFromStorageAndKeepsBestK) {
  MultiVecStorage storage(2);
  const Set docs[] = {{{1, 0}}, {{0, 1}, {1, 1}}, {{-1, -1}}, {{0.5f, 0.5f}}};
  for (const Set& d : docs) ASSERT_TRUE(storage.add(views(d)).ok());
  ASSERT_TRUE(storage.pad_to(5).ok());  // slot 4: a record stored without tokens
  const Set query = {{1, 2}};
  const auto q = views(query);
  // Scores: slot 0 -> 1, 1 -> 3, 2 -> -3, 3 -> 1.5, 4 -> 0; slot 9 has no entry.
  const std::vector<std::uint32_t> slots = {2, 9, 0, 4, 1, 3};
  const std::vector<RerankHit> hits = rerank(q, storage, slots, 10);
  std::vector<std::uint32_t> got;
  for (const RerankHit& h : hits) got.push_back(h.slot);
  EXPECT_EQ(got, (std::vector<std::uint32_t>{1, 3, 0, 4, 2}));
  // Slot 1 holds two tokens with dot products 2 and 3, and the larger one counts.
  EXPECT_EQ(hits[0].score, 3.0f);
  EXPECT_EQ(hits[3].score, 0.0f);  // empty entry: between positive and negative scores
  EXPECT_EQ(rerank(q, storage, slots, 2).size(), 2u);
  EXPECT_TRUE(rerank(q, MultiVecStorage(2), slots, 10).empty());  // storage opened empty
}

TEST(RerankPlanTest, CandidateCountAndBeam) {
  auto refused = rerank_candidate_count(10, 0, 1000);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "rerank_factor must be at least 1, got 0");
  constexpr std::size_t MAX = std::numeric_limits<std::size_t>::max();
  struct Count {
    std::size_t k, factor, slots, n;
  };
  // The count is k x factor capped at slots, and the product must not wrap: MAX x MAX wraps to 1,
  // which would leave one candidate instead of 7.
  for (const Count& c : {Count{10, 32, 100000, 320}, Count{10, 32, 50, 50}, Count{MAX / 2, 3, MAX, MAX},
                         Count{MAX, MAX, 7, 7}, Count{10, 1, 0, 0}})
    EXPECT_EQ(*rerank_candidate_count(c.k, c.factor, c.slots), c.n) << c.k << " x " << c.factor;
  struct Beam {
    std::size_t ef_search, fde, n, slots, ef;
  };
  // The rows agree with the largest of ef_search, fde / 16 and n, capped at slots: 2048 / 16 = 128
  // beats 100 and 10, but 40 slots cut it to 40.
  for (const Beam& b : {Beam{100, 2048, 320, 100000, 320}, Beam{100, 16384, 320, 100000, 1024},
                        Beam{100, 2048, 10, 100000, 128}, Beam{500, 2048, 10, 100000, 500},
                        Beam{100, 2048, 10, 40, 40}, Beam{100, 2048, 40, 40, 40}})
    EXPECT_EQ(multi_vector_ef(b.ef_search, b.fde, b.n, b.slots), b.ef);
}

TEST(QueryTokenChecksTest, RefusesEmptyAndWrongLengthTokens) {
  // The message counts tokens from 0, so the third one is reported as token 2.
  const Set bad_third = {{1, 2}, {3, 4}, {5}};
  auto empty = check_query_tokens({}, 2);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "Cannot search with empty query tokens");
  auto wrong = check_query_tokens(views(bad_third), 2);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(), "Query token 2 has dimension 1 but expected 2");
  EXPECT_TRUE(check_query_tokens(views({{1, 2}}), 2).ok());
}

}  // namespace
}  // namespace kelvara::vector::muvera
