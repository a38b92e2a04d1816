// Weighted reciprocal rank fusion of a vector ranking and a text ranking.
//
// Each list gives, for the entry at position i (0-based), the contribution
// w / (rrf_k + 1 + i) to its id: w = alpha for the vector list, 1 - alpha
// for the text list. Every step is a 32-bit float operation in a fixed
// order (the reciprocal, then the product with the weight, then the sum into
// the id's running total, vector list first), so fused scores are the same
// on every run and platform. The rank divisor saturates instead of wrapping.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvara::text {

inline constexpr float DEFAULT_ALPHA = 0.5f;
inline constexpr std::size_t DEFAULT_RRF_K = 60;

// One candidate: an id and its raw value in its own ranking (a distance for
// the vector list, a BM25 score for the text list).
using RankedId = std::pair<std::string, float>;

struct HybridResult {
  std::string id;
  float score = 0.0f;  // fused; higher is better
  std::optional<float> keyword_score;   // BM25 score from the text list
  std::optional<float> semantic_score;  // distance from the vector list
};

// The rank divisor rrf_k + 1 + i as the nearest 32-bit float, saturating at
// the largest machine word.
float rrf_divisor(std::size_t rrf_k, std::size_t i);

// The fused (id, score) list, best first by the IEEE total order of the
// scores, at most `limit` entries. An id occurring several times in a list
// receives a contribution for every occurrence. alpha is clamped to [0, 1]
// (NaN stays NaN).
std::vector<std::pair<std::string, float>> weighted_reciprocal_rank_fusion(const std::vector<RankedId>& vector_results,
                                                                            const std::vector<RankedId>& text_results,
                                                                            std::size_t limit, std::size_t rrf_k,
                                                                            float alpha);

// The same scores, each with the id's raw values from the two lists (the
// last occurrence wins when an id repeats within a list).
std::vector<HybridResult> weighted_reciprocal_rank_fusion_with_subscores(const std::vector<RankedId>& vector_results,
                                                                         const std::vector<RankedId>& text_results,
                                                                         std::size_t limit, std::size_t rrf_k,
                                                                         float alpha);

}  // namespace kelvara::text
