// The binding's multi-vector pieces shared by open(), set(), update(),
// merge_from() and search(): building a multi-vector store from open()'s
// settings, and the refusal of single-vector writes into one.
#pragma once

#include <cstddef>
#include <string>

#include "binding.h"
#include "database.h"
#include "open.h"
#include "store_api.h"

namespace kelvara::python {

// A record written as one vector would sit beside no token set and shift
// which tokens every later document's rerank reads.
inline void refuse_single_vector_write(const VectorDatabase& db) {
  if (db.is_multi_vector) {
    raise(PyExc_ValueError,
          "Cannot write a single vector into a multi-vector database. Pass token embeddings "
          "(a list of token vectors) per item");
  }
}

// An in-memory multi-vector store for tokens of `token_dim` floats; invalid
// settings raise ValueError with the encoder's message, before any file is
// created.
inline VectorStore build_multi_vector_store(std::size_t token_dim, const MultiVectorSettings& s) {
  vector::muvera::MultiVectorConfig config;
  config.repetitions = s.repetitions;
  config.partition_bits = s.partition_bits;
  config.d_proj = s.d_proj;
  config.seed = s.seed;
  config.pool_factor = s.pool_factor;
  StoreResult<VectorStore> built = VectorStore::multi_vector(token_dim, config);
  if (!built.ok()) raise(PyExc_ValueError, built.error().message());
  return std::move(built).value();
}

}  // namespace kelvara::python
