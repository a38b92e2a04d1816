// The write-ahead log's byte forms: the entry header and the payloads of
// insert and delete entries. All integers little-endian; CRC-32 as zlib
// computes it.
//
// A log is a sequence of entries, each a 20-byte header followed by its
// data; the first entry of a fresh log is a checkpoint.
//
// Entry header:
//   offset  size  field
//   0       1     entry type: 1 insert, 2 delete, 100 checkpoint (3 and 4
//                 are known but never written)
//   1       1     group flag: WAL_GROUP_CONTINUES when more entries of the
//                 same group follow, 0 for the last or a lone entry
//   2       2     reserved, zero
//   4       8     timestamp (u64)
//   12      4     data length (u32), at most MAX_WAL_DATA_LEN
//   16      4     CRC-32 of the data (0 when there is none)
// Until its group commits, the first header of a group holds
// WAL_PENDING_GROUP in bytes 0..3 instead of type, flag and reserved bytes.
//
// Insert data (id length L, n floats, metadata length M):
//   offset        size  field
//   0             4     L (u32), at most MAX_ID_LENGTH
//   4             L     id, UTF-8
//   4+L           1     marker: 0, or WAL_MARKER_TOKENS when a token tail
//                       follows the metadata
//   5+L           4     n (u32), at most MAX_VECTOR_LENGTH
//   9+L           4n    vector, f32 each
//   9+L+4n        4     M (u32), at most MAX_METADATA_LENGTH
//   13+L+4n       M     metadata, JSON text (none when M is 0)
//   13+L+4n+M           the tail: every remaining byte
// Delete data: L (u32) and the id, as above.
//
// Checkpoint data: nothing (logs written before the history stamp existed),
// or the stamp of the checkpoint the log follows (types/history.h):
//   offset  size  field
//   0       8     database id, high half (u64)
//   8       8     database id, low half (u64)
//   16      8     checkpoint generation (u64)
// A flush empties the log and writes a stamped checkpoint first, as does the
// creation of a database, so the stamp of a log is its first entry.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kelvara::kelv {

// ---- entry header ----
inline constexpr std::size_t WAL_TYPE_OFFSET = 0;
inline constexpr std::size_t WAL_GROUP_FLAG_OFFSET = 1;
inline constexpr std::size_t WAL_RESERVED_OFFSET = 2;
inline constexpr std::size_t WAL_RESERVED_SIZE = 2;
inline constexpr std::size_t WAL_TIMESTAMP_OFFSET = 4;
inline constexpr std::size_t WAL_DATA_LEN_OFFSET = 12;
inline constexpr std::size_t WAL_CHECKSUM_OFFSET = 16;
inline constexpr std::size_t WAL_HEADER_SIZE = 20;
static_assert(WAL_GROUP_FLAG_OFFSET == WAL_TYPE_OFFSET + 1);
static_assert(WAL_RESERVED_OFFSET == WAL_GROUP_FLAG_OFFSET + 1);
static_assert(WAL_TIMESTAMP_OFFSET == WAL_RESERVED_OFFSET + WAL_RESERVED_SIZE);
static_assert(WAL_DATA_LEN_OFFSET == WAL_TIMESTAMP_OFFSET + 8);
static_assert(WAL_CHECKSUM_OFFSET == WAL_DATA_LEN_OFFSET + 4);
static_assert(WAL_HEADER_SIZE == WAL_CHECKSUM_OFFSET + 4);

// The first four bytes of a group's first header until the group commits:
// no valid header starts so, and no single damaged byte makes one do so.
inline constexpr std::array<std::uint8_t, 4> WAL_PENDING_GROUP = {0xFF, 'g', 'r', 'p'};
static_assert(WAL_PENDING_GROUP.size() == WAL_TIMESTAMP_OFFSET);
// The group flag of a group's entries but its last: more of the group
// follow. 0 (as in every entry written alone) ends a group.
inline constexpr std::uint8_t WAL_GROUP_CONTINUES = 1;

// ---- limits ----
inline constexpr std::uint32_t MAX_WAL_DATA_LEN = 104857600;
inline constexpr std::uint32_t MAX_ID_LENGTH = 65536;
inline constexpr std::uint32_t MAX_VECTOR_LENGTH = 1048576;
inline constexpr std::uint32_t MAX_METADATA_LENGTH = 16777216;

// ---- insert and delete data ----
inline constexpr std::size_t WAL_LENGTH_FIELD_SIZE = 4;  // L, n and M
inline constexpr std::size_t WAL_MARKER_SIZE = 1;
inline constexpr std::size_t WAL_FLOAT_SIZE = 4;
// The marker byte of an insert whose token tail follows the metadata.
inline constexpr std::uint8_t WAL_MARKER_TOKENS = 1;

// The bytes of an insert's data: id, vector, metadata and tail.
constexpr std::uint64_t wal_insert_size(std::uint64_t id_len, std::uint64_t floats, std::uint64_t metadata_len,
                                        std::uint64_t tail_len) {
  return WAL_LENGTH_FIELD_SIZE + id_len + WAL_MARKER_SIZE + WAL_LENGTH_FIELD_SIZE + WAL_FLOAT_SIZE * floats +
         WAL_LENGTH_FIELD_SIZE + metadata_len + tail_len;
}
// An insert of the id "a", two floats and "{}": 4 + 1 + 1 + 4 + 8 + 4 + 2.
static_assert(wal_insert_size(1, 2, 2, 0) == 24);

// ---- checkpoint data ----
inline constexpr std::size_t WAL_STAMP_ID_HIGH_OFFSET = 0;
inline constexpr std::size_t WAL_STAMP_ID_LOW_OFFSET = 8;
inline constexpr std::size_t WAL_STAMP_GENERATION_OFFSET = 16;
inline constexpr std::uint32_t WAL_CHECKPOINT_STAMP_SIZE = 24;
static_assert(WAL_STAMP_ID_LOW_OFFSET == WAL_STAMP_ID_HIGH_OFFSET + 8);
static_assert(WAL_STAMP_GENERATION_OFFSET == WAL_STAMP_ID_LOW_OFFSET + 8);
static_assert(WAL_CHECKPOINT_STAMP_SIZE == WAL_STAMP_GENERATION_OFFSET + 8);

}  // namespace kelvara::kelv
