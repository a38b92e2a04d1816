// k-means token pooling.
#include "vector/muvera/pooling.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kelvara::vector::muvera {
namespace {

constexpr int MAX_KMEANS_ITERATIONS = 10;
// From this iteration on, a round that changes no fewer assignments than
// the previous one ends the clustering.
constexpr int STALL_CHECK_FROM = 3;
constexpr float INF = std::numeric_limits<float>::infinity();

float dot(const float* a, const float* b, std::size_t n) {
  float s = 0.0f;
  for (std::size_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

float squared_distance(const float* a, const float* b, std::size_t n) {
  float s = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float d = a[i] - b[i];
    s += d * d;
  }
  return s;
}

// Index of the largest value; a later index wins unless the current best
// is strictly larger (so ties and NaN comparisons go to the later one).
std::size_t last_max(const std::vector<float>& v) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < v.size(); ++i)
    if (!(v[best] > v[i])) best = i;
  return best;
}

PooledTokens copy_tokens(TokenList tokens, std::size_t dim) {
  PooledTokens out{{}, dim, tokens.size()};
  out.floats.reserve(tokens.size() * dim);
  for (const TokenView t : tokens) out.floats.insert(out.floats.end(), t.begin(), t.end());
  return out;
}

}  // namespace

std::vector<float> kmeans_farthest_first_init(TokenList tokens, std::size_t dim, std::size_t k) {
  const std::size_t n = tokens.size();
  std::vector<float> centroids;
  if (n == 0 || k == 0) return centroids;
  centroids.reserve(k * dim);
  std::vector<float> norms(n);
  for (std::size_t i = 0; i < n; ++i) norms[i] = dot(tokens[i].data(), tokens[i].data(), dim);
  std::size_t chosen = last_max(norms);
  centroids.insert(centroids.end(), tokens[chosen].begin(), tokens[chosen].end());

  std::vector<float> nearest(n, INF);
  for (std::size_t c = 1; c < k; ++c) {
    for (std::size_t i = 0; i < n; ++i) {
      const float d = squared_distance(tokens[i].data(), tokens[chosen].data(), dim);
      // The minimum ignoring NaN: a NaN distance keeps the old value, a NaN
      // old value takes the new one.
      if (std::isnan(nearest[i]) || d < nearest[i]) nearest[i] = d;
    }
    chosen = last_max(nearest);
    centroids.insert(centroids.end(), tokens[chosen].begin(), tokens[chosen].end());
  }
  return centroids;
}

std::vector<std::size_t> kmeans_clustering(TokenList tokens, std::size_t dim, std::size_t k) {
  const std::size_t n = tokens.size();
  std::vector<std::size_t> assignments(n, 0);
  if (n == 0 || k == 0) return assignments;
  std::vector<float> centroids = kmeans_farthest_first_init(tokens, dim, k);
  std::vector<float> token_norms(n);
  for (std::size_t i = 0; i < n; ++i) token_norms[i] = dot(tokens[i].data(), tokens[i].data(), dim);
  std::vector<float> centroid_norms(k);
  for (std::size_t j = 0; j < k; ++j)
    centroid_norms[j] = dot(centroids.data() + j * dim, centroids.data() + j * dim, dim);

  std::size_t previous_changes = n;
  std::vector<float> sums(k * dim);
  std::vector<std::size_t> counts(k);
  for (int iteration = 0; iteration < MAX_KMEANS_ITERATIONS; ++iteration) {
    std::size_t changes = 0;
    for (std::size_t i = 0; i < n; ++i) {
      float best_distance = INF;
      std::size_t best = 0;
      for (std::size_t j = 0; j < k; ++j) {
        const float d = (centroid_norms[j] + token_norms[i]) -
                        2.0f * dot(centroids.data() + j * dim, tokens[i].data(), dim);
        if (d < best_distance) {
          best_distance = d;
          best = j;
        }
      }
      if (assignments[i] != best) {
        assignments[i] = best;
        ++changes;
      }
    }
    if (changes == 0) break;
    if (iteration >= STALL_CHECK_FROM && changes >= previous_changes) break;
    previous_changes = changes;

    std::fill(sums.begin(), sums.end(), 0.0f);
    std::fill(counts.begin(), counts.end(), 0);
    for (std::size_t i = 0; i < n; ++i) {
      float* sum = sums.data() + assignments[i] * dim;
      for (std::size_t e = 0; e < dim; ++e) sum[e] += tokens[i][e];
      ++counts[assignments[i]];
    }
    for (std::size_t j = 0; j < k; ++j) {
      if (counts[j] == 0) continue;
      const float inv = 1.0f / static_cast<float>(counts[j]);
      float* c = centroids.data() + j * dim;
      for (std::size_t e = 0; e < dim; ++e) c[e] = sums[j * dim + e] * inv;
      centroid_norms[j] = dot(c, c, dim);
    }
  }

  // Renumber the clusters that kept tokens 0, 1, 2, ... in their old order.
  std::vector<std::size_t> members(k, 0);
  for (const std::size_t a : assignments) ++members[a];
  std::vector<std::size_t> renumbered(k, 0);
  std::size_t next = 0;
  for (std::size_t j = 0; j < k; ++j)
    if (members[j] > 0) renumbered[j] = next++;
  for (std::size_t& a : assignments) a = renumbered[a];
  return assignments;
}

PooledTokens mean_pool_clusters(TokenList tokens, std::size_t dim, const std::vector<std::size_t>& assignments) {
  PooledTokens out{{}, dim, 0};
  if (assignments.empty()) return out;
  std::size_t clusters = 0;
  for (const std::size_t a : assignments) clusters = std::max(clusters, a + 1);
  std::vector<float> sums(clusters * dim, 0.0f);
  std::vector<std::size_t> counts(clusters, 0);
  for (std::size_t i = 0; i < assignments.size() && i < tokens.size(); ++i) {
    float* sum = sums.data() + assignments[i] * dim;
    for (std::size_t e = 0; e < dim; ++e) sum[e] += tokens[i][e];
    ++counts[assignments[i]];
  }
  out.floats.reserve(clusters * dim);
  for (std::size_t m = 0; m < clusters; ++m) {
    if (counts[m] == 0) continue;
    const float inv = 1.0f / static_cast<float>(counts[m]);
    for (std::size_t e = 0; e < dim; ++e) out.floats.push_back(sums[m * dim + e] * inv);
    ++out.count;
  }
  return out;
}

PooledTokens pool_tokens(TokenList tokens, std::size_t dim, std::optional<std::uint8_t> pool_factor) {
  if (!pool_factor || *pool_factor == 0) return copy_tokens(tokens, dim);
  const std::size_t n = tokens.size();
  const std::size_t target = (n + *pool_factor - 1) / *pool_factor;
  if (n <= 1 || n <= target) return copy_tokens(tokens, dim);
  return mean_pool_clusters(tokens, dim, kmeans_clustering(tokens, dim, target));
}

}  // namespace kelvara::vector::muvera
