// DiskDatabase: one database on disk, owned in one place. It resolves the
// database's files (DatabasePaths), creates or opens the data file
// (kelv::KelvFile, which holds the database's lock) and then its log
// (kelv::Wal), hands the log's entries to the opener's replay, saves and loads the segment directory
// (segment_directory.h), keeps the graph's generations, and runs the flush.
// Every byte goes through the file layer (src/io) and its fault seam.
//
// Durable order of a flush (flush() below runs it, and nothing else writes
// these files):
//   1. the text index commits, while the log still holds every write whose
//      text it makes durable (an open re-indexes the text of the writes it
//      replays);
//   2. the segment directory is saved and synced: the mutable segment as it
//      is, and only the segment files not already there (a frozen segment
//      never changes), under a generation past every one this database has
//      shown;
//   3. the data file's checkpoint, which records that generation and the
//      checksum of its vector region, is written under "{data}.tmp", synced,
//      renamed into place (the lock taken on the new file before the
//      rename), the directory synced;
//   4. only then is the log emptied, marked with a checkpoint entry and
//      synced.
// A failure at any step stops the flush there: the log keeps its entries
// until step 4. A crash at any point reopens with every acknowledged write:
// before the rename the old data file and the whole log stand; after it the
// new file holds everything the log may still repeat. A segment directory
// whose generation the data file does not record is never reused (the
// opener rebuilds the graph), and no save reuses a generation at or below
// the largest the data file or the directory has shown.
//
// Thread safety: one thread at a time (the store's write lock).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kelv/kelv_file.h"
#include "kelv/wal.h"
#include "storage/database_paths.h"
#include "types/error.h"
#include "types/result.h"
#include "vector/hnsw/error.h"
#include "vector/hnsw/segment_manager.h"

namespace kelvara::storage {

// A graph failure as the store reports it: its own text, of kind NotFound (a
// missing vector or node), Corruption (stored graph bytes), Io, Internal, or
// InvalidArgument for the rest.
Error graph_error(const vector::hnsw::HNSWError& e);

// What a flush writes beyond the text index, prepared by the store.
struct FlushPlan {
  // Step 1; none: no text index.
  std::function<StoreResult<void>()> commit_text;
  // After step 1: whether the files would come out as the last checkpoint
  // left them (then nothing more is written, unless the log needs the
  // checkpoint's reset after a failed write).
  std::function<bool()> unchanged;
  // Memory-only preparation before any file is written: the data file's
  // settings and the checkpoint's options. A failure here touches nothing.
  std::function<StoreResult<kelv::CheckpointOptions>(kelv::KelvFile&)> prepare;
  // Step 2's graph; none: no graph to reuse (generation 0 is recorded).
  vector::hnsw::SegmentManager* graph = nullptr;
  // Step 3's records.
  kelv::CheckpointData data;
};

class DiskDatabase {
 public:
  DiskDatabase(DiskDatabase&&) noexcept = default;
  DiskDatabase& operator=(DiskDatabase&&) noexcept = default;
  DiskDatabase(const DiskDatabase&) = delete;
  DiskDatabase& operator=(const DiskDatabase&) = delete;

  // A new database at `path` ("db" or "db.kelv"): its data file, complete
  // and synced, and an empty log. Refused by name when the directory that
  // would hold the data file does not exist ("Directory '{dir}' does not
  // exist"), and when the data file exists.
  static StoreResult<DiskDatabase> create(std::string_view path, const kelv::KelvCreateOptions& options);
  // The database at `path`: its data file locked and validated, then (only
  // with the data file known good) its log checked to its last whole group
  // (a torn tail cut, a damaged end set aside). Every failure leaves no lock
  // behind.
  static StoreResult<DiskDatabase> open(std::string_view path);
  // open() when the data file exists, else create() with `options`.
  static StoreResult<DiskDatabase> open_or_create(std::string_view path, const kelv::KelvCreateOptions& options);
  // Whether a database (its data file) exists at `path`.
  static bool exists(std::string_view path);

  const DatabasePaths& paths() const { return paths_; }
  kelv::KelvFile& file() { return file_; }
  const kelv::KelvFile& file() const { return file_; }
  // The log: writes append to it (one group, one sync per write).
  kelv::Wal& log() { return log_; }
  const kelv::Wal& log() const { return log_; }

  // ---- recovery ----
  // Hands every entry the log holds past the last checkpoint to `apply`, in
  // order; stops at the first failure.
  StoreResult<void> replay_log(const std::function<StoreResult<void>(const kelv::WalEntry&)>& apply) const;

  // ---- graph ----
  // The generation the last checkpoint recorded for the segment directory
  // (0: none).
  std::uint64_t recorded_generation() const;
  // No save may reuse a generation at or below this: the largest the data
  // file or the directory has shown.
  std::uint64_t generation_floor() const { return generation_floor_; }

  // ---- text index ----
  // Whether text search is on: the data file's "text_search" is 1, or (a
  // file from before that setting) the text index directory exists.
  bool has_text_index() const;

  // ---- flush ----
  // Runs the durable order above.
  StoreResult<void> flush(FlushPlan& plan);

 private:
  DiskDatabase(DatabasePaths paths, kelv::KelvFile file, kelv::Wal log);
  // Step 2: saves `graph` under a generation past the floor; gives it.
  StoreResult<std::uint64_t> save_graph(vector::hnsw::SegmentManager& graph);

  DatabasePaths paths_;
  kelv::KelvFile file_;
  kelv::Wal log_;
  std::uint64_t generation_floor_ = 0;
};

}  // namespace kelvara::storage
