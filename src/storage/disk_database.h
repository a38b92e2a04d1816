// DiskDatabase: one database on disk, owned in one place. It resolves the
// database's files (DatabasePaths), creates or opens the data file
// (kelv::KelvFile, which holds the database's lock) and then its log
// (kelv::Wal), hands the log's entries to the opener's replay, saves and loads the segment directory
// (segment_directory.h), keeps the graph's generations, and runs the flush.
// Every byte goes through the file layer (src/io) and its fault seam.
//
// Durable order of a flush (flush() below runs it, or its steps one by
// one for a checkpoint that lets writes go on; nothing else writes these
// files):
//   0. the cut, with no write in flight: where the log ends now
//      (kelv::WalCut). Every entry before it is in the state the checkpoint
//      writes; writes made after it go on into the log while steps 2-3 run
//      (the store hands those steps a snapshot of the cut's state);
//   1. the text index commits, while the log still holds every write whose
//      text it makes durable (an open re-indexes the text of the writes it
//      replays);
//   2. the segment directory is saved and synced: the mutable segment as it
//      is, and only the segment files not already there (a frozen segment
//      never changes), under a generation past every one this database has
//      shown;
//   3. the data file's checkpoint, which records that generation, in one of
//      two forms (kelv/format.h):
//      appended, while the store's slots below the file's slot count are
//      still the file's (no compaction since), the file's manifests were
//      read whole and number fewer than MAX_MANIFEST_CHAIN, and it holds no
//      token data:
//        a. bytes a cut-short append left past the last footer are cut off;
//        b. the new slots' records and a manifest chained to the previous
//           one are written after the last footer, and the file is synced;
//        c. the new footer is written as the last 64 bytes, and the file is
//           synced: only now does the checkpoint stand;
//      whole, otherwise (its checksummed vector region, every record, the
//      metadata index): written under "{data}.tmp" and synced while step 2
//      runs on a thread of its own (the temporary is nothing an open reads),
//      then, once step 2 is durable, renamed into place (the lock taken on
//      the new file before the rename), the directory synced;
//   4. only then, with no write in flight, is the log restarted: a new log
//      holding a checkpoint entry and then the entries after the cut
//      (copied whole, groups intact) is written under "{log}.tmp", synced,
//      renamed over the log, and the directory synced.
// A failure at any step stops the flush there: the log keeps its entries
// until the rename of step 4 (a failed append is cut back, or cut by the
// next one). A crash at any point reopens with every acknowledged write:
//   - before 3c is durable (or, whole, before the rename) the previous
//     checkpoint stands and the whole log with it: an open that finds the
//     file's last 64 bytes not a footer of a whole checkpoint reads to the
//     last footer that is (the previous one, which the append never
//     touched), and replays the log;
//   - after it and before step 4's rename, the new checkpoint stands beside
//     the whole old log: the open replays all of it, the entries before the
//     cut again (each writes or deletes one record whole, so replaying them
//     over a state that already holds them and the later ones leaves every
//     record as the later ones left it), then those after the cut;
//   - after the rename, the new log holds exactly the writes the checkpoint
//     lacks.
// A segment directory whose generation the data file does not record is
// never reused (the opener rebuilds the graph), and no save reuses a
// generation at or below the largest the data file or the directory has
// shown. Damage that cuts the file back to an earlier checkpoint after step
// 4 is refused by the history checks below (the log follows a later one),
// and so is a cut-short end without a stamped log beside it.
//
// History: the data file carries the database's id (drawn at creation; a
// file without one gets one at its next checkpoint) and its checkpoint
// generation (types/history.h). Each flush stamps the text index (step 1)
// and the manifest (step 2) with the generation the checkpoint of step 3
// will record, and the log's first entry (step 4, and at creation) with
// the checkpoint it follows. So, at open:
//   - a log, segment directory or text index beside a missing data file is
//     refused before anything is written (a log that holds no write is
//     nothing to lose: a new database replaces it);
//   - a log of another database, or one that follows a later checkpoint
//     than the data file's, is refused: the data file is not this log's;
//   - a manifest of this database made for a checkpoint past the next one
//     is refused: the data file is older than the directory (the directory
//     of step 2 is at most one ahead after a crash, and then the log of the
//     checkpoint before is beside it); with no stamped log, one made for
//     any later checkpoint is refused;
//   - a log missing or without its stamp is reported (log_lost()): the
//     writes after the data file's checkpoint may be lost;
//   - a manifest that is damaged (it does not parse, or fails its own
//     checksum) decides nothing: the opener rebuilds the graph;
//   - a manifest of another database, or one older than the data file
//     records it, is set aside: the opener rebuilds the graph and says so;
//   - the text index is checked by the opener (text_index_out_of_history).
// A log stamped before the data file's checkpoint is the one a crash
// before step 4 leaves: its entries are already in the data file, and
// replaying them again changes nothing.
//
// Thread safety: one thread at a time, but for this: between the cut and
// step 4 writes append to the log (one group at a time, under the store's
// gate) while the checkpointing thread runs steps 2-3, which touch neither
// the log nor anything the writes touch. A whole step 3 runs beside step 2:
// the directory's save on a thread of its own (the graph and the directory
// only), the data file's on the calling thread (the records and the
// temporary file only).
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
#include "types/history.h"
#include "types/result.h"
#include "vector/hnsw/error.h"
#include "vector/hnsw/segment_manager.h"

namespace kelvara::storage {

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
  // Filled by begin_checkpoint(): prepare's options.
  kelv::CheckpointOptions options;
};

class DiskDatabase {
 public:
  DiskDatabase(DiskDatabase&&) noexcept = default;
  DiskDatabase& operator=(DiskDatabase&&) noexcept = default;
  DiskDatabase(const DiskDatabase&) = delete;
  DiskDatabase& operator=(const DiskDatabase&) = delete;

  // A new database at `path` ("db" or "db.kelv"): its data file, complete
  // and synced, with a new database id, and a log holding only its stamp.
  // Refused by name when the directory that would hold the data file does
  // not exist ("Directory '{dir}' does not exist"), when the data file
  // exists, and (kind Corruption, nothing written) when a log holding
  // writes, a segment directory or a text index of a database at the path
  // remains.
  static StoreResult<DiskDatabase> create(std::string_view path, const kelv::KelvCreateOptions& options);
  // The database at `path`: its data file locked and validated, its log and
  // segment directory checked against its history (see above; a refusal
  // writes nothing), then (only with the data file known good) its log
  // checked to its last whole group (a torn tail cut, a damaged end set
  // aside). Every failure leaves no lock behind.
  static StoreResult<DiskDatabase> open(std::string_view path);
  // open() up to the log: the data file locked and validated (its settings
  // against its records), the log and the segment directory checked against
  // its history, and nothing written. The log is opened by open_log(), once
  // the caller has checked what else it reads, so that a refused open
  // writes nothing; log() may not be used before.
  static StoreResult<DiskDatabase> open_unlogged(std::string_view path);
  // Opens the log of open_unlogged() (nothing when it is open): cuts a torn
  // tail, sets a damaged end aside, and stamps a log found missing or
  // without its stamp (log_lost()) with the data file's checkpoint.
  StoreResult<void> open_log();
  // A failure to read the data file at `data_file`: damage (kind
  // Corruption) as "The data file '{data_file}' is damaged: {fault}", other
  // failures as the file layer gives them.
  static Error data_file_error(const std::string& data_file, const io::IoError& e);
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

  // ---- history ----
  // The database and the checkpoint the data file is at.
  HistoryStamp stamp() const;
  // The stamp of the checkpoint the next flush writes.
  HistoryStamp next_stamp() const;
  // Why the open set the segment directory aside (another database's, or
  // older than the data file records): the graph is rebuilt, never loaded
  // from it; none when the directory may be used.
  const std::optional<std::string>& segments_set_aside() const { return segments_set_aside_; }
  // Set when the open found the log missing or without its stamp (emptied,
  // zeroed, cut inside its first entry) beside a data file that keeps its
  // history: says that writes made after the data file's checkpoint may be
  // lost, naming both files.
  const std::optional<std::string>& log_lost() const { return log_lost_; }
  // Why a text index committed with `stamp` is not this data file's: of
  // another database, or committed before the data file's checkpoint (a
  // flush commits the text index before its checkpoint). None: it may be.
  std::optional<std::string> text_index_out_of_history(const std::optional<HistoryStamp>& stamp) const;

  // ---- text index ----
  // Whether text search is on: the data file's "text_search" is 1, or (a
  // file from before that setting) the text index directory exists.
  bool has_text_index() const;

  // ---- flush ----
  // Runs the durable order above with no write in flight: the cut is the
  // log's end at step 4.
  StoreResult<void> flush(FlushPlan& plan);
  // The same, step by step, for a checkpoint that lets writes go on between
  // the cut and step 4. begin_checkpoint: step 1 and the preparation (false:
  // the files stand as the last checkpoint left them, nothing more to
  // write); write_checkpoint: steps 2-3; restart_log: step 4, keeping the
  // entries after `cut`. The caller takes the cut (log().cut()) with no
  // write in flight, and calls restart_log with none in flight either.
  StoreResult<bool> begin_checkpoint(FlushPlan& plan);
  StoreResult<void> write_checkpoint(FlushPlan& plan);
  StoreResult<void> restart_log(const kelv::WalCut& cut);

 private:
  DiskDatabase(DatabasePaths paths, kelv::KelvFile file, kelv::Wal log);
  // Step 2: saves `graph` under a generation past the floor; gives it.
  StoreResult<std::uint64_t> save_graph(vector::hnsw::SegmentManager& graph);

  DatabasePaths paths_;
  kelv::KelvFile file_;
  kelv::Wal log_;
  std::uint64_t generation_floor_ = 0;
  // The data file's checkpoint generation as written.
  std::uint64_t checkpoint_generation_ = 0;
  // Whether the data file on disk holds the database id (a file made before
  // ids were kept gets one at its next checkpoint).
  bool id_recorded_ = true;
  std::optional<std::string> segments_set_aside_;
  std::optional<std::string> log_lost_;
  // False from open_unlogged() until open_log().
  bool log_open_ = true;
};

}  // namespace kelvara::storage
