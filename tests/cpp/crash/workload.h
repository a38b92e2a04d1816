// The crash harness's workload: a seeded, deterministic list of store calls
// (single sets, batches, deletes, delete batches, metadata-only updates,
// flushes, compactions, merges and reopens) and the model of what the
// database holds after each prefix of it. The driver runs the calls; the
// runner regenerates the same list from the seed and checks a reopened
// database against the model of the acknowledged prefix.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vector/store/vector_store.h"

namespace kelvara::crash {

namespace store = vector::store;
using store::Json;

inline constexpr std::uint32_t DIMS = 8;

struct Call {
  enum Kind : std::uint8_t { Set, Batch, Delete, DeleteBatch, UpdateMeta, Flush, Compact, Merge, Reopen };
  Kind kind = Set;
  std::vector<store::StoreItem> items;  // Set (one), Batch, Merge (the other store's records)
  std::vector<std::string> ids;         // Delete (one), DeleteBatch, UpdateMeta (one)
  Json metadata;                        // UpdateMeta
};

const char* kind_name(Call::Kind k);

struct Entry {
  std::vector<float> vector;
  Json metadata;
  bool operator==(const Entry&) const = default;
};
using Model = std::map<std::string, Entry>;

// `count` calls from `seed`; the same arguments give the same calls.
std::vector<Call> generate(std::uint64_t seed, std::size_t count);
// The model after `call`.
void apply_call(const Call& call, Model& model);

// Runs one call on an open store (Reopen reopens it at `path`). Gives an
// error message on failure, empty on success.
std::string run(const Call& call, std::optional<store::VectorStore>& store, const std::string& path);

// The filters whose index answers are compared with per-record matching.
std::vector<store::MetadataFilter> probe_filters();

}  // namespace kelvara::crash
