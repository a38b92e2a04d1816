// The write-ahead log: every change between two checkpoints, appended beside
// the data file ("{base}.wal") so that a synced write survives a crash. A
// plain sequence of entries from offset 0, no file header: each a 20-byte
// header and its data (insert, delete, or a checkpoint carrying the history
// stamp of the checkpoint the log follows). The byte layout is in
// kelv/wal_format.h.
//
// Every write of the store is one group: its entries are appended, then
// committed with a single sync, and are replayed all or none. Every entry
// but a group's last says that more follow (readers that ignore byte 1 see
// plain entries). A failed write or sync rolls the group back (the log is
// cut to where the group began and synced); when even that fails, the next
// group or truncate repairs the log first.
//
// Opening checks every entry (header, length, CRC-32, payload) up to the
// first that fails and keeps the log to the end of the last whole group
// before it: nothing after it is replayed, so no group is split and no
// later write lands over a hole. What is cut is either a torn tail, cut
// silently (a partial header, a run of zero bytes, or a group never
// committed, as a crash leaves them), or damage: those bytes are moved to
// "{log}.damaged-{n}" (a new n each time, never overwriting) before the log
// is cut, and the open reports it.
//
// A checkpoint keeps the entries written after its cut: restart_after()
// writes a new log under "{log}.tmp" (its checkpoint entry, then those
// entries copied whole, groups intact), syncs it, renames it over the log
// and syncs the directory. A crash before the rename leaves the old log
// whole; after it, the new one.
//
// Thread safety: one thread at a time (the store's write lock).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "io/error.h"
#include "io/file.h"
#include "kelv/wal_format.h"
#include "types/history.h"

namespace kelvara::kelv {

inline constexpr std::size_t WAL_BUFFER_SIZE = 8192;

enum class WalEntryType : std::uint8_t {
  InsertNode = 1,
  DeleteNode = 2,
  UpdateNeighbors = 3,
  UpdateMetadata = 4,
  Checkpoint = 100,
};
std::optional<WalEntryType> wal_entry_type_from_byte(std::uint8_t b);

struct WalEntryHeader {
  WalEntryType entry_type = WalEntryType::Checkpoint;
  std::uint64_t timestamp = 0;
  std::uint32_t data_len = 0;
  std::uint32_t checksum = 0;

  std::array<std::uint8_t, WAL_HEADER_SIZE> to_bytes() const;
  // "Unknown WAL entry type: {}" for a type byte outside the five codes.
  // `bytes` must hold WAL_HEADER_SIZE bytes.
  static io::IoResult<WalEntryHeader> from_bytes(std::span<const std::uint8_t> bytes);
};

// Refuses what replay could not read back, before anything changes:
// "String ID length {} exceeds maximum {}", "Vector dimension {} exceeds
// maximum {}", "Metadata length {} exceeds maximum {}", and an id that is
// not UTF-8.
io::IoResult<void> check_insert_limits(std::string_view id, std::size_t vector_len, std::size_t metadata_len);

struct WalEntry {
  WalEntryHeader header;
  std::vector<std::uint8_t> data;

  // Empty metadata (or none) is written as length 0: no metadata. `marker`
  // goes in the reserved byte after the id and `tail` after the metadata
  // (a multi-vector record's tokens; readers that stop after the metadata
  // never see it).
  static io::IoResult<WalEntry> insert_node(std::string_view id, std::span<const float> vector,
                                            std::span<const std::uint8_t> metadata, std::uint8_t marker = 0,
                                            std::span<const std::uint8_t> tail = {});
  static io::IoResult<WalEntry> delete_node(std::string_view id);
  // With `stamp`, the checkpoint carries it (see the layout above).
  static WalEntry checkpoint(std::optional<HistoryStamp> stamp = std::nullopt);
  // Empty data with checksum 0, or the CRC-32 of the data equal to checksum.
  bool verify() const;
};

struct WalInsertData {
  std::string id;
  std::vector<float> vector;
  std::optional<std::vector<std::uint8_t>> metadata;
  std::uint8_t marker = 0;         // the reserved byte after the id
  std::vector<std::uint8_t> tail;  // every byte after the metadata
};
struct WalDeleteData {
  std::string id;
};

// Payload decoders: the limits above, "failed to fill whole buffer" when the
// data ends inside a field; bytes after the payload are ignored.
io::IoResult<WalInsertData> parse_wal_insert(std::span<const std::uint8_t> data);
io::IoResult<WalDeleteData> parse_wal_delete(std::span<const std::uint8_t> data);

// The stamp a checkpoint entry's data holds; none for an empty checkpoint
// or data of another size.
std::optional<HistoryStamp> parse_wal_checkpoint(std::span<const std::uint8_t> data);

// What a log file holds, read without changing anything: no file is
// created, nothing is cut.
struct WalSummary {
  bool exists = false;
  std::uint64_t length = 0;
  // The file holds nothing but whole checkpoint entries (or nothing at all):
  // no write to lose.
  bool holds_no_writes = true;
  // The first entry's stamp, when it is a whole checkpoint carrying one.
  std::optional<HistoryStamp> stamp;
};
io::IoResult<WalSummary> inspect_wal(const std::string& path);

// The damaged end of a log, moved beside it by Wal::open.
struct WalSetAside {
  std::string path;           // "{log}.damaged-{n}"
  std::uint64_t offset = 0;   // where in the log the damage began; the log now ends there
  std::uint64_t bytes = 0;    // how many bytes were moved
  std::uint64_t entries = 0;  // entries among them, as far as their headers frame (at least 1)
};

// Where the log ended at a moment with no group open: the entries before it
// are those a checkpoint taken then holds.
struct WalCut {
  std::uint64_t length = 0;
  std::uint64_t entries = 0;
};

// What Wal::open found.
struct WalOpenReport {
  std::uint64_t original_length = 0;
  std::uint64_t kept_length = 0;  // < original_length when a tail was cut
  std::optional<WalSetAside> set_aside;
};

class Wal {
 public:
  Wal() = default;
  Wal(Wal&&) noexcept = default;
  Wal& operator=(Wal&& o) noexcept;
  Wal(const Wal&) = delete;
  Wal& operator=(const Wal&) = delete;
  // Writes out the buffer (errors are lost: sync() is the durable path).
  ~Wal();

  // Opens (creating when missing, never truncating), checks every entry and
  // cuts what follows the first that fails (see above). Fails when a
  // damaged end cannot be set aside: nothing is cut then.
  static io::IoResult<Wal> open(std::string path);

  // Buffered; nothing is synced. next_timestamp advances even on failure.
  io::IoResult<void> append(WalEntry entry);
  // Writes out the buffer and fsyncs.
  io::IoResult<void> sync();

  // A group: the entries appended between begin_group() and
  // commit_group() are replayed all or none. A batch may spill past the
  // buffer, so the group's first header goes to disk as WAL_PENDING_GROUP,
  // which an open cuts with everything after it; commit_group() marks the
  // last entry as the group's end, writes out the group, then the real
  // first header bytes, then syncs once. A power loss during that sync that
  // keeps the first header but loses a later page leaves an entry that
  // fails its check inside the group, and the open cuts the whole group.
  //
  // begin_group() first repairs a log that an earlier failure left
  // unrestored; its failure means the log is still unusable.
  io::IoResult<void> begin_group();
  // On failure the group is rolled back: nothing of it stays in the file.
  io::IoResult<void> commit_group();
  // Drops the open group: buffered entries are discarded and any already
  // written are cut off the file, so no later sync makes them durable.
  io::IoResult<void> abandon_group();

  // Empties the log (what is buffered is dropped: a checkpoint holds it);
  // also repairs it.
  io::IoResult<void> truncate();

  // Where the log ends now; no group may be open.
  WalCut cut() const { return WalCut{length(), entry_count_}; }
  // Replaces the log by one that holds `checkpoint` (written with
  // timestamp 0) and then every entry after `cut`, byte for byte: written
  // under "{log}.tmp", synced, renamed over the log, the directory synced;
  // this object then appends to the new file. No group may be open. A
  // failure before the rename leaves the log as it was (a log that needed
  // repair is repaired first); after the rename the new log is in use, and
  // only the directory's sync failed.
  io::IoResult<void> restart_after(const WalCut& cut, WalEntry checkpoint);

  // The whole valid entries after the last checkpoint entry, in file order
  // (all of them without one). Reads the file, not the buffer.
  io::IoResult<std::vector<WalEntry>> pending_entries() const;

  const std::string& path() const { return path_; }
  std::uint64_t next_timestamp() const { return next_timestamp_; }
  std::uint64_t entry_count() const { return entry_count_; }
  // The log's length in bytes, buffered entries included.
  std::uint64_t length() const { return file_end_ + buf_.size(); }
  // A failed write or sync left bytes in the file that could not be cut
  // back: nothing is appended until a repair (begin_group) or truncate()
  // succeeds.
  bool needs_repair() const { return repair_to_.has_value(); }
  const WalOpenReport& open_report() const { return report_; }

  static constexpr std::string_view MSG_NEEDS_REPAIR =
      "Write-ahead log needs repair after a failed write or sync";

 private:
  io::IoResult<void> write_out_buffer();
  // Marks the file as holding unknown bytes after `good_end`.
  io::IoError fail(io::IoError e, std::uint64_t good_end);
  // Cuts the file back to `end` and syncs; on failure the log needs repair.
  io::IoResult<void> cut_back(std::uint64_t end);

  io::File file_;
  std::string path_;
  std::uint64_t next_timestamp_ = 0;
  std::uint64_t entry_count_ = 0;
  std::vector<std::uint8_t> buf_;
  std::uint64_t file_end_ = 0;   // where the buffer's bytes go
  std::uint64_t synced_end_ = 0;  // the file up to here is synced and whole
  // Set while the file may hold unknown bytes past this offset.
  std::optional<std::uint64_t> repair_to_;
  // An open group: where its first header lies in the file, that header's
  // real first bytes, where its last header lies, and how many entries it
  // holds.
  std::optional<std::uint64_t> group_start_;
  std::array<std::uint8_t, 4> group_head_{};
  std::uint64_t group_last_ = 0;
  std::uint64_t group_entries_ = 0;
  WalOpenReport report_;
};

}  // namespace kelvara::kelv
