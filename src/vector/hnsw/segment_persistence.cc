#include "vector/hnsw/segment_persistence.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <system_error>
#include <utility>

#include "types/checksum.h"
#include "types/coding.h"
#include "vector/hnsw/node_storage_format.h"
#include "types/invariant.h"
#include "vector/hnsw/record_buffer.h"

namespace kelvara::vector::hnsw {

HNSWError from_io(const io::IoError& e) {
  switch (e.kind()) {
    case io::ErrorKind::Os: return HNSWError::io({e.os_errno(), std::system_category()});
    // Bytes that end early or break their format are damage, not a failed
    // device.
    case io::ErrorKind::InvalidData:
    case io::ErrorKind::UnexpectedEof: return HNSWError::storage(e.message());
    case io::ErrorKind::WouldBlock: break;
  }
  return HNSWError::io(std::make_error_code(std::errc::io_error), e.message());
}

namespace {
// A file shorter than its header announces: damaged (or cut), so Storage.
HNSWError unexpected_eof(std::uint64_t need, std::uint64_t have) {
  return HNSWError::storage("unexpected end of file: need " + std::to_string(need) + " bytes, " +
                            std::to_string(have) + " remain");
}

// Writes through an IO_BUFFER_SIZE buffer; large blocks go straight out, in
// pieces of at most PIECE_BYTES. Everything written also feeds the file's
// checksum. Every WRITEBACK_BYTES the device is asked to start writing what
// is done (a hint), so the caller's sync finds little left.
class BufferedWriter {
 public:
  static constexpr std::size_t PIECE_BYTES = std::size_t{8} << 20;
  static constexpr std::uint64_t WRITEBACK_BYTES = std::uint64_t{32} << 20;

  explicit BufferedWriter(io::File& file) : file_(file) { buf_.reserve(format::IO_BUFFER_SIZE); }
  std::uint64_t checksum() const { return checksum_.digest(); }

  Result<void, HNSWError> write(std::span<const std::uint8_t> bytes) {
    if (buf_.size() + bytes.size() <= format::IO_BUFFER_SIZE) {
      buf_.insert(buf_.end(), bytes.begin(), bytes.end());
      return {};
    }
    KELVARA_TRY(flush());
    if (bytes.size() >= format::IO_BUFFER_SIZE) {
      for (std::size_t at = 0; at < bytes.size(); at += PIECE_BYTES)
        KELVARA_TRY(put(bytes.subspan(at, std::min(PIECE_BYTES, bytes.size() - at))));
      return {};
    }
    buf_.assign(bytes.begin(), bytes.end());
    return {};
  }
  Result<void, HNSWError> flush() {
    if (buf_.empty()) return {};
    auto r = put(buf_);
    buf_.clear();
    return r;
  }

 private:
  Result<void, HNSWError> put(std::span<const std::uint8_t> bytes) {
    KELVARA_TRY(lift(file_.write_at(offset_, bytes)));
    checksum_.update(bytes);
    offset_ += bytes.size();
    if (offset_ - writeback_from_ >= WRITEBACK_BYTES) {
      file_.start_writeback(writeback_from_, offset_ - writeback_from_);
      writeback_from_ = offset_;
    }
    return {};
  }

  io::File& file_;
  std::uint64_t offset_ = 0;
  std::uint64_t writeback_from_ = 0;  // writeback asked for below this
  Xxh3Stream checksum_;
  std::vector<std::uint8_t> buf_;
};

// Bytes of a segment file, from memory or from a file read through an
// IO_BUFFER_SIZE buffer. remaining() is what is left of the input, so every

// length can be checked before anything is allocated for it.
class SegmentSource {
 public:
  explicit SegmentSource(std::span<const std::uint8_t> memory) : memory_(memory), size_(memory.size()) {}
  SegmentSource(io::File file, std::uint64_t size)
      : file_(std::move(file)), size_(size), buf_(format::IO_BUFFER_SIZE) {}

  std::uint64_t remaining() const { return size_ - consumed_; }
  std::uint64_t position() const { return consumed_; }

  Result<void, HNSWError> read(std::uint8_t* dst, std::size_t n) {
    if (n > remaining()) return Err(unexpected_eof(n, remaining()));
    if (!file_.is_open()) {
      if (n > 0) std::memcpy(dst, memory_.data() + consumed_, n);
      consumed_ += n;
      return {};
    }
    const std::size_t buffered = std::min(n, buf_len_ - buf_pos_);
    if (buffered > 0) std::memcpy(dst, buf_.data() + buf_pos_, buffered);
    buf_pos_ += buffered;
    dst += buffered;
    std::size_t left = n - buffered;
    while (left > 0) {
      if (left >= buf_.size()) {
        auto got = read_some(dst, left);
        if (!got.ok()) return Err(std::move(got).error());
        dst += got.value();
        left -= got.value();
        continue;
      }
      auto got = read_some(buf_.data(), buf_.size());
      if (!got.ok()) return Err(std::move(got).error());
      buf_pos_ = 0;
      buf_len_ = got.value();
      const std::size_t take = std::min(left, buf_len_);
      std::memcpy(dst, buf_.data(), take);
      buf_pos_ = take;
      dst += take;
      left -= take;
    }
    consumed_ += n;
    return {};
  }

  template <std::size_t N>
  Result<void, HNSWError> read(std::uint8_t (&dst)[N]) {
    return read(dst, N);
  }
  Result<std::uint8_t, HNSWError> u8() {
    std::uint8_t b[1];
    KELVARA_TRY(read(b));
    return b[0];
  }
  Result<std::uint32_t, HNSWError> u32() {
    std::uint8_t b[4];
    KELVARA_TRY(read(b));
    return coding::decode_fixed32(b);
  }
  Result<std::uint64_t, HNSWError> u64() {
    std::uint8_t b[8];
    KELVARA_TRY(read(b));
    return coding::decode_fixed64(b);
  }
  // The checksum of the whole file: reads what the parse left unread. Only
  // for a source over a file.
  Result<std::uint64_t, HNSWError> file_checksum() {
    std::vector<std::uint8_t> scratch(file_offset_ < size_ ? format::IO_BUFFER_SIZE : 0);
    while (file_offset_ < size_) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(scratch.size(), size_ - file_offset_));
      auto got = read_some(scratch.data(), want);
      if (!got.ok()) return Err(std::move(got).error());
    }
    return checksum_.digest();
  }

  // `n` bytes into a new vector, checked against what remains first.
  Result<std::vector<std::uint8_t>, HNSWError> bytes(std::uint64_t n) {
    if (n > remaining()) return Err(unexpected_eof(n, remaining()));
    std::vector<std::uint8_t> out(static_cast<std::size_t>(n));
    KELVARA_TRY(read(out.data(), out.size()));
    return out;
  }

 private:
  // At least one byte; end of file is an error (the file shrank).
  Result<std::size_t, HNSWError> read_some(std::uint8_t* dst, std::size_t n) {
    auto r = file_.read_at(file_offset_, std::span(dst, n));
    if (!r.ok()) return Err(from_io(r.error()));
    if (r.value() == 0) return Err(unexpected_eof(n, 0));
    file_offset_ += r.value();
    checksum_.update(std::span<const std::uint8_t>(dst, r.value()));
    return r.value();
  }

  std::span<const std::uint8_t> memory_;
  io::File file_;
  std::uint64_t file_offset_ = 0;  // where the next read from file_ starts
  std::uint64_t size_ = 0;
  std::uint64_t consumed_ = 0;
  std::vector<std::uint8_t> buf_;
  std::size_t buf_pos_ = 0;
  std::size_t buf_len_ = 0;
  Xxh3Stream checksum_;  // of every byte read from file_, in order
};

#define KELVARA_GET(var, expr)                              \
  auto var##_r = (expr);                                    \
  if (!var##_r.ok()) return Err(std::move(var##_r).error()); \
  auto var = std::move(var##_r).value()

std::string magic_text(const std::uint8_t (&magic)[format::MAGIC_SIZE]) {
  std::string s = "[";
  for (std::size_t i = 0; i < format::MAGIC_SIZE; ++i) {
    if (i > 0) s += ", ";
    s += std::to_string(magic[i]);
  }
  return s + "]";
}

// The header against the graph it must belong to; nothing is allocated yet.
Result<void, HNSWError> check_expected(const SegmentExpectation& expected, Metric metric, const HNSWParams& params,
                                       const RecordLayout& layout) {
  if (layout.dimensions != expected.dimensions)
    return Err(HNSWError::storage(expected.subject + " has dimension " + std::to_string(layout.dimensions) +
                                  ", the manifest " + std::to_string(expected.dimensions)));
  if (metric != expected.metric)
    return Err(HNSWError::storage(expected.subject + " uses metric " + std::string(metric.name()) +
                                  ", the manifest " + std::string(expected.metric.name())));
  if (params.m != expected.m)
    return Err(HNSWError::storage(expected.subject + " has m " + std::to_string(params.m) + ", the manifest " +
                                  std::to_string(expected.m)));
  return {};
}

Result<SegmentGraph, HNSWError> read_segment(SegmentSource& in, const SegmentExpectation* expected,
                                             const VectorRows* rows) {
  std::uint8_t magic[format::MAGIC_SIZE];
  KELVARA_TRY(in.read(magic));
  if (std::memcmp(magic, format::SEGMENT_MAGIC, format::MAGIC_SIZE) != 0)
    return Err(HNSWError::storage("Invalid segment magic: " + magic_text(magic)));
  KELVARA_GET(version, in.u32());
  if (version != format::SEGMENT_VERSION_V1 && version != format::SEGMENT_VERSION)
    return Err(HNSWError::storage("Unsupported segment version: " + std::to_string(version) + " (expected 1 or " +
                                  std::to_string(format::SEGMENT_VERSION) + ")"));
  KELVARA_GET(segment_id, in.u64());
  KELVARA_GET(flag, in.u8());
  std::optional<NodeId> entry_point;
  if (flag == 1) {
    KELVARA_GET(entry, in.u32());
    entry_point = entry;
  }

  KELVARA_GET(metric_len, in.u32());
  KELVARA_GET(metric_bytes, in.bytes(metric_len));
  coding::Decoder metric_decoder(metric_bytes);
  auto metric_pos = metric_decoder.variant(3);
  if (!metric_pos.ok()) return Err(HNSWError::serialization(std::move(metric_pos).error()));
  const Metric metric = Metric::from_byte(static_cast<std::uint8_t>(metric_pos.value()));

  KELVARA_GET(params_len, in.u32());
  KELVARA_GET(params_bytes, in.bytes(params_len));
  coding::Decoder params_decoder(params_bytes);
  auto params = HNSWParams::decode(params_decoder);
  if (!params.ok()) return Err(HNSWError::serialization(std::move(params).error()));

  std::uint8_t layout_bytes[format::LAYOUT_SIZE];
  KELVARA_TRY(in.read(layout_bytes));
  std::size_t values[format::LAYOUT_VALUES];
  for (std::size_t i = 0; i < format::LAYOUT_VALUES; ++i) values[i] = coding::decode_fixed32(layout_bytes + 4 * i);
  const RecordLayout layout{values[0], values[1], values[2], values[3], values[4], values[5], values[6]};
  if (expected != nullptr) KELVARA_TRY(check_expected(*expected, metric, params.value(), layout));

  if (version == format::SEGMENT_VERSION) {
    std::uint8_t padding[format::RECORD_ALIGNMENT];
    KELVARA_TRY(in.read(padding, format::record_padding(static_cast<std::size_t>(in.position()))));
  }

  std::size_t data_len;
  if (__builtin_mul_overflow(layout.len, layout.node_size, &data_len))
    return Err(HNSWError::storage("Segment data size overflow: len=" + std::to_string(layout.len) +
                                  " * node_size=" + std::to_string(layout.node_size)));
  if (data_len > in.remaining()) return Err(unexpected_eof(data_len, in.remaining()));
  // The layout is checked before its records are allocated.
  auto layout_ok = layout.check();
  if (!layout_ok.ok()) return Err(HNSWError::storage(layout_ok.error()));
  RecordBuffer records = RecordBuffer::allocate(data_len);
  KELVARA_TRY(in.read(records.data(), data_len));
  auto adopted = NodeStorage::adopt_records(std::move(records), layout);
  if (!adopted.ok()) return Err(HNSWError::storage(adopted.error()));
  NodeStorage storage = std::move(adopted).value();

  if (version == format::SEGMENT_VERSION) {
    KELVARA_GET(aux_len, in.u64());
    if (aux_len != 0) {
      KELVARA_GET(aux, in.bytes(aux_len));
      auto applied = storage.deserialize_auxiliary(aux);
      if (!applied.ok()) return Err(HNSWError::storage("Failed to deserialize auxiliary data: " + applied.error()));
    }
  }
  if (storage.is_sq8()) {
    // An SQ8 graph's file holds its links and trained parameters; the
    // codes are derived again from the record table's rows.
    if (!layout.borrows_vectors())
      return Err(HNSWError::storage("Failed to deserialize auxiliary data: SQ8 storage mode over records that hold "
                                    "vectors"));
    if (layout.dimensions > compression::SQ8_MAX_DIMENSIONS)
      return Err(HNSWError::storage(std::string(compression::SQ8_TOO_MANY_DIMENSIONS)));
    const auto& sq8 = storage.sq8_params();
    if (!storage.sq8_trained() || !sq8 || !std::isfinite(sq8->scale) || !std::isfinite(sq8->offset))
      return Err(HNSWError::storage("Failed to deserialize auxiliary data: SQ8 links without trained parameters"));
    if (rows == nullptr)
      return Err(HNSWError::storage("An SQ8 segment codes the record table's rows, which this read was not given"));
    for (std::size_t v = 0; v < storage.len(); ++v) {
      const std::uint32_t slot = storage.slot(static_cast<NodeId>(v));
      if (slot >= rows->size() || rows->dimensions() != layout.dimensions)
        return Err(HNSWError::storage("An SQ8 segment names slot " + std::to_string(slot) + " past the record table"));
    }
    const auto row_of = [&](NodeId v) { return rows->row(storage.slot(v)); };
    NodeStorage coded = storage.coded_copy(row_of);
    storage = std::move(coded);
  }
  // Cosine search reads the stored norms: derive them from the vectors
  // rather than trust the file's. Other metrics keep none.
  storage.set_keeps_norms(metric == Metric::Cosine);
  storage.recompute_norms();
  if (entry_point && *entry_point >= storage.len())
    return Err(HNSWError::storage("Segment entry point " + std::to_string(*entry_point) + " beyond node count " +
                                  std::to_string(storage.len())));
  HNSWIndex index = HNSWIndex::build(std::move(storage), entry_point, params.value(), metric,
                                     params->seed);
  return SegmentGraph{std::move(index), segment_id, std::nullopt};
}

// Where the records of a graph's file keep what: the storage's own layout,
// or for an SQ8 graph its records without the codes (a vector area of 0
// bytes, as a full-precision graph that borrows its vectors has), which are
// derived again from the record table's rows when the file is read.
struct FileRecords {
  std::size_t node_size = 0;
  std::size_t metadata_offset = 0;
  bool same = true;  // the storage's records as they are
};

FileRecords file_records(const NodeStorage& storage) {
  if (!storage.is_sq8()) return {storage.node_size(), storage.metadata_offset(), true};
  auto links = NodeLayout::compute(storage.dimensions(), storage.max_neighbors_upper(), false, /*borrowed=*/true);
  // The storage was created with this M.
  if (!links.ok()) invariant_failed(std::string("Segment record layout failed: ") + std::string(links.error()));
  return {links->node_size, links->metadata_offset, false};
}

// The header through the padding.
std::vector<std::uint8_t> encode_header(const HNSWIndex& index, std::uint64_t id, const FileRecords& records) {
  const NodeStorage& storage = index.storage();
  std::vector<std::uint8_t> out;
  out.reserve(2 * format::RECORD_ALIGNMENT);
  out.insert(out.end(), std::begin(format::SEGMENT_MAGIC), std::end(format::SEGMENT_MAGIC));
  coding::encode_fixed32(out, format::SEGMENT_VERSION);
  coding::encode_fixed64(out, id);
  const auto entry = index.entry_point();
  out.push_back(entry ? 1 : 0);
  if (entry) coding::encode_fixed32(out, *entry);
  coding::Encoder metric;
  metric.put_variant(index.distance_function().to_byte());
  coding::encode_fixed32(out, static_cast<std::uint32_t>(metric.bytes().size()));
  out.insert(out.end(), metric.bytes().begin(), metric.bytes().end());
  const std::vector<std::uint8_t> params = index.params().to_bytes();
  coding::encode_fixed32(out, static_cast<std::uint32_t>(params.size()));
  out.insert(out.end(), params.begin(), params.end());
  for (const std::size_t v : {storage.len(), records.node_size, storage.neighbors_offset(), storage.vector_offset(),
                              records.metadata_offset, storage.dimensions(), storage.max_neighbors()})
    coding::encode_fixed32(out, static_cast<std::uint32_t>(v));
  out.resize(out.size() + format::record_padding(out.size()), 0);
  return out;
}

// The whole file, handed to write(span) in pieces: header, records (slot
// words from `slots` when given), auxiliary length and blob.
template <typename Write>
Result<void, HNSWError> emit_segment(const HNSWIndex& index, std::uint64_t id, std::span<const std::uint32_t> slots,
                                     Write&& write) {
  const NodeStorage& storage = index.storage();
  const FileRecords layout = file_records(storage);
  KELVARA_TRY(write(std::span<const std::uint8_t>(encode_header(index, id, layout))));
  const auto bytes = storage.as_bytes();
  const std::span<const std::uint8_t> records(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  if (slots.empty() && layout.same) {
    KELVARA_TRY(write(records));
  } else {
    // In blocks of about 1 MiB: each record (or its links, level and slot
    // word) with the slot word to write.
    const std::size_t node_size = storage.node_size();
    const std::size_t per_block = std::max<std::size_t>(1, (std::size_t{1} << 20) / layout.node_size);
    std::vector<std::uint8_t> block;
    for (std::size_t first = 0; first < storage.len(); first += per_block) {
      const std::size_t count = std::min(per_block, storage.len() - first);
      block.assign(count * layout.node_size, 0);
      for (std::size_t i = 0; i < count; ++i) {
        const std::size_t node = first + i;
        const std::uint8_t* from = records.data() + node * node_size;
        std::uint8_t* to = block.data() + i * layout.node_size;
        if (layout.same) {
          std::memcpy(to, from, node_size);
        } else {
          std::memcpy(to, from, storage.vector_offset());
          to[layout.metadata_offset + SLOT_SIZE] = storage.level(static_cast<NodeId>(node));
        }
        const std::uint32_t slot = slots.empty()               ? storage.slot(static_cast<NodeId>(node))
                                   : node < slots.size()       ? slots[node]
                                                               : static_cast<std::uint32_t>(node);
        coding::put_fixed32(to + layout.metadata_offset, slot);
      }
      KELVARA_TRY(write(std::span<const std::uint8_t>(block)));
    }
  }
  // An SQ8 graph's norms and code sums are derived with its codes.
  const std::vector<std::uint8_t> aux = storage.serialize_auxiliary(layout.same);
  std::uint8_t len[format::AUX_LENGTH_SIZE];
  coding::put_fixed64(len, aux.size());
  KELVARA_TRY(write(std::span<const std::uint8_t>(len)));
  return write(std::span<const std::uint8_t>(aux));
}

}  // namespace

Result<std::uint64_t, HNSWError> write_segment_graph(io::File& file, const HNSWIndex& index, std::uint64_t id,
                                                     std::span<const std::uint32_t> slots) {
  KELVARA_TRY(lift(file.truncate(0)));
  BufferedWriter out(file);
  KELVARA_TRY(emit_segment(index, id, slots, [&](std::span<const std::uint8_t> bytes) { return out.write(bytes); }));
  KELVARA_TRY(out.flush());
  return out.checksum();
}

Result<SegmentGraph, HNSWError> read_segment_graph(io::File file, bool hash, const SegmentExpectation* expected) {
  KELVARA_GET(size, lift(file.size()));
  SegmentSource in(std::move(file), size);
  KELVARA_GET(graph, read_segment(in, expected, expected != nullptr ? expected->rows : nullptr));
  if (hash) {
    KELVARA_GET(actual, in.file_checksum());
    graph.checksum = actual;
  }
  return graph;
}

std::vector<std::uint8_t> encode_segment_file(const FrozenSegment& segment) {
  std::vector<std::uint8_t> out;
  (void)emit_segment(segment.index(), segment.id(), {}, [&](std::span<const std::uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
    return Result<void, HNSWError>{};
  });
  return out;
}

Result<FrozenSegment, HNSWError> parse_segment_file(std::span<const std::uint8_t> bytes, const VectorRows* rows) {
  SegmentSource in(bytes);
  KELVARA_GET(graph, read_segment(in, nullptr, rows));
  return FrozenSegment(std::move(graph.index), graph.id);
}

}  // namespace kelvara::vector::hnsw
