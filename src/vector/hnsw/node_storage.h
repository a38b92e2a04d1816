// NodeStorage: every node of one HNSW graph in fixed-size records in one
// contiguous, 64-byte-aligned buffer (level-0 list, vector, slot word, level),
// plus the upper-level neighbour lists, a squared norm per node and, for SQ8
// storages, the quantization state. Node ids are dense (0, 1, 2, ... in
// allocation order) and never reused or removed.
//
// Thread safety: no locks. Any number of readers at once; writers need
// exclusive access to the whole graph.
//
// Invariants:
//   1. node_size is a multiple of 4 and the buffer is 64-byte aligned, so
//      every id, float and slot word of a record is read in place, aligned.
//      Records are packed, not padded to cache lines: a padded record costs
//      a third more bytes at M 16 in memory and on disk, for no measured
//      gain in search speed. Storages read from older files keep the size
//      they were written with (a multiple of 64).
//   5. A storage that borrows its vectors has records without a vector area
//      and one row pointer per node (rows_.size() == len): the row belongs
//      to a table that outlives the storage and never moves its rows (the
//      store's record table). Until a node's row is pointed it reads zeros.
//      Nodes below computed_rows_ are read without that pointer: node v's
//      row is row v + row_offset_ of a VectorRows table whose chunks start
//      at chunk_rows_, and the address computed is rows_[v] (kept so by
//      every write of rows_).
//   2. A record's level-0 count never exceeds max_neighbors when written
//      through set_neighbors (2*M <= 65535 is checked at creation).
//   3. norms, sq8_sums and training_buffer are indexed by node id and may be
//      shorter than len; a full-precision storage that keeps no norms has
//      none.
//   4. Access to a node id >= len, an overflowing record offset or a write to
//      read-only records throws InvariantViolation before anything is touched.
//   6. An upper-level list holds at most max_neighbors_upper (M) ids, as a
//      level-0 list holds at most max_neighbors: set_neighbors_at_level
//      refuses more, and so does the reader of the byte form. Upper lists
//      are written for nodes < len only (read-only storages too: they live
//      outside the records).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "compression/sq8.h"
#include "types/vector_rows.h"
#include "vector/hnsw/record_buffer.h"
#include "types/result.h"
#include "types/slot_predicate.h"

namespace kelvara::vector::hnsw {

using NodeId = std::uint32_t;

// Node record, node_size bytes at offset id * node_size; little-endian.
//
//   offset              size        content
//   0                   2           level-0 neighbour count (u16)
//   2                   2           reserved, zero
//   4                   8*M         2*M level-0 neighbour ids (u32); first `count` meaningful
//   4 + 8*M             4*D, D, 0   vector: D f32, D SQ8 codes, or none (borrowed rows)
//   metadata_offset     4           slot word (u32)
//   metadata_offset+4   1           level of the node (u8)
//   metadata_offset+5   ..          zero padding up to node_size = ceil((metadata_offset+5)/4)*4
//                                   (older files: up to a multiple of 64)
// The record buffer's alignment.
inline constexpr std::size_t NODE_ALIGNMENT = 64;
// node_size is a multiple of this, so every record's words stay aligned.
inline constexpr std::size_t NODE_WORD = 4;
inline constexpr std::size_t NEIGHBOR_COUNT_OFFSET = 0;
inline constexpr std::size_t NEIGHBORS_OFFSET = 4;
inline constexpr std::size_t SLOT_SIZE = 4;
inline constexpr std::size_t LEVEL_SIZE = 1;
// The level-0 count is a u16 and the level-0 list holds 2*M ids.
inline constexpr std::size_t MAX_M = 32767;
// The first growth allocates this many records; later growths double.
inline constexpr std::size_t INITIAL_NODE_CAPACITY = 64;

// prefetch() hints at most this many bytes of a record's vector.
inline constexpr std::size_t PREFETCH_MAX_BYTES = 256;

// Record layout derived from M, D and the vector encoding.
struct NodeLayout {
  std::size_t vector_offset = 0;
  std::size_t metadata_offset = 0;
  std::size_t node_size = 0;

  // Fails (static text) when M exceeds MAX_M or a size overflows. A layout
  // for borrowed vectors has a vector area of 0 bytes.
  static Result<NodeLayout, std::string_view> compute(std::size_t dimensions, std::size_t m, bool sq8,
                                                      bool borrowed = false);
};
static_assert(NEIGHBORS_OFFSET == NEIGHBOR_COUNT_OFFSET + 4);

inline constexpr std::string_view M_TOO_LARGE = "M must be at most 32767";
inline constexpr std::string_view NODE_SIZE_OVERFLOW = "Node record size overflow";
inline constexpr std::string_view SQ8_ZERO_DIMENSIONS = "SQ8 quantization needs at least one dimension";

// The upper-level lists of every node of a graph in one flat table of
// 32-bit words, so that finding a list costs one load of the node's index
// entry and one of its block (the greedy descent reads one per step).
//
//   word 0                        0: the empty area every index entry of 0 names
//   area of a node (at first[v]):
//     +0                          L, the number of upper lists the node holds
//     +1 + (l-1)*(M+1)            block of level l (1 <= l <= L): id count, then
//                                 M id words, the first `count` meaningful
//
// Thread safety: none of its own; the owning NodeStorage's rule applies
// (readers at once, a writer alone: a write may move the whole table).
//
// Invariants:
//   1. first_[v] == 0 (or v >= first_.size()) means the node holds no entry;
//      any other value is the offset of its area, which lies inside links_.
//   2. A block's count never exceeds M: every list is at most M ids.
//   3. Areas never overlap. A node whose lists grow keeps its area when it
//      ends the table, else moves to the end (the old words are left unused);
//      only out-of-order growth does that.
//   4. links_.size() <= 2^32 - 1, so every offset fits its u32 entry.
class UpperLinkTable {
 public:
  UpperLinkTable() = default;
  explicit UpperLinkTable(std::size_t m) : m_(m), stride_(m + 1) {}

  // Nodes holding an entry (possibly of 0 lists).
  std::size_t entries() const { return entries_; }
  bool has_entry(NodeId node) const { return node < first_.size() && first_[node] != 0; }
  // The number of upper lists the node holds: its list of level l exists
  // for 1 <= l <= levels(node).
  std::size_t levels(NodeId node) const { return has_entry(node) ? links_[first_[node]] : 0; }
  // The node's list at `level` (>= 1), empty when it holds none there.
  std::span<const NodeId> list(NodeId node, std::uint8_t level) const {
    if (node >= first_.size()) return {};
    const std::uint32_t at = first_[node];
    // Entry 0 names word 0, which holds 0 lists.
    if (links_[at] < level) return {};
    const NodeId* block = links_.data() + at + 1 + static_cast<std::size_t>(level - 1) * stride_;
    return {block + 1, block[0]};
  }
  // Cache hint for the node's entry in the offset array (the first of the
  // two loads list() makes).
  void prefetch_entry(NodeId node) const {
    if (node < first_.size()) __builtin_prefetch(first_.data() + node);
  }

  // Room for the offsets of `nodes` nodes, so that entries for them do not
  // grow the offset array past its need.
  void reserve(std::size_t nodes) { first_.reserve(nodes); }
  // Gives the node an entry of at least `levels` lists (never fewer than it
  // holds; new lists are empty).
  void allocate(NodeId node, std::uint8_t levels);
  // Replaces the node's entry by one of `levels` empty lists.
  void reset(NodeId node, std::uint8_t levels);
  // The node's list at `level` (>= 1) becomes `ids` (at most M), allocating
  // the levels up to it. `ids` may be a list of this table when the node
  // already holds `level` lists.
  void assign(NodeId node, std::uint8_t level, std::span<const NodeId> ids);

  // Every node with an entry, ascending: f(node, levels).
  template <typename F>
  void for_each_entry(F&& f) const {
    for (std::size_t v = 0; v < first_.size(); ++v)
      if (first_[v] != 0) f(static_cast<NodeId>(v), static_cast<std::uint8_t>(links_[first_[v]]));
  }

 private:
  // A fresh area of `levels` empty lists at the end of the table.
  std::uint32_t append_area(std::uint8_t levels);

  std::size_t m_ = 0;
  std::size_t stride_ = 1;            // words per block: count + M ids
  std::vector<NodeId> links_;         // word 0 and the areas; empty until the first entry
  std::vector<std::uint32_t> first_;  // per node: offset of its area, 0 for none
  std::size_t entries_ = 0;
};

class NodeStorage {
 public:
  // An empty storage (no buffer). SQ8 storages refuse dimension 0 and
  // dimensions above 65,535; every storage refuses M > MAX_M.
  static Result<NodeStorage, std::string_view> create(std::size_t dimensions, std::size_t m,
                                                      std::uint8_t max_level, bool sq8, bool borrowed = false);
  static Result<NodeStorage, std::string_view> create_float(std::size_t dimensions, std::size_t m,
                                                            std::uint8_t max_level) {
    return create(dimensions, m, max_level, false);
  }
  // A full-precision storage whose records hold no vectors: set_vector
  // keeps the address of the row it is given, which must outlive the
  // storage (a row of the store's record table).
  static Result<NodeStorage, std::string_view> create_borrowing(std::size_t dimensions, std::size_t m,
                                                                std::uint8_t max_level) {
    return create(dimensions, m, max_level, false, true);
  }
  static Result<NodeStorage, std::string_view> create_sq8(std::size_t dimensions, std::size_t m,
                                                          std::uint8_t max_level) {
    return create(dimensions, m, max_level, true);
  }
  // A read-only storage over records owned elsewhere (a memory map); every
  // write and growth is refused. `records` must be 64-byte aligned and must
  // outlive the storage; its length / node_size records are the nodes.
  static Result<NodeStorage, std::string_view> map_readonly(std::size_t dimensions, std::size_t m,
                                                            std::uint8_t max_level, bool sq8,
                                                            std::span<const std::byte> records);

  NodeStorage(NodeStorage&& other) noexcept;
  NodeStorage& operator=(NodeStorage&& other) noexcept;
  NodeStorage(const NodeStorage&) = delete;
  NodeStorage& operator=(const NodeStorage&) = delete;
  ~NodeStorage();
  // A writable copy of every node (a read-only storage's records are
  // copied into a buffer of its own); borrowed rows stay borrowed.
  NodeStorage clone() const;

  std::size_t len() const { return len_; }
  bool is_empty() const { return len_ == 0; }
  std::size_t capacity() const { return capacity_; }
  std::size_t node_size() const { return node_size_; }
  std::size_t dimensions() const { return dimensions_; }
  std::size_t max_neighbors() const { return max_neighbors_; }
  std::size_t max_neighbors_upper() const { return max_neighbors_upper_; }
  std::size_t max_level() const { return max_level_; }
  std::size_t neighbors_offset() const { return NEIGHBORS_OFFSET; }
  std::size_t vector_offset() const { return vector_offset_; }
  std::size_t metadata_offset() const { return metadata_offset_; }
  bool is_read_only() const { return read_only_; }
  bool borrows_vectors() const { return borrowed_; }

  // Appends a zeroed record and returns its id, growing the buffer (64
  // records first, then doubling) when full.
  NodeId allocate_node();
  // Grows the buffer to exactly `nodes` records when it holds fewer, so that
  // the next nodes - len() allocations neither move nor over-allocate it
  // (nor the offset array of the upper lists).
  void reserve(std::size_t nodes);
  // Gives back the buffer's room past the last node (a storage that takes
  // no more nodes).
  void shrink_to_fit();

  std::uint32_t slot(NodeId node) const { return load_u32(record(node) + metadata_offset_); }
  void set_slot(NodeId node, std::uint32_t slot) { store_u32(mutable_record(node) + metadata_offset_, slot); }
  std::uint8_t level(NodeId node) const { return record(node)[metadata_offset_ + SLOT_SIZE]; }
  void set_level(NodeId node, std::uint8_t level) { mutable_record(node)[metadata_offset_ + SLOT_SIZE] = level; }

  // The stored count, not clipped.
  std::uint16_t neighbor_count(NodeId node) const {
    std::uint16_t count;
    std::memcpy(&count, record(node) + NEIGHBOR_COUNT_OFFSET, sizeof count);
    return count;
  }
  // The first min(count, max_neighbors) level-0 ids, borrowed from the record.
  std::span<const NodeId> neighbors(NodeId node) const {
    const std::uint8_t* rec = record(node);
    std::uint16_t count;
    std::memcpy(&count, rec + NEIGHBOR_COUNT_OFFSET, sizeof count);
    const std::size_t n = count < max_neighbors_ ? count : max_neighbors_;
    return {reinterpret_cast<const NodeId*>(rec + NEIGHBORS_OFFSET), n};
  }
  // Writes count and ids; ids beyond the new count stay as they were.
  void set_neighbors(NodeId node, std::span<const NodeId> ids);

  // Level 0: the record's list; level l >= 1: the node's upper list l, or
  // empty when it has none there.
  std::span<const NodeId> neighbors_at_level(NodeId node, std::uint8_t level) const {
    if (level == 0) return neighbors(node);
    return upper_list(node, level);
  }
  // The same list; this storage always lends it.
  std::span<const NodeId> neighbors_at_level_cow(NodeId node, std::uint8_t level) const {
    return neighbors_at_level(node, level);
  }
  // Gives the node at least `level` upper lists (never shortens).
  void allocate_upper_levels(NodeId node, std::uint8_t level);
  // Level 0: set_neighbors. Level l >= 1: the node's upper list l, at most
  // max_neighbors_upper() ids (the lists below it are allocated, empty).
  void set_neighbors_at_level(NodeId node, std::uint8_t level, std::vector<NodeId> ids);
  // The number of upper lists the node holds (0: none).
  std::size_t upper_levels(NodeId node) const { return upper_.levels(node); }
  // Nodes holding upper lists (possibly 0 of them, after allocating 0 levels).
  std::size_t upper_entries() const { return upper_.entries(); }
  // Cache hint for where the node's upper lists are found: hinting every
  // fresh neighbour of a descent step leaves one miss (the block) when the
  // winner's list is read.
  void prefetch_upper_entry(NodeId node) const { upper_.prefetch_entry(node); }
  // Gives `node` the level and the lists of `source` in `from` (another
  // storage of the same M): level byte, level-0 list, and every upper list
  // up to that level.
  void copy_links(NodeId node, const NodeStorage& from, NodeId source);

  // Cache hint for the node's record; no effect for ids >= len.
  void prefetch(NodeId node) const {
    if (node >= len_) return;
    // Every cache line of the vector, up to PREFETCH_MAX_BYTES.
    const std::uint8_t* line = borrowed_ ? reinterpret_cast<const std::uint8_t*>(borrowed_row(node))
                                         : data_ + static_cast<std::size_t>(node) * node_size_ + vector_offset_;
    const std::uint8_t* end = line + (vector_bytes_ < PREFETCH_MAX_BYTES ? vector_bytes_ : PREFETCH_MAX_BYTES);
    for (; line < end; line += 64) __builtin_prefetch(line);
  }
  // Cache hint for the node's level-0 list.
  void prefetch_neighbors(NodeId node) const {
    if (node >= len_) return;
    __builtin_prefetch(data_ + static_cast<std::size_t>(node) * node_size_);
  }
  // Cache hint for where vector(node) finds its row's address: the node's
  // row pointer when the address is not computed, else nothing. Hinting
  // every fresh neighbour's entry before reading any of them overlaps
  // their misses.
  void prefetch_row_address(NodeId node) const {
    if (borrowed_ && node >= computed_rows_ && node < len_) __builtin_prefetch(rows_.data() + node);
  }

  // The node's D floats: in its record, or its borrowed row (float
  // storages; SQ8 records hold codes).
  // Inlined always: the layer search reads it once or twice per neighbour.
  [[gnu::always_inline]] std::span<const float> vector(NodeId node) const {
    if (borrowed_) {
      if (node >= len_) [[unlikely]]
        out_of_bounds(node);
      return {borrowed_row(node), dimensions_};
    }
    return {reinterpret_cast<const float*>(record(node) + vector_offset_), dimensions_};
  }
  // Borrowing storages: node's vector becomes `row` (dimensions() floats
  // that outlive the storage), row `row_index` of the table it lies in
  // (a VectorRows: then, when the nodes before it read the rows before it,
  // its address is computed from now on rather than loaded); its norm is
  // not touched.
  void point_vector(NodeId node, const float* row, std::uint32_t row_index);
  // Nodes whose row address is computed rather than loaded (a prefix).
  std::size_t computed_rows() const { return computed_rows_; }
  // Whether node v's vector equals row_of(v) bit for bit for every node (a
  // storage that holds its vectors): only then does borrowing lose nothing.
  template <typename RowOf>
  bool vectors_equal_rows(RowOf&& row_of) const {
    for (std::size_t v = 0; v < len_; ++v) {
      const float* row = row_of(static_cast<NodeId>(v));
      if (row == nullptr) return false;
      if (dimensions_ != 0 && std::memcmp(vector(static_cast<NodeId>(v)).data(), row, dimensions_ * sizeof(float)) != 0)
        return false;
    }
    return true;
  }
  // A borrowing copy of this full-precision storage: the same records
  // without their vectors, the same lists and norms, node v's vector at
  // row_at(index_of(v)) (dimensions() floats that outlive the copy), row
  // index_of(v) of its table (see point_vector).
  template <typename IndexOf, typename RowAt>
  NodeStorage borrowing_copy(IndexOf&& index_of, RowAt&& row_at) const {
    NodeStorage copy = borrowing_shell();
    for (std::size_t v = 0; v < len_; ++v) {
      const std::uint32_t index = index_of(static_cast<NodeId>(v));
      copy.adopt_links(static_cast<NodeId>(v), *this, row_at(index), index);
    }
    return copy;
  }
  // vector(node); on an SQ8 storage a broken invariant.
  std::span<const float> get_vector_ref(NodeId node) const;
  // Errors are static texts: "Vector dimension mismatch" or an SQ8 text.
  Result<void, std::string_view> set_vector(NodeId node, std::span<const float> vector);
  // Everything set_vector(node, vector) could refuse, checked without
  // touching the storage, so callers can validate before allocating.
  Result<void, std::string_view> check_storable(std::span<const float> vector) const;
  // A copy of the stored vector (float), the buffered row (SQ8, untrained),
  // the dequantized codes (SQ8, trained), or none.
  std::optional<std::vector<float>> get_dequantized(NodeId node) const;

  // ---- SQ8 ----
  bool is_sq8() const { return sq8_; }
  bool sq8_trained() const { return sq8_trained_; }
  const std::optional<compression::ScalarParams>& sq8_params() const { return sq8_params_; }
  Result<void, std::string_view> set_vector_sq8(NodeId node, std::span<const float> vector);
  Result<void, std::string_view> train_quantization();
  // The record's D code bytes; on a float storage a broken invariant.
  std::span<const std::uint8_t> quantized_vector(NodeId node) const;
  std::optional<compression::QueryPrep> prepare_query(std::span<const float> query) const;
  // Approximate squared L2 distance; none before training or without a
  // norm/sum entry for the node. May come out slightly negative.
  std::optional<float> distance_sq8(const compression::QueryPrep& prep, NodeId node) const {
    if (!sq8_trained_ || !sq8_params_ || node >= len_ || node >= norms_.size() || node >= sq8_sums_.size())
      return std::nullopt;
    return distance_sq8_unchecked(prep, node);
  }
  // out[i] = distance_sq8(prep, ids[i]) where it gives a value, for i below
  // the shorter length; other entries stay unchanged.
  void distance_sq8_batch(const compression::QueryPrep& prep, std::span<const NodeId> ids,
                          std::span<float> out) const;

  // Norm of a full-precision node's vector: the square root of its squared
  // norm, dot(v, v) through the distance kernel, so cosine gets the same
  // bits as recomputing it; none for a node without an entry.
  const float* float_norm(NodeId node) const {
    return !sq8_ && node < norm_roots_.size() ? &norm_roots_[node] : nullptr;
  }
  // Full precision only: every norm derived again from the stored vectors
  // (for graphs read from disk, whose norms are not trusted); none when the
  // storage keeps no norms.
  void recompute_norms();
  // Whether the storage keeps a norm per node. Only cosine distances read a
  // full-precision storage's norms (an L2 or inner-product graph would hold
  // and save them for nothing); SQ8 storages always keep theirs. Turning it
  // off drops them; turning it on derives them.
  bool keeps_norms() const { return sq8_ || keep_norms_; }
  void set_keeps_norms(bool keep);

  // ---- state for persistence and rebuilding ----
  const std::vector<float>& norms() const { return norms_; }
  const std::vector<std::int32_t>& sq8_sums() const { return sq8_sums_; }
  const std::vector<float>& training_buffer() const { return training_buffer_; }
  // The len * node_size record bytes.
  std::span<const std::byte> record_bytes() const {
    return {reinterpret_cast<const std::byte*>(data_), len_ * node_size_};
  }

  // ---- byte form (node_storage_bytes.cc, node_storage_format.h) ----
  // The len * node_size record bytes as they lie in memory.
  std::span<const std::byte> as_bytes() const { return record_bytes(); }
  // The auxiliary blob: SQ8 state, norms, code sums, upper-level lists.
  // Without `code_state` the blob holds no norms and no code sums (an SQ8
  // graph's file, whose codes are derived again from the rows).
  std::vector<std::uint8_t> serialize_auxiliary(bool code_state = true) const;
  // The coded SQ8 storage of a graph read back from its file: this storage
  // gives the nodes' lists, slot words and levels and the trained
  // parameters (its records hold no vectors), row_of(v) node v's row of
  // dimensions() floats, which is coded with those parameters (the rows on
  // the worker pool: row_of is called from several threads at once).
  NodeStorage coded_copy(FunctionRef<std::span<const float>(NodeId)> row_of) const;
  // Replaces SQ8 state, norms, sums and upper lists with the blob's; every
  // count is checked against the bytes left and every id against len.
  Result<void, std::string> deserialize_auxiliary(std::span<const std::uint8_t> bytes);
  // A full-precision storage over a copy of `data` (records of the layout).
  static Result<NodeStorage, std::string> from_bytes(std::span<const std::uint8_t> data, std::size_t len,
                                                     std::size_t node_size, std::size_t neighbors_offset,
                                                     std::size_t vector_offset, std::size_t metadata_offset,
                                                     std::size_t dimensions, std::size_t max_neighbors);
  // The same, adopting `records` without a copy.
  static Result<NodeStorage, std::string> adopt_records(RecordBuffer records, const RecordLayout& layout);

 private:
  NodeStorage() = default;

  [[noreturn]] void out_of_bounds(NodeId node) const;
  [[noreturn]] static void offset_overflow();

  const std::uint8_t* record(NodeId node) const {
    if (node >= len_) [[unlikely]]
      out_of_bounds(node);
    std::size_t offset;
    if (__builtin_mul_overflow(static_cast<std::size_t>(node), node_size_, &offset)) [[unlikely]]
      offset_overflow();
    return data_ + offset;
  }
  std::uint8_t* mutable_record(NodeId node);
  // An empty borrowing storage of this one's shape, norms and upper lists
  // copied, room for len() nodes.
  NodeStorage borrowing_shell() const;

  // Appends node `v` of `from` (its level-0 list, slot word and level) with
  // its vector at `row`, row `row_index` of its table.
  void adopt_links(NodeId v, const NodeStorage& from, const float* row, std::uint32_t row_index);

  // Borrowing storages, node < len: the node's row, computed when it can be.
  [[gnu::always_inline]] const float* borrowed_row(NodeId node) const {
    if (node < computed_rows_) {
      const std::size_t r = static_cast<std::size_t>(node) + row_offset_;
      return chunk_rows_[r >> row_shift_] + (r & ((std::size_t{1} << row_shift_) - 1)) * dimensions_;
    }
    return rows_[node];
  }
  // rows_[node] has just been written: the computed prefix ends before the
  // node when its address would differ.
  void check_computed_row(NodeId node);

  std::span<const NodeId> upper_list(NodeId node, std::uint8_t level) const { return upper_.list(node, level); }

  float distance_sq8_unchecked(const compression::QueryPrep& prep, NodeId node) const;

  static std::uint32_t load_u32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  static void store_u32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, sizeof v); }

  void release();

  // Records: an owned, zero-filled, 64-byte-aligned buffer of capacity_
  // records, or (read_only_) borrowed mapped bytes.
  std::uint8_t* data_ = nullptr;
  // The records' memory when the storage owns them (data_ points into it);
  // empty for read_only_ storages and storages without records.
  RecordBuffer owned_;
  bool read_only_ = false;
  // Borrowed vectors: rows_[v] is node v's row; zero_row_ (D zeros) stands
  // in for a row not pointed yet.
  bool borrowed_ = false;
  std::vector<const float*> rows_;
  std::vector<float> zero_row_;
  // Borrowed vectors: nodes v < computed_rows_ read row v + row_offset_ of
  // a VectorRows table of D-float rows, 2^row_shift_ rows per chunk, chunk
  // c starting at chunk_rows_[c] (null: no node seen in it yet).
  std::size_t computed_rows_ = 0;
  std::size_t row_offset_ = 0;
  unsigned row_shift_ = 0;
  std::vector<const float*> chunk_rows_;
  std::size_t capacity_ = 0;
  std::size_t len_ = 0;
  std::size_t node_size_ = 0;
  std::size_t vector_offset_ = 0;
  std::size_t metadata_offset_ = 0;
  std::size_t vector_bytes_ = 0;
  std::size_t dimensions_ = 0;
  std::size_t max_neighbors_ = 0;        // 2*M
  std::size_t max_neighbors_upper_ = 0;  // M
  std::size_t max_level_ = 0;
  UpperLinkTable upper_;                   // upper-level lists, blocks of max_neighbors_upper_ ids
  bool sq8_ = false;
  std::optional<compression::ScalarParams> sq8_params_;
  std::vector<float> norms_;               // per node: squared norm (of the dequantized vector for SQ8)
  std::vector<float> norm_roots_;          // full precision: sqrt(norms_[v]), set with it (cosine search)
  bool keep_norms_ = true;                 // full precision: norms_ and norm_roots_ are kept
  std::vector<std::int32_t> sq8_sums_;     // per node: sum of its codes
  std::vector<float> training_buffer_;     // SQ8 rows awaiting training, D floats each, row i = node i
  bool sq8_trained_ = false;
};

inline float NodeStorage::distance_sq8_unchecked(const compression::QueryPrep& prep, NodeId node) const {
  const compression::ScalarParams& p = *sq8_params_;
  const std::uint8_t* codes = record(node) + vector_offset_;
  const float s = p.scale;
  const float o = p.offset;
  const float d = static_cast<float>(dimensions_);
  const float dot = static_cast<float>(compression::ScalarParams::int_dot_product(
      prep.quantized, std::span<const std::uint8_t>(codes, dimensions_)));
  const float t_oo = (o * o) * d;
  const float t_ss = (s * s) * dot;
  const std::int32_t sum_sum =
      static_cast<std::int32_t>(static_cast<std::uint32_t>(prep.sum) + static_cast<std::uint32_t>(sq8_sums_[node]));
  const float t_so = static_cast<float>(sum_sum) * (s * o);
  const float b = t_oo + (t_so + t_ss);
  return (prep.norm_sq + norms_[node]) - (b + b);
}

}  // namespace kelvara::vector::hnsw
