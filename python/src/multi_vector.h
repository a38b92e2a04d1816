// The binding's multi-vector piece shared by set(), update() and
// merge_from(): the refusal of single-vector writes into a multi-vector
// database.
#pragma once

#include <cstddef>
#include <string>

#include "args.h"
#include "binding.h"
#include "database.h"
#include "store_api.h"

namespace kelvara::python {

// A record written as one vector would sit beside no token set and shift
// which tokens every later document's rerank reads.
inline void refuse_single_vector_write(const VectorDatabase& db) {
  if (db.is_multi_vector) {
    raise_invalid(
          "Cannot write a single vector into a multi-vector database. Pass token embeddings "
          "(a list of token vectors) per item");
  }
}

}  // namespace kelvara::python
