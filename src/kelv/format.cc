/*
 * Turns the data file's header, footer, manifest header and manifest into bytes and back. The
 * three fixed-size blocks are written field by field at set offsets into zeroed arrays, while the
 * manifest is a single stream of fields with no names or offsets, so encode() and decode() have to
 * agree on the order. Checksums all go through crc32_of(): the make() functions store one, and the
 * verify() methods compute it again from the same bytes. Decoding the header or the manifest
 * returns an error result on bad input, but the footer and manifest header are read unchecked and
 * callers verify them afterwards.
 */
#include "kelv/format.h"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace kelvara::kelv {

using coding::DecodeError;
using coding::DecodeResult;

std::uint32_t crc32_of(std::span<const std::uint8_t> bytes) {
  // The running value starts at 0, so an empty span gives 0. crc32_z takes a size_t length, so
  // large manifests are not narrowed on the way in.
  return static_cast<std::uint32_t>(::crc32_z(0, bytes.data(), bytes.size()));
}

// ---- header ------------------------------------------------------------------

std::array<std::uint8_t, HEADER_SIZE> KelvHeader::to_bytes() const {
  // Zeroing the whole array first fills the gaps no field covers: bytes 22 to 23, 36 to 39 and
  // everything from 48 on.
  std::array<std::uint8_t, HEADER_SIZE> b{};
  std::memcpy(b.data() + header_offset::MAGIC, HEADER_MAGIC, 4);
  coding::put_fixed16(b.data() + header_offset::VERSION_MAJOR, version_major);
  coding::put_fixed16(b.data() + header_offset::VERSION_MINOR, version_minor);
  coding::put_fixed32(b.data() + header_offset::DIMENSIONS, dimensions);
  coding::put_fixed64(b.data() + header_offset::COUNT, count);
  b[header_offset::QUANTIZATION] = static_cast<std::uint8_t>(quantization);
  b[header_offset::METRIC] = metric.to_byte();
  coding::put_fixed32(b.data() + header_offset::HNSW_M, hnsw_m);
  coding::put_fixed32(b.data() + header_offset::HNSW_EF_CONSTRUCTION, hnsw_ef_construction);
  coding::put_fixed32(b.data() + header_offset::HNSW_EF_SEARCH, hnsw_ef_search);
  coding::put_fixed64(b.data() + header_offset::ENTRY_POINT, entry_point);
  return b;
}

io::IoResult<KelvHeader> KelvHeader::from_bytes(std::span<const std::uint8_t> b) {
  // The size test must come first: it keeps memcmp and all the reads below inside the span.
  if (b.size() < HEADER_SIZE || std::memcmp(b.data(), HEADER_MAGIC, 4) != 0)
    return Err(io::IoError::invalid_data(std::string(MSG_BAD_MAGIC)));
  KelvHeader h;
  h.version_major = coding::decode_fixed16(b.data() + header_offset::VERSION_MAJOR);
  h.version_minor = coding::decode_fixed16(b.data() + header_offset::VERSION_MINOR);
  h.dimensions = coding::decode_fixed32(b.data() + header_offset::DIMENSIONS);
  h.count = coding::decode_fixed64(b.data() + header_offset::COUNT);
  const std::uint8_t q = b[header_offset::QUANTIZATION];
  // The cast happens only for 0 to 4, so the enum always holds a declared code. The original byte
  // is lost: a header read with code 9 holds F32, and to_bytes() would write 0.
  h.quantization = q <= 4 ? static_cast<QuantizationCode>(q) : QuantizationCode::F32;
  h.metric = Metric::from_byte(b[header_offset::METRIC]);
  h.hnsw_m = coding::decode_fixed32(b.data() + header_offset::HNSW_M);
  h.hnsw_ef_construction = coding::decode_fixed32(b.data() + header_offset::HNSW_EF_CONSTRUCTION);
  h.hnsw_ef_search = coding::decode_fixed32(b.data() + header_offset::HNSW_EF_SEARCH);
  h.entry_point = coding::decode_fixed64(b.data() + header_offset::ENTRY_POINT);
  return h;
}

// ---- footer --------------------------------------------------------------------

KelvFooter KelvFooter::make(std::uint64_t manifest_offset, std::uint64_t total_len) {
  KelvFooter f;
  f.manifest_offset = manifest_offset;
  f.total_len = total_len;
  // Must come last, since the checksum covers the offset and length set just above. Changing any
  // field afterwards makes verify() fail until crc is computed again.
  f.crc = f.compute_crc();
  return f;
}

std::array<std::uint8_t, FOOTER_SIZE> KelvFooter::to_bytes() const {
  std::array<std::uint8_t, FOOTER_SIZE> b{};
  coding::put_fixed32(b.data() + footer_offset::MAGIC, magic);
  coding::put_fixed32(b.data() + footer_offset::VERSION, version);
  coding::put_fixed64(b.data() + footer_offset::MANIFEST_OFFSET, manifest_offset);
  coding::put_fixed64(b.data() + footer_offset::TOTAL_LEN, total_len);
  // The reserved block fills bytes 24 to 59, since 24 + 36 = 60, which is where the CRC starts.
  std::memcpy(b.data() + 24, reserved.data(), reserved.size());
  coding::put_fixed32(b.data() + footer_offset::CRC, crc);
  return b;
}

KelvFooter KelvFooter::from_bytes(std::span<const std::uint8_t> b) {
  KelvFooter f;
  f.magic = coding::decode_fixed32(b.data() + footer_offset::MAGIC);
  f.version = coding::decode_fixed32(b.data() + footer_offset::VERSION);
  f.manifest_offset = coding::decode_fixed64(b.data() + footer_offset::MANIFEST_OFFSET);
  f.total_len = coding::decode_fixed64(b.data() + footer_offset::TOTAL_LEN);
  std::memcpy(f.reserved.data(), b.data() + 24, f.reserved.size());
  f.crc = coding::decode_fixed32(b.data() + footer_offset::CRC);
  return f;
}

std::uint32_t KelvFooter::compute_crc() const {
  // to_bytes() also writes the current crc, but at byte 60, just past the span hashed here. The
  // result therefore does not depend on crc, which lets make() call this before setting it and
  // verify() after.
  const auto b = to_bytes();
  return crc32_of(std::span(b.data(), footer_offset::CRC));
}

// ---- manifest header -----------------------------------------------------------

ManifestHeader ManifestHeader::make(std::span<const std::uint8_t> manifest) {
  return {static_cast<std::uint32_t>(manifest.size()), crc32_of(manifest)};
}

std::array<std::uint8_t, MANIFEST_HEADER_SIZE> ManifestHeader::to_bytes() const {
  std::array<std::uint8_t, MANIFEST_HEADER_SIZE> b{};
  coding::put_fixed32(b.data(), length);
  coding::put_fixed32(b.data() + 4, crc);
  return b;
}

ManifestHeader ManifestHeader::from_bytes(std::span<const std::uint8_t> b) {
  return {coding::decode_fixed32(b.data()), coding::decode_fixed32(b.data() + 4)};
}

// ---- manifest ----------------------------------------------------------------------

void encode_node_location(coding::Encoder& out, const NodeLocation& n) {
  out.put_varint(n.offset);
  out.put_varint(n.length);
  // The in-memory tags start at 1 and the written ones at 0: Vectors (1) is stored as 0 and
  // MultiVectors (7) as 6. decode() adds the 1 back.
  out.put_variant(static_cast<std::uint32_t>(n.segment_type) - 1);
}

namespace {
void put_optional_bytes(coding::Encoder& out, const std::optional<std::vector<std::uint8_t>>& b) {
  // The tag keeps an absent value apart from a present but empty one.
  out.put_option_tag(b.has_value());
  if (b) out.put_bytes(*b);
}
}  // namespace

// The order of the writes below is the format. A field added, dropped or moved here needs the same
// change in decode(), or each later field is read from the wrong place.
std::vector<std::uint8_t> KelvManifest::encode() const {
  coding::Encoder out;
  out.put_count(nodes.size());
  for (const NodeLocation& n : nodes) encode_node_location(out, n);
  out.put_option_tag(prev_manifest.has_value());
  if (prev_manifest) out.put_varint(*prev_manifest);
  out.put_varint(max_node_id);
  out.put_bytes(write_portable_bitmap(deleted));
  // The flat pairs after id_to_index's, each as (id, slot).
  const auto for_each_id = [this](auto&& f) {
    for (const auto& [id, slot] : id_to_index) f(std::string_view(id), slot);
    std::size_t begin = 0;
    for (const auto& [end, slot] : flat_id_ends) {
      // Each id starts where the previous one ended. After add_id("ab", 5) and add_id("cde", 9),
      // flat_ids is "abcde" and the ends are 2 and 5, so the calls are substr(0, 2) with slot 5
      // and substr(2, 3) with slot 9.
      f(std::string_view(flat_ids).substr(begin, end - begin), slot);
      begin = end;
    }
  };
  // Must equal the number of pairs for_each_id visits, because decode() reads exactly this many.
  const std::size_t ids = id_to_index.size() + flat_id_ends.size();
  out.put_count(ids);
  for_each_id([&](std::string_view id, std::uint32_t slot) {
    out.put_string(id);
    out.put_varint(slot);
  });
  // When this is set, index_to_id is not looked at, even if it has entries. Both branches write
  // the slot before the id, the reverse of the list above.
  if (index_to_id_mirrors) {
    out.put_count(ids);
    for_each_id([&](std::string_view id, std::uint32_t slot) {
      out.put_varint(slot);
      out.put_string(id);
    });
  } else {
    out.put_count(index_to_id.size());
    for (const auto& [slot, id] : index_to_id) {
      out.put_varint(slot);
      out.put_string(id);
    }
  }
  out.put_count(metadata.size());
  for (const auto& [slot, bytes] : metadata) {
    out.put_varint(slot);
    out.put_bytes(bytes);
  }
  put_optional_bytes(out, metadata_index);
  out.put_count(config.size());
  // The map iterates in key order, so equal configurations give equal bytes.
  for (const auto& [key, value] : config) {
    out.put_string(key);
    out.put_varint(value);
  }
  put_optional_bytes(out, multivec_offsets);
  return out.take();
}

// Evaluates expr once, then either returns its error from the enclosing function or declares var
// with the value. It expands to several statements and two names, so it cannot be the body of an
// unbraced if, and var must be new in its scope. That is why decode() puts each field in its own
// block.
#define KELV_GET(var, expr)                               \
  auto var##_result_ = (expr);                            \
  if (!var##_result_.ok()) return Err(std::move(var##_result_).error()); \
  auto var = std::move(var##_result_).value()

namespace {
DecodeResult<std::optional<std::vector<std::uint8_t>>> optional_bytes(coding::Decoder& d) {
  KELV_GET(present, d.option_tag());
  if (!present) return std::optional<std::vector<std::uint8_t>>();
  KELV_GET(b, d.bytes());
  return std::optional<std::vector<std::uint8_t>>(std::move(b));
}
}  // namespace

// The decoder carries the read position from block to block, and the first failure drops the
// partly filled manifest. All id pairs land in id_to_index, including those encoded from flat_ids,
// and index_to_id_mirrors stays false. A manifest decoded without keep_index_to_id would thus
// encode an empty slot-to-id list unless that flag is set.
DecodeResult<KelvManifest> KelvManifest::decode(std::span<const std::uint8_t> bytes, bool keep_index_to_id) {
  coding::Decoder d(bytes);
  KelvManifest m;
  {
    KELV_GET(n, d.count());
    m.nodes.reserve(static_cast<std::size_t>(n));
    for (std::uint64_t i = 0; i < n; ++i) {
      NodeLocation loc;
      KELV_GET(offset, d.varint<std::uint64_t>());
      KELV_GET(length, d.varint<std::uint32_t>());
      KELV_GET(type, d.variant(7));
      loc.offset = offset;
      loc.length = length;
      loc.segment_type = static_cast<SegmentType>(type + 1);
      m.nodes.push_back(loc);
    }
  }
  {
    KELV_GET(present, d.option_tag());
    if (present) {
      KELV_GET(prev, d.varint<std::uint64_t>());
      m.prev_manifest = prev;
    }
  }
  {
    KELV_GET(max_id, d.varint<std::uint32_t>());
    m.max_node_id = max_id;
  }
  {
    KELV_GET(raw, d.bytes_view());
    auto bitmap = read_portable_bitmap(raw);
    // The bitmap's own error is replaced by the general decoding message, so callers see one error
    // type.
    if (!bitmap.ok()) return Err(DecodeError{std::string(coding::DESERIALIZATION_FAILED)});
    m.deleted = std::move(bitmap).value();
  }
  {
    KELV_GET(n, d.count());
    m.id_to_index.reserve(static_cast<std::size_t>(n));
    for (std::uint64_t i = 0; i < n; ++i) {
      KELV_GET(id, d.string());
      KELV_GET(slot, d.varint<std::uint32_t>());
      m.id_to_index.emplace_back(std::move(id), slot);
    }
  }
  {
    KELV_GET(n, d.count());
    if (keep_index_to_id) m.index_to_id.reserve(static_cast<std::size_t>(n));
    for (std::uint64_t i = 0; i < n; ++i) {
      KELV_GET(slot, d.varint<std::uint32_t>());
      if (!keep_index_to_id) {
        // The string still has to be consumed, or the next slot would be read from the middle of
        // this id.
        auto skipped = d.skip_string();
        if (!skipped.ok()) return Err(std::move(skipped).error());
        continue;
      }
      KELV_GET(id, d.string());
      m.index_to_id.emplace_back(slot, std::move(id));
    }
  }
  {
    KELV_GET(n, d.count());
    m.metadata.reserve(static_cast<std::size_t>(n));
    for (std::uint64_t i = 0; i < n; ++i) {
      KELV_GET(slot, d.varint<std::uint32_t>());
      KELV_GET(b, d.bytes());
      m.metadata.emplace_back(slot, std::move(b));
    }
  }
  {
    KELV_GET(b, optional_bytes(d));
    m.metadata_index = std::move(b);
  }
  {
    KELV_GET(n, d.count());
    for (std::uint64_t i = 0; i < n; ++i) {
      KELV_GET(key, d.string());
      KELV_GET(value, d.varint<std::uint64_t>());
      // A repeated key overwrites the earlier value here, whereas the id and metadata lists keep
      // duplicates for the reader to resolve.
      m.config[std::move(key)] = value;
    }
  }
  {
    KELV_GET(b, optional_bytes(d));
    m.multivec_offsets = std::move(b);
  }
  return m;
}

}  // namespace kelvara::kelv
