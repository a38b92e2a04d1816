// MaxSim scoring and the rerank's ordering.
#include "vector/muvera/maxsim.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "distance/distance.h"

namespace kelvara::vector::muvera {
namespace {

// Scratch reused across the candidates of one call: the document's token
// pointers and one row of dot products.
struct MaxSimScratch {
  std::vector<const float*> rows;
  std::vector<float> dots;
};

float maxsim_with(TokenList query, const TokenMatrix& document, MaxSimScratch& scratch) {
  if (document.empty()) return 0.0f;
  scratch.rows.resize(document.count);
  scratch.dots.resize(document.count);
  for (std::size_t j = 0; j < document.count; ++j) scratch.rows[j] = document.floats.data() + j * document.dim;
  float score = 0.0f;
  for (const TokenView q : query) {
    // Rows have document.dim floats; the kernel reads q.size() of each.
    const TokenView qv = q.first(std::min(q.size(), document.dim));
    distance::dot_product_batch(qv, scratch.rows, scratch.dots);
    float m = scratch.dots[0];
    for (std::size_t j = 1; j < document.count; ++j) {
      const float v = scratch.dots[j];
      if (!(m > v)) m = v;
    }
    score += m;
  }
  return score;
}

}  // namespace

float maxsim(TokenList query, const TokenMatrix& document) {
  MaxSimScratch scratch;
  return maxsim_with(query, document, scratch);
}

std::vector<float> maxsim_batch(TokenList query, std::span<const TokenMatrix> candidates) {
  MaxSimScratch scratch;
  std::vector<float> scores(candidates.size());
  for (std::size_t c = 0; c < candidates.size(); ++c) scores[c] = maxsim_with(query, candidates[c], scratch);
  return scores;
}

std::vector<std::size_t> rerank_order(std::span<const float> scores) {
  std::vector<std::size_t> order(scores.size());
  std::vector<std::size_t> comparable;
  comparable.reserve(scores.size());
  for (std::size_t i = 0; i < scores.size(); ++i)
    if (!std::isnan(scores[i])) comparable.push_back(i);
  // Without NaN, "greater" is a strict weak ordering.
  std::vector<std::size_t> sorted = comparable;
  std::stable_sort(sorted.begin(), sorted.end(), [&](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });
  for (std::size_t i = 0; i < scores.size(); ++i)
    if (std::isnan(scores[i])) order[i] = i;
  for (std::size_t r = 0; r < comparable.size(); ++r) order[comparable[r]] = sorted[r];
  return order;
}

StoreResult<std::size_t> rerank_candidate_count(std::size_t k, std::size_t factor, std::size_t slot_count) {
  if (factor == 0) return Err(Error(ErrorKind::InvalidArgument, "rerank_factor must be at least 1, got 0"));
  const std::size_t n =
      k > std::numeric_limits<std::size_t>::max() / factor ? std::numeric_limits<std::size_t>::max() : k * factor;
  return std::min(n, slot_count);
}

std::size_t multi_vector_ef(std::size_t ef_search, std::size_t fde_dim, std::size_t n, std::size_t slot_count) {
  const std::size_t ef = std::max({ef_search, fde_dim / 16, n});
  return std::max(std::min(ef, slot_count), n);
}

std::vector<RerankHit> rerank(TokenList query, const MultiVecStorage& storage,
                              std::span<const std::uint32_t> candidate_slots, std::size_t k) {
  std::vector<RerankHit> hits;
  hits.reserve(candidate_slots.size());
  MaxSimScratch scratch;
  for (const std::uint32_t slot : candidate_slots) {
    if (slot >= storage.len()) continue;
    hits.push_back({slot, maxsim_with(query, storage.get_tokens(slot), scratch)});
  }
  std::vector<float> scores(hits.size());
  for (std::size_t i = 0; i < hits.size(); ++i) scores[i] = hits[i].score;
  const std::vector<std::size_t> order = rerank_order(scores);
  std::vector<RerankHit> out;
  out.reserve(std::min(k, hits.size()));
  for (std::size_t r = 0; r < order.size() && out.size() < k; ++r) out.push_back(hits[order[r]]);
  return out;
}

}  // namespace kelvara::vector::muvera
