// Token sets: the views a multi-vector document or query is handed around as.
// A token is a run of `dim` 32-bit floats; a token set is either a list of
// such views (caller-owned tokens, possibly scattered) or a TokenMatrix (the
// tokens back to back in one run, as the token storage and pooling hold them).
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "types/error.h"

namespace kelvara::vector::muvera {

using TokenView = std::span<const float>;
using TokenList = std::span<const TokenView>;

// `count` tokens of `dim` floats each, back to back in `floats`
// (floats.size() == count * dim). Borrowed: the floats outlive the matrix.
struct TokenMatrix {
  std::span<const float> floats;
  std::size_t dim = 0;
  std::size_t count = 0;

  bool empty() const { return count == 0; }
  std::size_t size() const { return count; }
  TokenView operator[](std::size_t j) const { return floats.subspan(j * dim, dim); }
};

// One view per token of `m`, in order.
inline std::vector<TokenView> token_views(const TokenMatrix& m) {
  std::vector<TokenView> out;
  out.reserve(m.count);
  for (std::size_t j = 0; j < m.count; ++j) out.push_back(m[j]);
  return out;
}

// The checks on a document before it is stored, in order: "Cannot store
// empty token set", "Token count {} exceeds maximum {} (configure with
// max_tokens)" (the count before any pooling), "Token {} has dimension {} but
// expected {}" (the first offending token, counted from 0).
StoreResult<void> check_document_tokens(TokenList tokens, std::size_t token_dim, std::size_t max_tokens);

// The checks on a query: "Cannot search with empty query tokens", then
// "Query token {} has dimension {} but expected {}".
StoreResult<void> check_query_tokens(TokenList tokens, std::size_t token_dim);

}  // namespace kelvara::vector::muvera
