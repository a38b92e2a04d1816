// The crash harness's workload: a seeded, deterministic list of store calls
// (single sets, batches, item lists with text, multi-vector lists, deletes,
// delete batches, metadata-only updates, flushes with writes beside their
// checkpoint, compactions, merges and reopens) and the model of what the databases hold after each prefix of
// it. The driver runs the calls; the runner regenerates the same list from
// the seed and checks the reopened databases against the model of the
// acknowledged prefix.
//
// Two databases: the main one at the driver's path (single-vector, with
// text search) and a multi-vector one beside it (multi_path); multi-vector
// documents have ids starting with "m", and the model holds their tokens in
// place of a vector.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/vector_store.h"

namespace kelvara::crash {

// (the store lives in kelvara::store)
using store::Json;

inline constexpr std::uint32_t DIMS = 8;
inline constexpr std::uint32_t TOKEN_DIMS = 4;

struct Call {
  enum Kind : std::uint8_t {
    Set,
    Batch,
    Delete,
    DeleteBatch,
    UpdateMeta,
    Flush,
    Compact,
    Merge,
    Reopen,
    TextItems,
    MultiItems,
  };
  Kind kind = Set;
  // Set (one), Batch, TextItems (with text, also in the metadata), Merge
  // (the other store's records), Flush (written by another thread while the
  // main store's checkpoint writes its files)
  std::vector<store::StoreItem> items;
  std::vector<std::string> ids;  // Delete (one), DeleteBatch, UpdateMeta (one)
  Json metadata;                 // UpdateMeta
  std::vector<store::DocumentItem> documents = {};  // MultiItems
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

// The open databases of a workload (the multi-vector one may be absent:
// its calls then fail, the others skip it).
struct Stores {
  std::optional<store::VectorStore> main;
  std::optional<store::VectorStore> multi;
};
// Where the multi-vector database of `path` lives.
std::string multi_path(const std::string& path);
// Opens (creating) both databases; with `text`, the main one with text
// search; with `sq8`, the main one SQ8-quantized (its graph files hold
// codes and links). Their logs are bounded low, so writes checkpoint by
// themselves often (as does Reopen).
StoreResult<Stores> open_stores(const std::string& path, bool text, bool sq8 = false);

// Runs one call (Reopen reopens both databases). Gives an error message on
// failure, empty on success. Without text search an item list's text stays
// in the metadata only.
std::string run(const Call& call, Stores& stores, const std::string& path);

// The filters whose index answers are compared with per-record matching.
std::vector<store::MetadataFilter> probe_filters();

}  // namespace kelvara::crash
