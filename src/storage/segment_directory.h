// The segment directory: where a persistent database keeps its graph. One
// "manifest.json" (configuration, counters, merge policy, frozen segment ids,
// the mutable segment's entry), one "segment_{id}.bin" per frozen segment and
// one "mutable_{generation}.bin" for the mutable segment, each in the segment
// file layout (vector/hnsw/segment_persistence.h).
// A segment file never holds a vector: a full-precision database's files
// hold links (the vectors are the record table's rows), an SQ8 database's
// links and the trained SQ8 parameters, the codes derived again from the
// record table's rows when the file is read.
// The mutable segment is saved as it is, not frozen (an SQ8 one, which may
// hold rows not coded yet, is frozen first), so a flush never feeds the
// merge policy; a frozen segment's file, once written, is never rewritten.
//
// Crash safety: every file is written under a temporary name, synced and
// renamed into place; segment files before the manifest, the directory synced
// last; files no manifest names any more are removed after that. A save that
// dies part-way leaves the previous directory or one the loader rejects. A
// mutable segment's file is named by the generation that wrote it, so a save
// never replaces a file the previous manifest names. Before replacing segment
// files, a save removes a manifest it did not write itself (another
// generation), so an old manifest never names files of another manager, and
// then rewrites every file. Where a save stands among the database's other
// durable steps is storage/disk_database.h's.
//
// Everything read is untrusted: the manifest's size is bounded, its values
// checked, and the files against the manifest's configuration; a failure is
// an HNSWError (Storage, Io or Serialization), never a crash.
//
// Thread safety: save and load need exclusive use of the manager and the
// directory (the store's flush and open).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "types/history.h"
#include "types/result.h"
#include "types/vector_rows.h"
#include "vector/hnsw/error.h"
#include "vector/hnsw/merge_policy.h"
#include "vector/hnsw/segment.h"
#include "vector/hnsw/segment_manager.h"

namespace kelvara::storage {

using vector::hnsw::FrozenSegment;
using vector::hnsw::HNSWError;
using vector::hnsw::MergePolicy;
using vector::hnsw::SegmentConfig;
using vector::hnsw::SegmentManager;

inline constexpr std::string_view MANIFEST_FILE_NAME = "manifest.json";
inline constexpr std::string_view SEGMENT_FILE_PREFIX = "segment_";
inline constexpr std::string_view SEGMENT_FILE_SUFFIX = ".bin";
inline constexpr std::string_view MUTABLE_FILE_PREFIX = "mutable_";
// Appended to a file's name while it is being written.
inline constexpr std::string_view TEMP_SUFFIX = ".tmp";
inline constexpr std::uint64_t MANIFEST_VERSION = 1;
// The manifest's own checksum: 16 hex digits of the XXH3-64 of the manifest
// rendered without this member (a manifest written before it has none).
inline constexpr std::string_view MANIFEST_CHECKSUM_KEY = "manifest_checksum";

// Bounds of a manifest's configuration; beyond them the manifest is corrupt.
inline constexpr std::uint64_t MAX_MANIFEST_DIMENSIONS = vector::hnsw::MAX_SEGMENT_DIMENSIONS;
inline constexpr std::uint64_t MAX_MANIFEST_SEGMENT_CAPACITY = vector::hnsw::MAX_SEGMENT_CAPACITY;
// Largest manifest the loader reads; a larger file is damaged (a million
// segment ids take well under 32 MiB).
inline constexpr std::uint64_t MAX_MANIFEST_BYTES = std::uint64_t{64} << 20;

// "segment_{id}.bin".
std::string segment_file_name(std::uint64_t id);
// "mutable_{generation}.bin".
std::string mutable_file_name(std::uint64_t generation);
// The id of a "segment_{id}.bin" name: an optional "+", then one or more
// ASCII digits whose value fits 64 bits; anything else gives none.
std::optional<std::uint64_t> parse_segment_file_id(std::string_view name);

// ---- segment file ----------------------------------------------------------------

// Writes `segment`'s file under a temporary name, syncs and renames it over
// `path`; gives the file's checksum (XXH3-64).
Result<std::uint64_t, HNSWError> save_segment_file(const std::filesystem::path& path, const FrozenSegment& segment);
// Reads and checks a segment file (version 1 or 2); with `checksum`, the
// whole file must hash to it (XXH3-64), else a Storage error.
Result<FrozenSegment, HNSWError> read_segment_file(const std::filesystem::path& path,
                                                   std::optional<std::uint64_t> checksum = std::nullopt);

// ---- manifest -----------------------------------------------------------------------

// The manifest's "mutable_segment" entry: the file of the mutable segment as
// a save left it, and what rebuilds the segment around it.
struct MutableSegmentEntry {
  std::uint64_t generation = 0;  // names the file
  std::uint64_t checksum = 0;
  std::uint64_t capacity = 0;
  std::uint64_t rng_state = 0;   // the graph's level draws go on from here

  bool operator==(const MutableSegmentEntry&) const = default;
};

// What a manifest holds.
struct ManifestContents {
  SegmentConfig config{128};
  MergePolicy merge_policy;
  std::uint64_t next_segment_id = 0;
  std::uint64_t generation = 0;
  std::vector<std::uint64_t> segment_ids;
  // "segment_checksums": XXH3-64 of each listed file, parallel to
  // segment_ids; none for a directory written without them.
  std::optional<std::vector<std::uint64_t>> checksums;
  // None: the directory holds frozen segments only.
  std::optional<MutableSegmentEntry> mutable_segment;
  // "database_id" (32 hex digits) and "checkpoint_generation": the database
  // and the data file checkpoint the save was made for; none for a
  // directory written without them (or with either unreadable).
  std::optional<HistoryStamp> stamp;
};

// A checksum as "segment_checksums" writes it: 16 lower-case hex digits.
std::string checksum_text(std::uint64_t checksum);
std::optional<std::uint64_t> parse_checksum_text(std::string_view text);

// The manifest of `manager` listing `segment_ids`.
// With `checksums` (parallel to segment_ids) it also holds
// "segment_checksums": {"<id>": "<hex>"} (an empty object for no segment);
// with `mutable_segment`,
// "mutable_segment": {"generation", "checksum" (hex), "capacity", "rng_state"};
// with `stamp`, "database_id" and "checkpoint_generation".
nlohmann::json build_manifest(const SegmentManager& manager, std::span<const std::uint64_t> segment_ids,
                              std::optional<std::span<const std::uint64_t>> checksums = std::nullopt,
                              const std::optional<MutableSegmentEntry>& mutable_segment = std::nullopt,
                              const std::optional<HistoryStamp>& stamp = std::nullopt);
// Pretty-printed, keys ascending, two-space indent, no final newline, with
// "manifest_checksum" added.
std::string render_manifest(const nlohmann::json& manifest);
// Lenient per key (absent or ill-typed keys take their defaults), then
// bounded: a configuration no graph could be built from is a Storage error.
Result<SegmentConfig, HNSWError> parse_config(const nlohmann::json& manifest);
// `value` is the "merge_policy" member, or null when absent.
MergePolicy parse_merge_policy(const nlohmann::json* value);
// Parses manifest text; Storage "Failed to parse manifest: {}" on bad JSON
// (the parser's text escaped), "Manifest checksum mismatch: the file is
// damaged" when its "manifest_checksum" does not match.
Result<ManifestContents, HNSWError> parse_manifest(std::string_view text);

// ---- directory --------------------------------------------------------------------

// Advances the generation (even if a later step fails) and writes the
// directory, skipping the files an earlier save or load by this manager left
// there unchanged. The manifest carries `stamp` when given.
Result<void, HNSWError> save_segment_directory(SegmentManager& manager, const std::filesystem::path& dir,
                                               const std::optional<HistoryStamp>& stamp = std::nullopt);
// The generation in `dir`'s manifest, if one can be read.
std::optional<std::uint64_t> saved_directory_generation(const std::filesystem::path& dir);
// The manifest of `dir`, if one can be read.
std::optional<ManifestContents> saved_directory_manifest(const std::filesystem::path& dir);
// A manager with the directory's frozen segments and its mutable segment
// (empty when the manifest has none), or an error; nothing on disk changes.
// Each segment file listed with a checksum is verified; with
// `require_checksums`, a manifest without them is refused. With `rows` (the
// record table) the full-precision segments borrow their vectors from it
// (SegmentManager::borrow_vectors), files of either record layout; without,
// a file whose records hold no vectors is refused. With `expected` (the
// settings the data file builds its graph with), a manifest whose dimension,
// metric, m, ef_construction, max_level or SQ8 flag differ is refused before
// any segment file is read; every file's header is checked against the
// manifest before anything is allocated for its records.
Result<SegmentManager, HNSWError> load_segment_directory(const std::filesystem::path& dir,
                                                         bool require_checksums = false,
                                                         const VectorRows* rows = nullptr,
                                                         const SegmentConfig* expected = nullptr);

}  // namespace kelvara::storage
