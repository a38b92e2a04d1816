// Byte forms of a graph on disk: the segment file that frames one frozen
// graph and the auxiliary blob that carries what a NodeStorage keeps outside
// its records (SQ8 state, norms, code sums, upper-level lists). Constants,
// offset tables and the bounded little-endian readers shared by the writers
// and readers of both. All integers and floats little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "types/coding.h"
#include "types/result.h"

namespace kelvara::vector::hnsw::format {

// ---- Segment file ("segment_{id}.bin") --------------------------------------
//
//   offset            size          field
//   0                 8             magic "KVSEG\0\0\0"
//   8                 4             format version (u32): 2 written; 1 and 2 read
//   12                8             segment id (u64)
//   20                1             entry-point flag: 1 present, anything else none
//   21                E (0 or 4)    entry point node id (u32), only when the flag is 1
//   21+E              4             L_metric (u32)
//   25+E              L_metric      Metric, compact encoding (one varint)
//   25+E+Lm           4             L_params (u32)
//   29+E+Lm           L_params      HNSWParams, compact encoding
//   H=29+E+Lm+Lp      28            layout: len, node_size, neighbors_offset,
//                                   vector_offset, metadata_offset, dimensions,
//                                   max_neighbors (u32 each)
//   H+28              P             version 2: zeros up to the next multiple of 64
//   D=H+28+P          len*node_size node records
//   D+len*node_size   8             version 2: auxiliary length (u64)
//   then              that length   version 2: auxiliary blob
inline constexpr std::uint8_t SEGMENT_MAGIC[8] = {'K', 'V', 'S', 'E', 'G', 0, 0, 0};
inline constexpr std::uint32_t SEGMENT_VERSION = 2;
inline constexpr std::uint32_t SEGMENT_VERSION_V1 = 1;
inline constexpr std::size_t MAGIC_OFFSET = 0;
inline constexpr std::size_t MAGIC_SIZE = 8;
inline constexpr std::size_t VERSION_OFFSET = 8;
inline constexpr std::size_t SEGMENT_ID_OFFSET = 12;
inline constexpr std::size_t ENTRY_FLAG_OFFSET = 20;
inline constexpr std::size_t ENTRY_POINT_OFFSET = 21;
inline constexpr std::size_t ENTRY_POINT_SIZE = 4;
inline constexpr std::size_t LENGTH_FIELD_SIZE = 4;
inline constexpr std::size_t LAYOUT_VALUES = 7;
inline constexpr std::size_t LAYOUT_SIZE = LAYOUT_VALUES * 4;
inline constexpr std::size_t RECORD_ALIGNMENT = 64;
inline constexpr std::size_t AUX_LENGTH_SIZE = 8;
// Files are written and read through buffers of this size.
inline constexpr std::size_t IO_BUFFER_SIZE = 8192;
static_assert(VERSION_OFFSET == MAGIC_OFFSET + MAGIC_SIZE);
static_assert(SEGMENT_ID_OFFSET == VERSION_OFFSET + 4);
static_assert(ENTRY_FLAG_OFFSET == SEGMENT_ID_OFFSET + 8);
static_assert(ENTRY_POINT_OFFSET == ENTRY_FLAG_OFFSET + 1);
static_assert(LAYOUT_SIZE == 28);
// One metric byte and eight parameter bytes: the header ends at 70 (entry
// point) or 66 (none); both pad to 128.
static_assert(ENTRY_POINT_OFFSET + ENTRY_POINT_SIZE + 4 + 1 + 4 + 8 + LAYOUT_SIZE == 70);

// Zero bytes that bring `header_end` to the next multiple of 64.
constexpr std::size_t record_padding(std::size_t header_end) {
  return (RECORD_ALIGNMENT - header_end % RECORD_ALIGNMENT) % RECORD_ALIGNMENT;
}
static_assert(70 + record_padding(70) == 128 && 66 + record_padding(66) == 128);

// ---- Auxiliary blob -----------------------------------------------------------
//
//   field                size        content
//   storage mode         1           0 full precision, 1 SQ8 (read: 3 = full
//                                    precision, 2 retired, others invalid)
//   trained              1           1 when SQ8 parameters are trained
//   has parameters       1           1 when scale and offset follow
//   scale, offset        4 + 4       f32 each, only when has parameters is 1
//   norm count           8           u64, then that many f32 norms
//   sum count            8           u64, then that many i32 code sums
//   retired section A    10          zeros: u8, flag u8, u64 length
//   retired section B    26          zeros: u8, flag u8, u64 codes, u64 metadata, u64 originals
//   entry count          8           u64; per entry: node id u32, list count u8,
//                                    per list (level 1 first): id count u16, ids u32
inline constexpr std::uint8_t MODE_FULL_PRECISION = 0;
inline constexpr std::uint8_t MODE_SQ8 = 1;
inline constexpr std::uint8_t MODE_RETIRED_PQ = 2;
inline constexpr std::uint8_t MODE_FULL_PRECISION_ALT = 3;
inline constexpr std::size_t AUX_FLAGS_SIZE = 3;
inline constexpr std::size_t AUX_PARAMS_SIZE = 8;
inline constexpr std::size_t AUX_COUNT_SIZE = 8;
inline constexpr std::size_t RETIRED_A_SIZE = 1 + 1 + 8;
inline constexpr std::size_t RETIRED_B_SIZE = 1 + 1 + 3 * 8;
// Smallest encoded entry: node id and a list count of 0.
inline constexpr std::size_t MIN_ENTRY_SIZE = 4 + 1;
// Largest norm, sum and retired-section count accepted.
inline constexpr std::uint64_t AUX_SAFETY_CAP = 1'000'000'000;
static_assert(RETIRED_A_SIZE == 10 && RETIRED_B_SIZE == 26);
// An empty full-precision blob: flags, two counts, both retired sections and
// the entry count.
inline constexpr std::size_t EMPTY_AUX_SIZE = AUX_FLAGS_SIZE + 2 * AUX_COUNT_SIZE + RETIRED_A_SIZE + RETIRED_B_SIZE +
                                              AUX_COUNT_SIZE;
static_assert(EMPTY_AUX_SIZE == 63);

// ---- Bounded readers ----------------------------------------------------------
// Each reads from `data` at `pos` and advances `pos` only on success. The
// failure text names the bytes wanted, the position and the input length.

inline Result<std::span<const std::uint8_t>, std::string> read_bytes(std::span<const std::uint8_t> data,
                                                                     std::size_t& pos, std::size_t n) {
  std::size_t end;
  if (__builtin_add_overflow(pos, n, &end) || end > data.size())
    return Err("Data too short: need " + std::to_string(n) + " bytes at position " + std::to_string(pos) +
               ", have " + std::to_string(data.size()));
  auto out = data.subspan(pos, n);
  pos = end;
  return out;
}

inline Result<std::uint8_t, std::string> read_u8(std::span<const std::uint8_t> data, std::size_t& pos) {
  auto b = read_bytes(data, pos, 1);
  if (!b.ok()) return Err(std::move(b).error());
  return b.value()[0];
}
inline Result<std::uint16_t, std::string> read_u16(std::span<const std::uint8_t> data, std::size_t& pos) {
  auto b = read_bytes(data, pos, 2);
  if (!b.ok()) return Err(std::move(b).error());
  return coding::decode_fixed16(b.value().data());
}
inline Result<std::uint32_t, std::string> read_u32(std::span<const std::uint8_t> data, std::size_t& pos) {
  auto b = read_bytes(data, pos, 4);
  if (!b.ok()) return Err(std::move(b).error());
  return coding::decode_fixed32(b.value().data());
}
inline Result<std::uint64_t, std::string> read_u64(std::span<const std::uint8_t> data, std::size_t& pos) {
  auto b = read_bytes(data, pos, 8);
  if (!b.ok()) return Err(std::move(b).error());
  return coding::decode_fixed64(b.value().data());
}
inline Result<std::int32_t, std::string> read_i32(std::span<const std::uint8_t> data, std::size_t& pos) {
  auto v = read_u32(data, pos);
  if (!v.ok()) return Err(std::move(v).error());
  return static_cast<std::int32_t>(v.value());
}
inline Result<float, std::string> read_f32(std::span<const std::uint8_t> data, std::size_t& pos) {
  auto v = read_u32(data, pos);
  if (!v.ok()) return Err(std::move(v).error());
  float f;
  const std::uint32_t bits = v.value();
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

}  // namespace kelvara::vector::hnsw::format
