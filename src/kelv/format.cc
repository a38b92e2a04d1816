#include "kelv/format.h"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace kelvara::kelv {

using coding::DecodeError;
using coding::DecodeResult;

std::uint32_t crc32_of(std::span<const std::uint8_t> bytes) {
  return static_cast<std::uint32_t>(::crc32_z(0, bytes.data(), bytes.size()));
}

// ---- header ------------------------------------------------------------------

std::array<std::uint8_t, HEADER_SIZE> KelvHeader::to_bytes() const {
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
  if (b.size() < HEADER_SIZE || std::memcmp(b.data(), HEADER_MAGIC, 4) != 0)
    return Err(io::IoError::invalid_data(std::string(MSG_BAD_MAGIC)));
  KelvHeader h;
  h.version_major = coding::decode_fixed16(b.data() + header_offset::VERSION_MAJOR);
  h.version_minor = coding::decode_fixed16(b.data() + header_offset::VERSION_MINOR);
  h.dimensions = coding::decode_fixed32(b.data() + header_offset::DIMENSIONS);
  h.count = coding::decode_fixed64(b.data() + header_offset::COUNT);
  const std::uint8_t q = b[header_offset::QUANTIZATION];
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
  f.crc = f.compute_crc();
  return f;
}

std::array<std::uint8_t, FOOTER_SIZE> KelvFooter::to_bytes() const {
  std::array<std::uint8_t, FOOTER_SIZE> b{};
  coding::put_fixed32(b.data() + footer_offset::MAGIC, magic);
  coding::put_fixed32(b.data() + footer_offset::VERSION, version);
  coding::put_fixed64(b.data() + footer_offset::MANIFEST_OFFSET, manifest_offset);
  coding::put_fixed64(b.data() + footer_offset::TOTAL_LEN, total_len);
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

// ---- roaring ---------------------------------------------------------------------

namespace {
constexpr std::uint32_t COOKIE_NO_RUNS = 12346;
constexpr std::uint32_t COOKIE_RUNS = 12347;
constexpr std::uint32_t NO_OFFSET_THRESHOLD = 4;
constexpr std::uint32_t MAX_ARRAY_CARDINALITY = 4096;
constexpr std::size_t BITSET_BYTES = 8192;

// A cursor that never reads past its input.
struct Cursor {
  std::span<const std::uint8_t> in;
  std::size_t pos = 0;
  bool take(std::size_t n, const std::uint8_t** out) {
    if (n > in.size() - pos) return false;
    *out = in.data() + pos;
    pos += n;
    return true;
  }
};
}  // namespace

std::optional<Bitmap> read_roaring_portable(std::span<const std::uint8_t> bytes) {
  Cursor c{bytes};
  const std::uint8_t* p;
  if (!c.take(4, &p)) return std::nullopt;
  const std::uint32_t cookie = coding::decode_fixed32(p);
  std::uint32_t size = 0;
  const std::uint8_t* run_flags = nullptr;
  const bool has_runs = (cookie & 0xFFFF) == COOKIE_RUNS;
  if (has_runs) {
    size = (cookie >> 16) + 1;
    if (!c.take((size + 7) / 8, &run_flags)) return std::nullopt;
  } else if (cookie == COOKIE_NO_RUNS) {
    if (!c.take(4, &p)) return std::nullopt;
    size = coding::decode_fixed32(p);
    if (size > 65536) return std::nullopt;
  } else {
    return std::nullopt;
  }
  const std::uint8_t* keycards;
  if (!c.take(std::size_t{size} * 4, &keycards)) return std::nullopt;
  if (!has_runs || size >= NO_OFFSET_THRESHOLD) {
    const std::uint8_t* offsets;
    if (!c.take(std::size_t{size} * 4, &offsets)) return std::nullopt;
  }
  Bitmap out;
  std::vector<std::uint32_t> values;
  int previous_key = -1;
  for (std::uint32_t k = 0; k < size; ++k) {
    const std::uint32_t key = coding::decode_fixed16(keycards + 4 * k);
    const std::uint32_t card = coding::decode_fixed16(keycards + 4 * k + 2) + 1u;
    if (static_cast<int>(key) <= previous_key) return std::nullopt;
    previous_key = static_cast<int>(key);
    const std::uint64_t high = std::uint64_t{key} << 16;
    if (has_runs && (run_flags[k / 8] >> (k % 8)) & 1) {
      if (!c.take(2, &p)) return std::nullopt;
      const std::uint32_t n_runs = coding::decode_fixed16(p);
      const std::uint8_t* runs;
      if (!c.take(std::size_t{n_runs} * 4, &runs)) return std::nullopt;
      std::int64_t next_free = 0;
      std::uint64_t total = 0;
      for (std::uint32_t r = 0; r < n_runs; ++r) {
        const std::uint32_t start = coding::decode_fixed16(runs + 4 * r);
        const std::uint32_t len = coding::decode_fixed16(runs + 4 * r + 2);
        if (static_cast<std::int64_t>(start) < next_free || start + len > 0xFFFF) return std::nullopt;
        next_free = static_cast<std::int64_t>(start) + len + 1;
        total += len + 1u;
        out.addRange(high + start, high + start + len + 1);
      }
      if (total != card) return std::nullopt;
    } else if (card > MAX_ARRAY_CARDINALITY) {
      const std::uint8_t* bits;
      if (!c.take(BITSET_BYTES, &bits)) return std::nullopt;
      values.clear();
      for (std::size_t w = 0; w < BITSET_BYTES / 8; ++w) {
        std::uint64_t word = coding::decode_fixed64(bits + 8 * w);
        while (word != 0) {
          const int bit = std::countr_zero(word);
          values.push_back(static_cast<std::uint32_t>(high + w * 64 + static_cast<std::uint32_t>(bit)));
          word &= word - 1;
        }
      }
      if (values.size() != card) return std::nullopt;
      out.addMany(values.size(), values.data());
    } else {
      const std::uint8_t* arr;
      if (!c.take(std::size_t{card} * 2, &arr)) return std::nullopt;
      values.clear();
      int previous = -1;
      for (std::uint32_t i = 0; i < card; ++i) {
        const int v = coding::decode_fixed16(arr + 2 * i);
        if (v <= previous) return std::nullopt;
        previous = v;
        values.push_back(static_cast<std::uint32_t>(high + static_cast<std::uint32_t>(v)));
      }
      out.addMany(values.size(), values.data());
    }
  }
  return out;
}

std::vector<std::uint8_t> write_roaring_portable(const Bitmap& bitmap) {
  std::vector<std::uint8_t> out(bitmap.getSizeInBytes(true));
  bitmap.write(reinterpret_cast<char*>(out.data()), true);
  return out;
}

// ---- manifest ----------------------------------------------------------------------

void encode_node_location(coding::Encoder& out, const NodeLocation& n) {
  out.put_varint(n.offset);
  out.put_varint(n.length);
  out.put_variant(static_cast<std::uint32_t>(n.segment_type) - 1);
}

namespace {
void put_optional_bytes(coding::Encoder& out, const std::optional<std::vector<std::uint8_t>>& b) {
  out.put_option_tag(b.has_value());
  if (b) out.put_bytes(*b);
}
}  // namespace

std::vector<std::uint8_t> KelvManifest::encode() const {
  coding::Encoder out;
  out.put_count(nodes.size());
  for (const NodeLocation& n : nodes) encode_node_location(out, n);
  out.put_option_tag(prev_manifest.has_value());
  if (prev_manifest) out.put_varint(*prev_manifest);
  out.put_varint(max_node_id);
  out.put_bytes(write_roaring_portable(deleted));
  out.put_count(id_to_index.size());
  for (const auto& [id, slot] : id_to_index) {
    out.put_string(id);
    out.put_varint(slot);
  }
  out.put_count(index_to_id.size());
  for (const auto& [slot, id] : index_to_id) {
    out.put_varint(slot);
    out.put_string(id);
  }
  out.put_count(metadata.size());
  for (const auto& [slot, bytes] : metadata) {
    out.put_varint(slot);
    out.put_bytes(bytes);
  }
  put_optional_bytes(out, metadata_index);
  out.put_count(config.size());
  for (const auto& [key, value] : config) {
    out.put_string(key);
    out.put_varint(value);
  }
  put_optional_bytes(out, multivec_offsets);
  return out.take();
}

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

DecodeResult<KelvManifest> KelvManifest::decode(std::span<const std::uint8_t> bytes) {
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
    auto bitmap = read_roaring_portable(raw);
    if (!bitmap) return Err(DecodeError{std::string(coding::DESERIALIZATION_FAILED)});
    m.deleted = std::move(*bitmap);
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
    m.index_to_id.reserve(static_cast<std::size_t>(n));
    for (std::uint64_t i = 0; i < n; ++i) {
      KELV_GET(slot, d.varint<std::uint32_t>());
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
