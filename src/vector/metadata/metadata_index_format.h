// The byte form of the metadata index: its constants, shared by the writer
// and the reader (metadata_index_bytes.cc). The data file stores it inside
// its manifest, whose checksum covers it.
//
// Layout (all integers little-endian, no padding):
//   offset 0   4  magic "KMIX"
//          4   2  format version (1)
//          6   2  zero
//          8   4  field count
//   per field:    u32 name length, name (UTF-8), u8 kind (FIELD_KIND_*), body
//   Keyword 0:    u32 term count; per term: u32 length, term (UTF-8),
//                 u32 bitmap length, bitmap
//   Boolean 1:    u32 true-bitmap length, bitmap, u32 false-bitmap length, bitmap
//   Numeric 2:    u32 entry count; per entry in ascending key order:
//                 f64 key, u32 bitmap length, bitmap
//   then, when there are numeric fields, their number representations:
//                 "NREP", u32 numeric field count; per numeric field:
//                 u32 name length, name, u32 bitmap length, bitmap of the
//                 slots holding an integral float (7.0 rather than 7)
// Bitmaps are in the Roaring portable serialisation.
//
// Earlier forms have no header: they begin with the field count, which is
// at most MAX_FIELD_COUNT and so never reads as the magic; the earliest
// also ends after the fields (no "NREP" section).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvara::vector::metadata {

inline constexpr std::uint8_t INDEX_MAGIC[4] = {'K', 'M', 'I', 'X'};
inline constexpr std::uint16_t INDEX_FORMAT_VERSION = 1;
namespace index_offset {
inline constexpr std::size_t MAGIC = 0, VERSION = 4, RESERVED = 6, FIELD_COUNT = 8;
}
inline constexpr std::size_t INDEX_HEADER_SIZE = 8;
static_assert(index_offset::VERSION == sizeof INDEX_MAGIC);
static_assert(index_offset::RESERVED == index_offset::VERSION + 2);
static_assert(index_offset::FIELD_COUNT == INDEX_HEADER_SIZE);

// A field's kind byte, written for each field.
inline constexpr std::uint8_t FIELD_KIND_KEYWORD = 0;
inline constexpr std::uint8_t FIELD_KIND_BOOLEAN = 1;
inline constexpr std::uint8_t FIELD_KIND_NUMERIC = 2;

// Reader limits.
inline constexpr std::uint64_t MAX_FIELD_COUNT = 10000;
inline constexpr std::uint64_t MAX_NAME_LENGTH = 65536;
inline constexpr std::uint64_t MAX_TERM_COUNT = 100000000;
inline constexpr std::uint64_t MAX_TERM_LENGTH = 65536;
inline constexpr std::uint64_t MAX_BITMAP_LENGTH = 16777216;
inline constexpr std::uint64_t MAX_ENTRIES_COUNT = 100000000;
// The magic read as an earlier form's field count is past its limit, so
// the two forms cannot be confused.
static_assert((std::uint32_t{INDEX_MAGIC[0]} | std::uint32_t{INDEX_MAGIC[1]} << 8 |
               std::uint32_t{INDEX_MAGIC[2]} << 16 | std::uint32_t{INDEX_MAGIC[3]} << 24) > MAX_FIELD_COUNT);
// Opens the section after the fields that the earliest form lacks: which
// slots of each numeric field hold integral floats.
inline constexpr std::uint8_t NUMBER_REPRESENTATIONS_TAG[4] = {'N', 'R', 'E', 'P'};

}  // namespace kelvara::vector::metadata
