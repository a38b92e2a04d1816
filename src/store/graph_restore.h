// Restoring a persistent store's graph at open: the saved segment directory
// is reused only when it is provably the graph of the records being opened,
// otherwise the graph is rebuilt from the records. Never a stale graph.
//
// The directory is the graph of a checkpoint when the checkpoint recorded the
// directory's generation ("segments_generation", nonzero) and every segment
// file matches the checksum its manifest holds. The flush saves and syncs the
// directory before the checkpoint that records its generation, and every
// save advances the generation past any the database has shown
// (storage/disk_database.h), so a save that died part-way never matches a
// recorded generation.
//
// Reuse then also needs, against the records rebuilt from that checkpoint
// (`snapshot_slots` slots) and changed by the log replay:
//   1. the manifest's configuration is the one the store builds with
//      (dimension, metric, m, ef_construction, max_level, SQ8);
//   2. no node names a slot at or past `snapshot_slots`;
//   3. every live slot below `snapshot_slots` is held by some node.
// Live slots the replay appended (at or past `snapshot_slots`) are then
// inserted into the loaded graph in one batch on the worker pool; tombstoned slots' nodes stay, as they do
// in a running store (searches drop dead slots).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "store/layers.h"
#include "types/error.h"
#include "vector/hnsw/segment.h"
#include "vector/hnsw/segment_manager.h"
#include "store/record_store.h"

namespace kelvara::store {

struct GraphRestore {
  // None when there is nothing to index (no live record or dimension 0).
  std::optional<hnsw::SegmentManager> segments;
  bool reused = false;
  // Why the saved directory was not reused (empty when reused or absent).
  std::string rebuild_reason;
  // The directory the data file records could not be read (damaged,
  // missing files, a header that does not fit the records' settings): the
  // graph was rebuilt, and the open says so.
  bool damaged = false;
};

// Loads `dir` when it passes every check above, else builds the graph over
// the live records with `config`. Fails only when the build fails ("Segment
// build failed: {}").
StoreResult<GraphRestore> restore_graph(const RecordStore& records, const hnsw::SegmentConfig& config,
                                        const std::filesystem::path& dir, std::uint64_t stored_generation,
                                        std::uint64_t snapshot_slots);

}  // namespace kelvara::store
