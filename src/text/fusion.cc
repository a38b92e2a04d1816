/*
 * Merges two ranked id lists into one list ordered by a combined float score. Both public
 * functions pass their lists to fuse, which clamps the weight, accumulates contributions per id in
 * a FusionTable and sorts its entries. They differ only in what they copy out of the leading
 * entries. The table holds views of the callers' id strings, so ids become owned strings only on
 * the way out.
 */
#include "text/fusion.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <string_view>
#include <unordered_map>

namespace kelvara::text {

namespace {

// The key of the IEEE total order of 32-bit floats as a signed integer.
std::int32_t total_order_key(float f) {
  const auto bits = std::bit_cast<std::int32_t>(f);
  // For a negative float the mask is 0x7fffffff, which flips all bits but the sign so that larger
  // magnitudes sort lower; otherwise it is 0. Thus -0.0 gets key -1, just below +0.0 with key 0.
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

float clamp_alpha(float alpha) {
  // max(0, alpha) then min(1, that); comparisons with NaN are false, so NaN
  // passes through both.
  float a = alpha < 0.0f ? 0.0f : alpha;
  a = a > 1.0f ? 1.0f : a;
  return a;
}

struct Fused {
  float score = 0.0f;
  // Stays empty when the id is absent from that list, which keeps absence distinct from a raw
  // value of 0.
  std::optional<float> keyword;
  std::optional<float> semantic;
};

// Ids keep their first-seen order, so equal scores come out in a fixed
// order: the vector list's ids first, in rank order, then the text list's.
struct FusionTable {
  std::unordered_map<std::string_view, std::size_t> position;
  std::vector<std::pair<std::string_view, Fused>> entries;

  explicit FusionTable(std::size_t candidates) {
    position.reserve(candidates);
    entries.reserve(candidates);
  }
  Fused& at(std::string_view id) {
    // The size is read before the append, so a new id maps to the slot its entry is about to take.
    auto [it, inserted] = position.try_emplace(id, entries.size());
    if (inserted) entries.emplace_back(id, Fused{});
    return entries[it->second].second;
  }
};

FusionTable fuse(const std::vector<RankedId>& vector_results, const std::vector<RankedId>& text_results,
                 std::size_t rrf_k, float alpha) {
  const float a = clamp_alpha(alpha);
  const float w = 1.0f - a;
  FusionTable table(vector_results.size() + text_results.size());
  for (std::size_t i = 0; i < vector_results.size(); ++i) {
    // With rrf_k 60 and alpha 0.5, an id first in both lists gets 0.5 / 61 twice, about 0.0164.
    const float c = (1.0f / rrf_divisor(rrf_k, i)) * a;
    Fused& f = table.at(vector_results[i].first);
    f.score = f.score + c;
    f.semantic = vector_results[i].second;
  }
  for (std::size_t i = 0; i < text_results.size(); ++i) {
    const float c = (1.0f / rrf_divisor(rrf_k, i)) * w;
    Fused& f = table.at(text_results[i].first);
    f.score = f.score + c;
    f.keyword = text_results[i].second;
  }
  // Integer keys keep the comparison a valid ordering even when scores are NaN, and stability
  // preserves the first-seen order on ties.
  std::stable_sort(table.entries.begin(), table.entries.end(), [](const auto& x, const auto& y) {
    return total_order_key(x.second.score) > total_order_key(y.second.score);
  });
  return table;
}

}  // namespace

float rrf_divisor(std::size_t rrf_k, std::size_t i) {
  constexpr std::size_t MAX = std::numeric_limits<std::size_t>::max();
  // Each addition is checked before it is made. The result is at least 1, so the callers'
  // reciprocal never divides by zero.
  std::size_t r = rrf_k == MAX ? MAX : rrf_k + 1;
  r = r > MAX - i ? MAX : r + i;
  return static_cast<float>(r);
}

std::vector<std::pair<std::string, float>> weighted_reciprocal_rank_fusion(const std::vector<RankedId>& vector_results,
                                                                            const std::vector<RankedId>& text_results,
                                                                            std::size_t limit, std::size_t rrf_k,
                                                                            float alpha) {
  FusionTable table = fuse(vector_results, text_results, rrf_k, alpha);
  const std::size_t n = std::min(limit, table.entries.size());
  std::vector<std::pair<std::string, float>> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.emplace_back(std::string(table.entries[i].first), table.entries[i].second.score);
  return out;
}

std::vector<HybridResult> weighted_reciprocal_rank_fusion_with_subscores(const std::vector<RankedId>& vector_results,
                                                                         const std::vector<RankedId>& text_results,
                                                                         std::size_t limit, std::size_t rrf_k,
                                                                         float alpha) {
  FusionTable table = fuse(vector_results, text_results, rrf_k, alpha);
  const std::size_t n = std::min(limit, table.entries.size());
  std::vector<HybridResult> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Fused& f = table.entries[i].second;
    out.push_back(HybridResult{std::string(table.entries[i].first), f.score, f.keyword, f.semantic});
  }
  return out;
}

}  // namespace kelvara::text
