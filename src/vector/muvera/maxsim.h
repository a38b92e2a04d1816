// MaxSim, the late-interaction score a multi-vector search reranks by: for
// every query token its best dot product with any document token, summed.
// Dot products come from the shared kernel (query token first), so scores
// are the same bits wherever the kernel is.
//
// Also the pure parts of the rerank: how many graph candidates to fetch and
// with what beam, and the order in which scored candidates come back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "types/error.h"
#include "vector/muvera/storage.h"
#include "vector/muvera/tokens.h"

namespace kelvara::vector::muvera {

// The rerank factor that Rerank::On stands for.
inline constexpr std::size_t DEFAULT_RERANK_FACTOR = 32;

// For each query token in order, m = the dot product with the first
// document token, replaced by every later one unless m > v (so a NaN v
// replaces m, and a NaN m is replaced by the next v); the score is the sum
// of these m from +0. A document without tokens scores 0.
float maxsim(TokenList query, const TokenMatrix& document);
// One score per candidate, in candidate order.
std::vector<float> maxsim_batch(TokenList query, std::span<const TokenMatrix> candidates);

// Candidate positions sorted by score, larger first, stably (equal scores
// keep their graph order). A NaN score compares with nothing, so its
// candidate keeps its place in the list; the comparable scores are sorted
// into the remaining places.
std::vector<std::size_t> rerank_order(std::span<const float> scores);

// The number of graph candidates to rerank: k x factor, saturating, and
// never more than the `slot_count` slots there are. Refuses factor 0 with
// "rerank_factor must be at least 1, got 0".
StoreResult<std::size_t> rerank_candidate_count(std::size_t k, std::size_t factor, std::size_t slot_count);
// The beam of a multi-vector graph search for `n` results:
// max(ef_search, fde_dim / 16, n), capped at the slot count but never below n.
std::size_t multi_vector_ef(std::size_t ef_search, std::size_t fde_dim, std::size_t n, std::size_t slot_count);

struct RerankHit {
  std::uint32_t slot = 0;
  float score = 0.0f;
};

// Scores the candidate slots (graph order; the caller has dropped dead
// slots) by MaxSim over their stored tokens and keeps the best k in
// rerank_order. Slots without an entry in `storage` are skipped; an entry of
// 0 tokens scores 0.
std::vector<RerankHit> rerank(TokenList query, const MultiVecStorage& storage,
                              std::span<const std::uint32_t> candidate_slots, std::size_t k);

}  // namespace kelvara::vector::muvera
