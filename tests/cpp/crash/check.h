// Checks a reopened database against the model of acknowledged calls.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "crash/workload.h"

namespace kelvara::crash {

struct Verdict {
  bool open_failed = false;
  std::string open_error;
  std::size_t lost = 0;       // acknowledged records missing or with other bytes
  std::size_t phantom = 0;    // records no call (acknowledged or in flight) wrote
  bool partial = false;       // the call in flight is neither wholly there nor absent
  std::size_t not_rank1 = 0;  // live records the graph does not give first for their own vector
  std::size_t filter_mismatch = 0;
  std::size_t text_mismatch = 0;  // text index answers that differ from a rebuild from the records
  bool reopen_differs = false;
  bool in_flight_applied = false;  // the call in flight is wholly there
  std::string detail;  // the first problem, for the report

  bool ok() const {
    return !open_failed && lost == 0 && phantom == 0 && !partial && not_rank1 == 0 && filter_mismatch == 0 &&
           text_mismatch == 0 && !reopen_differs;
  }
};

// VectorStore::open, retrying while a killed process's lock lingers.
StoreResult<store::VectorStore> open_after_kill(const std::string& path);

// The records of an open store, by id (a multi-vector store's with their
// tokens in place of the vector).
Model snapshot(const store::VectorStore& s);

// Opens `path` (and its multi-vector database when there is one) and
// compares it with `acked` (the model after every acknowledged call) and,
// when a call was in flight, `with_in_flight` (the model had it completed).
// Searches, filters and text are checked on the main store, then a second
// reopen must give the same records.
Verdict check_database(const std::string& path, const Model& acked, const Model* with_in_flight);

// Every live record found first by its own vector; index and per-record
// filter answers equal; then check_text_index. Adds to `v`.
void check_store_consistency(store::VectorStore& s, Verdict& v);
// With text search on: the text index holds exactly the live records' text
// (store::record_text) and answers every word of it with the ids and scores
// of an index rebuilt from those records. Adds to `v`.
void check_text_index(store::VectorStore& s, Verdict& v);

}  // namespace kelvara::crash
