// Token pooling: a document's tokens clustered by k-means (farthest-first
// seeding, at most 10 rounds) into about n / pool_factor means, which are
// then stored and encoded in place of the tokens. Cuts the token storage and
// the rerank's work by about the factor.
//
// Every norm, distance and dot product here is a plain 32-bit float sum in
// element order from zero (not the SIMD kernels), so pooled tokens are the
// same bits on every machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "vector/muvera/tokens.h"

namespace kelvara::vector::muvera {

// An owned token set, tokens back to back.
struct PooledTokens {
  std::vector<float> floats;
  std::size_t dim = 0;
  std::size_t count = 0;

  TokenMatrix matrix() const { return {floats, dim, count}; }
};

// Copies of the tokens when pool_factor is absent, 0 or 1, or when there is
// one token; otherwise the means of ceil(n / pool_factor) k-means clusters
// (fewer when clusters empty), in cluster order. All tokens have `dim`
// floats; `tokens` is not empty.
PooledTokens pool_tokens(TokenList tokens, std::size_t dim, std::optional<std::uint8_t> pool_factor);

// The steps of the pooling, exposed for their tests.
// k initial centroids (k * dim floats): the token of largest squared norm,
// then repeatedly the token farthest from every centroid so far; ties and
// NaN comparisons go to the later token.
std::vector<float> kmeans_farthest_first_init(TokenList tokens, std::size_t dim, std::size_t k);
// One cluster number per token, numbered from 0 without gaps.
std::vector<std::size_t> kmeans_clustering(TokenList tokens, std::size_t dim, std::size_t k);
// The mean of every cluster 0..max(assignments), in cluster order; clusters
// without tokens are left out.
PooledTokens mean_pool_clusters(TokenList tokens, std::size_t dim, const std::vector<std::size_t>& assignments);

}  // namespace kelvara::vector::muvera
