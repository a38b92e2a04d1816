// The write-ahead log: every change between two checkpoints, appended beside
// the data file ("{base}.wal") so that a synced write survives a crash. A
// plain sequence of entries from offset 0, no file header:
//
//   entry header (20 bytes, little-endian)
//     0   1  entry type (1 insert, 2 delete, 3, 4 never written, 100 checkpoint)
//     1   3  zero
//     4   8  timestamp: sequence number, restarting at 0 after a checkpoint
//     12  4  data_len (at most 100 MiB)
//     16  4  CRC-32 of the data (0 for empty data)
//   data (data_len bytes)
//     insert: u32 id length, id, u8 0, u32 n, n × f32, u32 metadata length, JSON
//     delete: u32 id length, id
//
// Opening cuts a torn tail (a partial header or body, a zero-filled or
// otherwise unframeable end) back to the last whole entry and syncs, so new
// entries always follow whole ones. A whole entry whose CRC fails is skipped
// by the reader. A failed write or sync poisons the handle: nothing more is
// appended until truncate() empties the log (after a checkpoint).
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

namespace kelvara::kelv {

inline constexpr std::size_t WAL_HEADER_SIZE = 20;
inline constexpr std::size_t WAL_BUFFER_SIZE = 8192;
inline constexpr std::uint32_t MAX_WAL_DATA_LEN = 104857600;
inline constexpr std::uint32_t MAX_ID_LENGTH = 65536;
inline constexpr std::uint32_t MAX_VECTOR_LENGTH = 1048576;
inline constexpr std::uint32_t MAX_METADATA_LENGTH = 16777216;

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
  static WalEntry checkpoint();
  // Empty data with checksum 0, or the CRC-32 of the data equal to checksum.
  bool verify() const;
};

// Reserved-byte value of an insert entry whose token tail follows the metadata.
inline constexpr std::uint8_t WAL_MARKER_TOKENS = 1;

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

// What Wal::open found.
struct WalOpenReport {
  std::uint64_t original_length = 0;
  std::uint64_t kept_length = 0;  // < original_length when a torn tail was cut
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

  // Opens (creating when missing, never truncating) and scans the headers;
  // cuts and syncs a torn tail.
  static io::IoResult<Wal> open(std::string path);

  // Buffered; nothing is synced. next_timestamp advances even on failure.
  io::IoResult<void> append(WalEntry entry);
  // Starts a group: the entries appended until the next sync() are replayed
  // all or none (a batch may spill past the buffer, and a process killed
  // between two spills must not leave half a batch to replay). The group's
  // first type byte goes to disk as 0, a header no reader frames, so an
  // open cuts the whole group away; sync() writes out the group, then the
  // real type byte, then syncs once. (A power loss during that one sync may
  // still persist the type byte without a later page of the group: the
  // batch was not acknowledged, but part of it can come back.)
  void begin_group();
  // Drops an open group that is not to be committed (its batch failed):
  // buffered entries are discarded and any already written are cut off the
  // file, so a later sync cannot make them durable. A failed cut poisons.
  io::IoResult<void> abandon_group();
  // Writes out the buffer and fsyncs; commits an open group.
  io::IoResult<void> sync();
  // Empties the log (what is buffered is dropped: a checkpoint holds it) and
  // clears the poisoned state.
  io::IoResult<void> truncate();

  // The whole valid entries after the last valid checkpoint entry, in file
  // order (all valid entries without one). Reads the file, not the buffer.
  io::IoResult<std::vector<WalEntry>> pending_entries() const;

  const std::string& path() const { return path_; }
  std::uint64_t next_timestamp() const { return next_timestamp_; }
  std::uint64_t entry_count() const { return entry_count_; }
  bool poisoned() const { return poisoned_; }
  const WalOpenReport& open_report() const { return report_; }

  static constexpr std::string_view MSG_POISONED =
      "Write-ahead log is unusable after a failed write or sync; flush to recover";

 private:
  io::IoResult<void> write_out_buffer();
  io::IoError poison(io::IoError e);

  io::File file_;
  std::string path_;
  std::uint64_t next_timestamp_ = 0;
  std::uint64_t entry_count_ = 0;
  std::vector<std::uint8_t> buf_;
  std::uint64_t file_end_ = 0;  // where the buffer's bytes go; = file length when healthy
  bool poisoned_ = false;
  // An open group: where its first byte lies in the file, that byte's real
  // value, and how many entries it holds.
  std::optional<std::uint64_t> group_start_;
  std::uint8_t group_type_ = 0;
  std::uint64_t group_entries_ = 0;
  WalOpenReport report_;
};

}  // namespace kelvara::kelv
