// The byte form of a NodeStorage: the record image, the auxiliary blob and
// the rebuild of a storage from both. Everything read here comes from disk
// and is checked before it is used; see node_storage_format.h for layouts.
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "types/coding.h"
#include "types/page_memory.h"
#include "vector/hnsw/node_storage.h"
#include "vector/hnsw/node_storage_format.h"

namespace kelvara::vector::hnsw {
namespace {

using format::read_u16;
using format::read_u32;
using format::read_u64;
using format::read_u8;

std::string too_short(std::size_t n, std::size_t pos, std::size_t size) {
  return "Data too short: need " + std::to_string(n) + " bytes at position " + std::to_string(pos) + ", have " +
         std::to_string(size);
}

// The bytes of `count` elements of `width` bytes at `pos`, advancing past
// them. When they do not all fit, fails as an element-by-element read would:
// at the first element that is missing.
Result<std::span<const std::uint8_t>, std::string> read_elements(std::span<const std::uint8_t> data, std::size_t& pos,
                                                                 std::uint64_t count, std::size_t width) {
  const std::size_t remaining = data.size() - pos;
  const std::size_t fitting = remaining / width;
  if (count > fitting) return Err(too_short(width, pos + fitting * width, data.size()));
  const std::size_t bytes = static_cast<std::size_t>(count) * width;
  auto out = data.subspan(pos, bytes);
  pos += bytes;
  return out;
}

std::string cap_exceeded(std::string_view what, std::uint64_t count) {
  return std::string(what) + " length " + std::to_string(count) + " exceeds safety cap";
}

void put_f32(std::vector<std::uint8_t>& out, float f) {
  std::uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  coding::encode_fixed32(out, bits);
}

// Node ids are 32-bit; a storage never holds more nodes than there are ids.
constexpr std::uint64_t MAX_NODES = static_cast<std::uint64_t>(std::numeric_limits<NodeId>::max()) + 1;
// Levels are below max_level (one byte), so a node has at most 254 upper lists.
constexpr std::size_t MAX_UPPER_LISTS = 254;

// The head both retired sections share: an unused byte, then a flag byte that
// announces an optional length-prefixed block, which is skipped.
Result<void, std::string> skip_retired_head(std::span<const std::uint8_t> data, std::size_t& pos) {
  auto unused = format::read_u8(data, pos);
  if (!unused.ok()) return Err(std::move(unused).error());
  auto flag = format::read_u8(data, pos);
  if (!flag.ok()) return Err(std::move(flag).error());
  if (flag.value() == 0) return {};
  auto len = format::read_u64(data, pos);
  if (!len.ok()) return Err(std::move(len).error());
  auto skipped = read_elements(data, pos, len.value(), 1);
  if (!skipped.ok()) return Err(std::move(skipped).error());
  return {};
}

}  // namespace

// ---- auxiliary blob -----------------------------------------------------------

std::vector<std::uint8_t> NodeStorage::serialize_auxiliary(bool code_state) const {
  static const std::vector<float> no_norms;
  static const std::vector<std::int32_t> no_sums;
  const std::vector<float>& norms = code_state ? norms_ : no_norms;
  const std::vector<std::int32_t>& sums = code_state ? sq8_sums_ : no_sums;
  std::vector<std::uint8_t> out;
  out.reserve(4 * norms.size() + 256);
  out.push_back(sq8_ ? format::MODE_SQ8 : format::MODE_FULL_PRECISION);
  out.push_back(sq8_trained_ ? 1 : 0);
  out.push_back(sq8_params_ ? 1 : 0);
  if (sq8_params_) {
    put_f32(out, sq8_params_->scale);
    put_f32(out, sq8_params_->offset);
  }
  coding::encode_fixed64(out, norms.size());
  for (const float n : norms) put_f32(out, n);
  coding::encode_fixed64(out, sums.size());
  for (const std::int32_t s : sums) coding::encode_fixed32(out, static_cast<std::uint32_t>(s));
  out.insert(out.end(), format::RETIRED_A_SIZE + format::RETIRED_B_SIZE, 0);
  // Entries in ascending node order.
  coding::encode_fixed64(out, upper_.entries());
  upper_.for_each_entry([&](NodeId node, std::uint8_t levels) {
    coding::encode_fixed32(out, node);
    out.push_back(levels);
    for (std::uint8_t l = 1; l <= levels && l != 0; ++l) {
      const std::span<const NodeId> list = upper_.list(node, l);
      coding::encode_fixed16(out, static_cast<std::uint16_t>(list.size()));
      for (const NodeId id : list) coding::encode_fixed32(out, id);
    }
  });
  return out;
}

Result<void, std::string> NodeStorage::deserialize_auxiliary(std::span<const std::uint8_t> bytes) {
  std::size_t pos = 0;
#define KELVARA_READ(var, reader)                    \
  auto var##_r = reader(bytes, pos);                 \
  if (!var##_r.ok()) return Err(std::move(var##_r).error()); \
  const auto var = var##_r.value()

  KELVARA_READ(mode, read_u8);
  bool sq8;
  if (mode == format::MODE_FULL_PRECISION || mode == format::MODE_FULL_PRECISION_ALT) {
    sq8 = false;
  } else if (mode == format::MODE_SQ8) {
    sq8 = true;
  } else if (mode == format::MODE_RETIRED_PQ) {
    return Err(std::string("PQ storage mode is no longer supported"));
  } else {
    return Err("Invalid storage mode: " + std::to_string(mode));
  }
  KELVARA_READ(trained, read_u8);
  sq8_ = sq8;
  sq8_trained_ = trained != 0;

  KELVARA_READ(has_params, read_u8);
  std::optional<compression::ScalarParams> params;
  if (has_params != 0) {
    KELVARA_READ(scale, format::read_f32);
    KELVARA_READ(offset, format::read_f32);
    params = compression::ScalarParams{scale, offset, dimensions_};
  }

  KELVARA_READ(norm_count, read_u64);
  if (norm_count > format::AUX_SAFETY_CAP) return Err(cap_exceeded("Norms", norm_count));
  auto norm_bytes = read_elements(bytes, pos, norm_count, 4);
  if (!norm_bytes.ok()) return Err(std::move(norm_bytes).error());
  std::vector<float> norms(static_cast<std::size_t>(norm_count));
  if (norm_count > 0) std::memcpy(norms.data(), norm_bytes->data(), norm_bytes->size());

  KELVARA_READ(sum_count, read_u64);
  if (sum_count > format::AUX_SAFETY_CAP) return Err(cap_exceeded("SQ8 sums", sum_count));
  auto sum_bytes = read_elements(bytes, pos, sum_count, 4);
  if (!sum_bytes.ok()) return Err(std::move(sum_bytes).error());
  std::vector<std::int32_t> sums(static_cast<std::size_t>(sum_count));
  if (sum_count > 0) std::memcpy(sums.data(), sum_bytes->data(), sum_bytes->size());

  // Retired section A: a byte, a flag with an optional skipped block, then a
  // skipped block.
  {
    KELVARA_TRY(skip_retired_head(bytes, pos));
    KELVARA_READ(len, read_u64);
    auto skipped = read_elements(bytes, pos, len, 1);
    if (!skipped.ok()) return Err(std::move(skipped).error());
  }
  // Retired section B, absent from the oldest blobs.
  if (bytes.size() - pos >= 2) {
    KELVARA_TRY(skip_retired_head(bytes, pos));
    KELVARA_READ(codes, read_u64);
    if (codes > format::AUX_SAFETY_CAP) return Err(cap_exceeded("RaBitQ codes", codes));
    auto code_bytes = read_elements(bytes, pos, codes, 8);
    if (!code_bytes.ok()) return Err(std::move(code_bytes).error());
    KELVARA_READ(meta, read_u64);
    if (meta > format::AUX_SAFETY_CAP) return Err(cap_exceeded("RaBitQ metadata", meta));
    auto meta_bytes = read_elements(bytes, pos, meta, 4);
    if (!meta_bytes.ok()) return Err(std::move(meta_bytes).error());
    if (bytes.size() - pos >= 8) {
      KELVARA_READ(originals, read_u64);
      if (originals > format::AUX_SAFETY_CAP) return Err(cap_exceeded("RaBitQ originals", originals));
      auto orig_bytes = read_elements(bytes, pos, originals, 4);
      if (!orig_bytes.ok()) return Err(std::move(orig_bytes).error());
    }
  }

  // Upper-level lists. Every id must name a node of this storage and every
  // list must respect the graph's limits, or a search would leave the graph.
  KELVARA_READ(entry_count, read_u64);
  // An entry's lists are read and checked before its area is allocated, so
  // the table grows only by entries whose bytes are all present. A node
  // listed twice keeps its last entry.
  UpperLinkTable upper(max_neighbors_upper_);
  if (entry_count > 0) upper.reserve(len_);
  std::vector<NodeId> ids;
  std::vector<std::uint16_t> counts;
  for (std::uint64_t e = 0; e < entry_count; ++e) {
    KELVARA_READ(node, read_u32);
    KELVARA_READ(list_count, read_u8);
    if (node >= len_)
      return Err("Upper-level entry for node " + std::to_string(node) + " beyond node count " + std::to_string(len_));
    if (list_count > MAX_UPPER_LISTS)
      return Err("Node " + std::to_string(node) + " has " + std::to_string(list_count) + " upper levels (max " +
                 std::to_string(MAX_UPPER_LISTS) + ")");
    ids.clear();
    counts.clear();
    for (std::uint8_t l = 0; l < list_count; ++l) {
      KELVARA_READ(id_count, read_u16);
      if (id_count > max_neighbors_upper_)
        return Err("Node " + std::to_string(node) + " has " + std::to_string(id_count) + " neighbors at level " +
                   std::to_string(l + 1) + " (max " + std::to_string(max_neighbors_upper_) + ")");
      auto id_bytes = read_elements(bytes, pos, id_count, 4);
      if (!id_bytes.ok()) return Err(std::move(id_bytes).error());
      for (std::size_t i = 0; i < id_count; ++i) {
        const NodeId id = coding::decode_fixed32(id_bytes->data() + 4 * i);
        if (id >= len_)
          return Err("Node " + std::to_string(node) + " links to node " + std::to_string(id) + " beyond node count " +
                     std::to_string(len_));
        ids.push_back(id);
      }
      counts.push_back(id_count);
    }
    upper.reset(node, list_count);
    std::size_t at = 0;
    for (std::uint8_t l = 0; l < list_count; ++l) {
      upper.assign(node, static_cast<std::uint8_t>(l + 1), std::span<const NodeId>(ids.data() + at, counts[l]));
      at += counts[l];
    }
  }
#undef KELVARA_READ

  sq8_params_ = params;
  norms_ = std::move(norms);
  norm_roots_.clear();  // derived again by recompute_norms(); until then recomputed per use
  sq8_sums_ = std::move(sums);
  upper_ = std::move(upper);
  return {};
}

// ---- rebuild from records -------------------------------------------------------

Result<void, std::string> RecordLayout::check() const {
  std::size_t bytes;
  if (__builtin_mul_overflow(len, node_size, &bytes))
    return Err("Segment data size overflow: len=" + std::to_string(len) + " * node_size=" + std::to_string(node_size));
  if (node_size != 0) {
    if (neighbors_offset >= node_size)
      return Err("Invalid segment: neighbors_offset " + std::to_string(neighbors_offset) + " >= node_size " +
                 std::to_string(node_size));
    if (vector_offset >= node_size)
      return Err("Invalid segment: vector_offset " + std::to_string(vector_offset) + " >= node_size " +
                 std::to_string(node_size));
  }
  if (len > MAX_NODES) return Err("Invalid segment: " + std::to_string(len) + " nodes exceed the node id space");
  if (len > 0 && node_size == 0) return Err("Invalid segment: node_size 0 with " + std::to_string(len) + " nodes");
  if (node_size == 0) return {};
  // The regions of a record, in order and inside it: count, level-0 ids,
  // vector, slot word and level. Ids and floats are read in place, so their
  // offsets and the record size keep 4-byte alignment in the 64-byte-aligned
  // buffer (files written with records padded to 64 bytes pass too).
  const std::string bad = "Invalid segment: node layout (neighbors_offset " + std::to_string(neighbors_offset) +
                          ", vector_offset " + std::to_string(vector_offset) + ", metadata_offset " +
                          std::to_string(metadata_offset) + ", dimensions " + std::to_string(dimensions) +
                          ", max_neighbors " + std::to_string(max_neighbors) + ") does not fit node_size " +
                          std::to_string(node_size);
  if (node_size % NODE_WORD != 0 || neighbors_offset != NEIGHBORS_OFFSET || vector_offset % 4 != 0 ||
      max_neighbors > 2 * MAX_M)
    return Err(bad);
  // A vector area of 0 bytes: the records borrow their vectors.
  std::size_t vector_bytes = 0, vector_end, neighbors_end;
  if ((!borrows_vectors() && __builtin_mul_overflow(dimensions, sizeof(float), &vector_bytes)) ||
      __builtin_add_overflow(vector_offset, vector_bytes, &vector_end))
    return Err(bad);
  neighbors_end = neighbors_offset + max_neighbors * sizeof(NodeId);  // bounded by 2 * MAX_M above
  if (neighbors_end > vector_offset || vector_end > metadata_offset || metadata_offset > node_size ||
      node_size - metadata_offset < SLOT_SIZE + LEVEL_SIZE)
    return Err(bad);
  return {};
}

Result<NodeStorage, std::string> NodeStorage::from_bytes(std::span<const std::uint8_t> data, std::size_t len,
                                                         std::size_t node_size, std::size_t neighbors_offset,
                                                         std::size_t vector_offset, std::size_t metadata_offset,
                                                         std::size_t dimensions, std::size_t max_neighbors) {
  std::size_t bytes;
  if (__builtin_mul_overflow(len, node_size, &bytes) || bytes > data.size())
    return Err("Invalid segment: len=" + std::to_string(len) + " * node_size=" + std::to_string(node_size) +
               " exceeds data.len()=" + std::to_string(data.size()));
  const RecordLayout layout{len, node_size, neighbors_offset, vector_offset, metadata_offset, dimensions,
                            max_neighbors};
  auto checked = layout.check();
  if (!checked.ok()) return Err(std::move(checked).error());
  RecordBuffer buffer;
  const std::size_t capacity = node_size == 0 ? 0 : data.size() / node_size;
  if (capacity > 0) {
    buffer = RecordBuffer::allocate(capacity * node_size);
    std::memcpy(buffer.data(), data.data(), capacity * node_size);
  }
  return adopt_records(std::move(buffer), layout);
}

Result<NodeStorage, std::string> NodeStorage::adopt_records(RecordBuffer buffer, const RecordLayout& layout) {
  auto checked = layout.check();
  if (!checked.ok()) return Err(std::move(checked).error());
  const std::size_t capacity = layout.node_size == 0 ? 0 : buffer.size() / layout.node_size;
  if (capacity < layout.len)
    return Err("Invalid segment: len=" + std::to_string(layout.len) + " * node_size=" +
               std::to_string(layout.node_size) + " exceeds data.len()=" + std::to_string(buffer.size()));
  // Level-0 lists: counts within the record's capacity, ids naming nodes.
  // The loop keeps a running maximum so that it vectorises; the offending
  // id is looked up only on failure.
  for (std::size_t node = 0; node < layout.len; ++node) {
    const std::uint8_t* rec = buffer.data() + node * layout.node_size;
    std::uint16_t count;
    std::memcpy(&count, rec + NEIGHBOR_COUNT_OFFSET, sizeof count);
    if (count > layout.max_neighbors)
      return Err("Invalid segment: node " + std::to_string(node) + " has " + std::to_string(count) +
                 " level-0 neighbors (max " + std::to_string(layout.max_neighbors) + ")");
    const std::uint8_t* ids = rec + layout.neighbors_offset;
    std::uint32_t largest = 0;
    for (std::size_t i = 0; i < count; ++i) {
      std::uint32_t id;
      std::memcpy(&id, ids + 4 * i, sizeof id);
      largest = id > largest ? id : largest;
    }
    if (count > 0 && largest >= layout.len)
      return Err("Invalid segment: node " + std::to_string(node) + " links to node " + std::to_string(largest) +
                 " beyond node count " + std::to_string(layout.len));
  }
  NodeStorage s;
  s.owned_ = std::move(buffer);
  s.data_ = s.owned_.data();
  s.capacity_ = capacity;
  s.len_ = layout.len;
  s.node_size_ = layout.node_size;
  s.vector_offset_ = layout.vector_offset;
  s.metadata_offset_ = layout.metadata_offset;
  s.vector_bytes_ = layout.metadata_offset >= layout.vector_offset ? layout.metadata_offset - layout.vector_offset : 0;
  s.dimensions_ = layout.dimensions;
  s.max_neighbors_ = layout.max_neighbors;
  s.max_neighbors_upper_ = layout.max_neighbors / 2;
  s.upper_ = UpperLinkTable(s.max_neighbors_upper_);
  s.max_level_ = 8;
  if (layout.borrows_vectors()) {
    // Every node reads zeros until the record table's rows are pointed.
    s.borrowed_ = true;
    s.zero_row_.assign(layout.dimensions, 0.0f);
    s.rows_.assign(layout.len, s.zero_row_.data());
  }
  return s;
}

// ---- RecordBuffer ------------------------------------------------------------------

RecordBuffer RecordBuffer::allocate(std::size_t bytes) {
  RecordBuffer b;
  if (bytes == 0) return b;
  b.data_ = static_cast<std::uint8_t*>(bytes >= MAPPED_BYTES
                                           ? page_memory::map(bytes, true)
                                           : ::operator new(bytes, std::align_val_t(NODE_ALIGNMENT)));
  b.size_ = bytes;
  return b;
}

void RecordBuffer::reset() {
  if (data_ != nullptr) {
    if (size_ >= MAPPED_BYTES) {
      page_memory::unmap(data_, size_);
    } else {
      ::operator delete(data_, std::align_val_t(NODE_ALIGNMENT));
    }
  }
  data_ = nullptr;
  size_ = 0;
}

}  // namespace kelvara::vector::hnsw
