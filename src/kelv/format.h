// The data file's byte forms: header, vector records, manifest,
// footer. All integers little-endian; CRC-32 as zlib computes it.
//
// Layout of a data file:
//   offset 0      header (4096 bytes, table below)
//   4096          vector region: the record of slot k at 4096 + k × d × 4,
//                 back to back (a dead slot's record is zeros)
//   then          optional multi-vector sections (token vectors), back to back
//   then          manifest header: u32 length, u32 CRC-32 of the manifest
//   +8            manifest, compact field-by-field encoding (KelvManifest)
//   end - 64      footer (table below)
// A freshly created file has no records: its manifest header sits at 4096.
// Readers find the manifest only through the footer and every record only
// through its NodeLocation, so files written with each record on its own
// 8192-byte boundary (the earlier layout) read the same way. The manifest's
// "vectors_checksum" holds the XXH3-64 of the Vectors sections' bytes in
// manifest order (the vector region); a file without the key is not checked.
// Likewise "multivec_checksum" holds the XXH3-64 of the MultiVectors
// sections' bytes in manifest order (the token vectors).
// Every record is d floats (d the stored dimension, at least 1 once there
// is a record) and the stored metric is a known code: a file whose settings
// contradict its records is refused.
//
// Appended checkpoints: a checkpoint may instead append to the file, after
// its footer, the records of the slots written since (back to back), then a
// manifest header, a manifest and a new footer:
//   ...           the file as it was, its footer now inside the file
//   old end       Vectors sections of slots first_slot, first_slot + 1, ...
//   then          manifest header and manifest (no metadata index)
//   end - 64      footer
// Such a manifest has "prev_manifest" (the offset of the manifest header it
// follows) and "first_slot" (the slot of its first Vectors section, which
// is the number of slots the manifests before it hold); it lists the ids
// and metadata of its own slots, the metadata of earlier slots replaced in
// place (a later entry wins), every tombstone, and the whole configuration,
// whose "vectors_checksum" covers its own Vectors sections. Readers walk
// the manifests from the footer back to the first (which has no
// "prev_manifest"), each lying wholly before the one that follows it, and
// read the slots from the first manifest on. Superseded manifests and
// footers stay in the file until a checkpoint rewrites it whole.
// When the last 64 bytes do not hold a footer whose manifest is whole (an
// appended checkpoint that a crash cut short), the file is read up to the
// last footer that does: its offset equals its total_len.
// Header:                              Footer (last 64 bytes):
//   0   4  magic "KELV"                  0   4  magic 0x0DEDB002
//   4   2  version_major (1)             4   4  version (1)
//   6   2  version_minor (0)             8   8  manifest_offset
//   8   4  dimensions                    16  8  total_len (offset of footer)
//   12  8  count (live records)          24  32 reserved, zero
//   20  1  quantization code             56  4  reserved, zero
//   21  1  metric code                   60  4  CRC-32 of bytes 0..59
//   22  2  zero
//   24  4  hnsw_m
//   28  4  hnsw_ef_construction
//   32  4  hnsw_ef_search
//   36  4  zero
//   40  8  entry_point
//   48     zero to 4096
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "types/bitmap.h"

#include "io/error.h"
#include "types/coding.h"
#include "types/metric.h"

namespace kelvara::kelv {

inline constexpr std::size_t HEADER_SIZE = 4096;
inline constexpr std::size_t FOOTER_SIZE = 64;
inline constexpr std::size_t MANIFEST_HEADER_SIZE = 8;
inline constexpr std::uint64_t MIN_FILE_SIZE = HEADER_SIZE + FOOTER_SIZE;  // 4160
inline constexpr std::uint32_t FOOTER_MAGIC = 0x0DEDB002;
inline constexpr std::uint32_t FOOTER_VERSION = 1;
inline constexpr std::uint8_t HEADER_MAGIC[4] = {'K', 'E', 'L', 'V'};
// A record of 2^30 floats is 4 GiB, beyond a section's 32-bit length.
inline constexpr std::uint64_t MAX_DIMENSIONS_EXCLUSIVE = std::uint64_t{1} << 30;
// Settings the header stores in 16 bits.
inline constexpr std::uint32_t MAX_HNSW_SETTING = 65535;

namespace header_offset {
inline constexpr std::size_t MAGIC = 0, VERSION_MAJOR = 4, VERSION_MINOR = 6, DIMENSIONS = 8, COUNT = 12,
                             QUANTIZATION = 20, METRIC = 21, HNSW_M = 24, HNSW_EF_CONSTRUCTION = 28,
                             HNSW_EF_SEARCH = 32, ENTRY_POINT = 40;
}
namespace footer_offset {
inline constexpr std::size_t MAGIC = 0, VERSION = 4, MANIFEST_OFFSET = 8, TOTAL_LEN = 16, CRC = 60;
}
static_assert(header_offset::ENTRY_POINT + 8 <= HEADER_SIZE);
static_assert(footer_offset::CRC + 4 == FOOTER_SIZE);

// Messages of the reader: what is wrong with the file, in words a user
// can act on. The opener names the file before them ("The data file '{}'
// is damaged: {}").
inline constexpr std::string_view MSG_BAD_FOOTER =
    "it does not end in a valid footer (it is cut short, emptied or overwritten, or not a kelvara data file)";
inline constexpr std::string_view MSG_BAD_MAGIC = "its header does not begin with \"KELV\" (not a kelvara data file)";
inline constexpr std::string_view MSG_MANIFEST_OFFSET_OVERFLOW = "its footer places the manifest past any file's end";
inline constexpr std::string_view MSG_MANIFEST_HEADER_OOB = "its footer places the manifest outside the file";
inline constexpr std::string_view MSG_MANIFEST_LENGTH_OVERFLOW = "its manifest length runs past any file's end";
inline constexpr std::string_view MSG_MANIFEST_DATA_OOB = "its manifest runs past the end of the file";
inline constexpr std::string_view MSG_MANIFEST_CRC = "its manifest (records, metadata and settings) fails its checksum";
inline constexpr std::string_view MSG_LOCKED = "Database is locked by another process";
inline constexpr std::string_view MSG_OPEN_IN_THIS_PROCESS =
    "Database is already open in this process (close() the other database object first)";
inline constexpr std::string_view MSG_VECTORS_CHECKSUM = "its record vectors fail their checksum";
inline constexpr std::string_view MSG_TOKENS_CHECKSUM = "its multi-vector token vectors fail their checksum";
inline constexpr std::string_view MSG_MANIFEST_CHAIN = "its chain of appended checkpoints is broken";

// Checkpoints appended to a file before one rewrites it whole: bounds the
// manifests an open walks.
inline constexpr std::uint32_t MAX_MANIFEST_CHAIN = 256;

// Configuration keys of the manifest.
namespace config_key {
inline constexpr std::string_view COUNT = "count", DIMENSIONS = "dimensions", HNSW_M = "hnsw_m",
                                  HNSW_EF_CONSTRUCTION = "hnsw_ef_construction",
                                  HNSW_EF_SEARCH = "hnsw_ef_search", METRIC = "metric",
                                  QUANTIZATION = "quantization", SEGMENTS_GENERATION = "segments_generation",
                                  MUVERA_REPETITIONS = "muvera_repetitions",
                                  MUVERA_PARTITION_BITS = "muvera_partition_bits", MUVERA_SEED = "muvera_seed",
                                  MUVERA_TOKEN_DIM = "muvera_token_dim", MUVERA_D_PROJ = "muvera_d_proj",
                                  MUVERA_POOL_FACTOR = "muvera_pool_factor", VECTORS_CHECKSUM = "vectors_checksum",
                                  TEXT_SEARCH = "text_search", FIRST_SLOT = "first_slot",
                                  MULTIVEC_CHECKSUM = "multivec_checksum";
// The database's history token (types/history.h): its id in two halves,
// written at creation, and the number of checkpoints written so far.
inline constexpr std::string_view DATABASE_ID_HIGH = "database_id_high", DATABASE_ID_LOW = "database_id_low",
                                  CHECKPOINT_GENERATION = "checkpoint_generation";
}

// CRC-32 (IEEE, reflected) as zlib computes it.
std::uint32_t crc32_of(std::span<const std::uint8_t> bytes);

// ---- header ------------------------------------------------------------------

enum class QuantizationCode : std::uint8_t { F32 = 0, Sq8 = 1, RaBitQ = 2, RaBitQ4 = 3, Pq = 4 };

struct KelvHeader {
  std::uint16_t version_major = 1;
  std::uint16_t version_minor = 0;
  std::uint32_t dimensions = 0;
  std::uint64_t count = 0;
  std::uint64_t entry_point = 0;
  QuantizationCode quantization = QuantizationCode::F32;
  Metric metric = Metric::L2;
  std::uint32_t hnsw_m = 16;
  std::uint32_t hnsw_ef_construction = 100;
  std::uint32_t hnsw_ef_search = 100;

  std::array<std::uint8_t, HEADER_SIZE> to_bytes() const;
  // Only the magic is checked; quantization codes 5..255 read as F32, metric
  // bytes other than 1 and 2 as L2. `bytes` must hold HEADER_SIZE bytes.
  static io::IoResult<KelvHeader> from_bytes(std::span<const std::uint8_t> bytes);
};

// ---- footer and manifest header ---------------------------------------------

struct KelvFooter {
  std::uint32_t magic = FOOTER_MAGIC;
  std::uint32_t version = FOOTER_VERSION;
  std::uint64_t manifest_offset = 0;
  std::uint64_t total_len = 0;
  std::uint32_t crc = 0;

  static KelvFooter make(std::uint64_t manifest_offset, std::uint64_t total_len);
  std::array<std::uint8_t, FOOTER_SIZE> to_bytes() const;
  // `bytes` must hold FOOTER_SIZE bytes. Reserved bytes count in the CRC.
  static KelvFooter from_bytes(std::span<const std::uint8_t> bytes);
  // CRC-32 of the first 60 bytes of the footer's image.
  std::uint32_t compute_crc() const;
  // Magic and CRC right; the version is not examined.
  bool verify() const { return magic == FOOTER_MAGIC && crc == compute_crc(); }

  // Reserved bytes as read (zero when written); kept so that verify()
  // covers all 60 bytes.
  std::array<std::uint8_t, 36> reserved{};
};

struct ManifestHeader {
  std::uint32_t length = 0;
  std::uint32_t crc = 0;

  // Callers check the 4 GiB limit first (MAX_MANIFEST_BYTES).
  static ManifestHeader make(std::span<const std::uint8_t> manifest);
  std::array<std::uint8_t, MANIFEST_HEADER_SIZE> to_bytes() const;
  static ManifestHeader from_bytes(std::span<const std::uint8_t> bytes);
  bool verify(std::span<const std::uint8_t> manifest) const {
    return manifest.size() == length && crc32_of(manifest) == crc;
  }
};
inline constexpr std::uint64_t MAX_MANIFEST_BYTES = 0xFFFFFFFFull;

// ---- sections ------------------------------------------------------------------

// In-memory tags; the manifest writes the declared position (tag - 1).
enum class SegmentType : std::uint8_t {
  Vectors = 1,
  Neighbors = 2,
  InterleavedNode = 3,
  Metadata = 4,
  IndexMetadata = 5,
  Manifest = 6,
  MultiVectors = 7,
};

struct NodeLocation {
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  SegmentType segment_type = SegmentType::Vectors;

  bool operator==(const NodeLocation&) const = default;
  // End offset, or none when it overflows 64 bits.
  std::optional<std::uint64_t> end() const {
    if (offset > UINT64_MAX - length) return std::nullopt;
    return offset + length;
  }
};

// ---- manifest ------------------------------------------------------------------

// Map fields keep their entries as encoded; a reader applying them lets a
// later entry win over an earlier one with the same key.
struct KelvManifest {
  std::vector<NodeLocation> nodes;
  std::optional<std::uint64_t> prev_manifest;
  std::uint32_t max_node_id = 0;
  Bitmap deleted;
  std::vector<std::pair<std::string, std::uint32_t>> id_to_index;
  std::vector<std::pair<std::uint32_t, std::string>> index_to_id;
  // A writer's id -> slot pairs may be held flat instead (add_id): the ids
  // back to back in flat_ids, and per pair the end of its id there and its
  // slot. encode() lists them after id_to_index's pairs, in the same list.
  std::string flat_ids;
  std::vector<std::pair<std::size_t, std::uint32_t>> flat_id_ends;
  // encode() writes the id -> slot pairs again as the slot -> id list in
  // place of index_to_id (a checkpoint lists the same pairs both ways and
  // so holds its ids once).
  bool index_to_id_mirrors = false;

  void add_id(std::string_view id, std::uint32_t slot) {
    flat_ids.append(id);
    flat_id_ends.emplace_back(flat_ids.size(), slot);
  }
  std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> metadata;
  std::optional<std::vector<std::uint8_t>> metadata_index;
  std::map<std::string, std::uint64_t, std::less<>> config;
  std::optional<std::vector<std::uint8_t>> multivec_offsets;

  std::vector<std::uint8_t> encode() const;
  // Failures carry the decoder's message (coding.h). Bytes after the last
  // field are ignored. Without `keep_index_to_id` the slot -> id pairs (the
  // same pairs as id_to_index) are checked as always but left out.
  static coding::DecodeResult<KelvManifest> decode(std::span<const std::uint8_t> bytes,
                                                   bool keep_index_to_id = true);
};

void encode_node_location(coding::Encoder& out, const NodeLocation& n);

}  // namespace kelvara::kelv
