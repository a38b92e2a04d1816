/*
 * Validates token sets by reading only the number of views and their lengths, not the floats, and
 * returns the first failure as an error value.
 */
#include "vector/muvera/tokens.h"

#include <string>

namespace kelvara::vector::muvera {

StoreResult<void> check_document_tokens(TokenList tokens, std::size_t token_dim, std::size_t max_tokens) {
  // Needs its own test: the loop below would accept an empty list without running once.
  if (tokens.empty()) return Err(Error(ErrorKind::InvalidArgument, "Cannot store empty token set"));
  // The limit is inclusive: with max_tokens 512, 512 tokens pass and 513 are refused before any
  // token's length is looked at.
  if (tokens.size() > max_tokens)
    return Err(Error(ErrorKind::InvalidArgument, "Token count " + std::to_string(tokens.size()) + " exceeds maximum " +
                     std::to_string(max_tokens) + " (configure with max_tokens)"));
  for (std::size_t i = 0; i < tokens.size(); ++i)
    if (tokens[i].size() != token_dim)
      return Err(Error(ErrorKind::Dimension, "Token " + std::to_string(i) + " has dimension " +
                                                 std::to_string(tokens[i].size()) + " but expected " +
                                                 std::to_string(token_dim)));
  return {};
}

// Unlike a document, a query has no token count limit here.
StoreResult<void> check_query_tokens(TokenList tokens, std::size_t token_dim) {
  if (tokens.empty()) return Err(Error(ErrorKind::InvalidArgument, "Cannot search with empty query tokens"));
  for (std::size_t i = 0; i < tokens.size(); ++i)
    if (tokens[i].size() != token_dim)
      return Err(Error(ErrorKind::Dimension, "Query token " + std::to_string(i) + " has dimension " +
                                                 std::to_string(tokens[i].size()) + " but expected " +
                                                 std::to_string(token_dim)));
  return {};
}

}  // namespace kelvara::vector::muvera
