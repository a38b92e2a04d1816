/*
 * Sizes node records, grows and copies the buffer that holds them, and writes lists and vectors
 * into it. create fixes the sizes once; allocate_node then hands out ids in order, and the setters
 * fill each record through mutable_record, which checks the id and the read-only flag first. Lists
 * above level 0 go to UpperLinkTable, which carves areas out of one growing word array. A vector
 * is stored as floats in the record, as a pointer to a borrowed row, or as SQ8 codes once enough
 * rows are buffered to train. Growth can move records and upper lists, so spans taken earlier must
 * not be used after it.
 */
#include "vector/hnsw/node_storage.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>
#include <utility>

#include "distance/distance.h"
#include "types/invariant.h"
#include "vector/hnsw/worker_pool.h"

namespace kelvara::vector::hnsw {
namespace {

// Largest buffer the allocator is asked for; beyond it growth is a broken
// invariant rather than a request the platform cannot express.
constexpr std::size_t MAX_BUFFER_BYTES = static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max());

}  // namespace

// Adds up the areas in record order. For 3 float dimensions and M 16, the vector starts at 4 + 128
// = 132, the slot word at 144, and the 149 bytes in use round up to a record of 152.
Result<NodeLayout, std::string_view> NodeLayout::compute(std::size_t dimensions, std::size_t m, bool sq8,
                                                        bool borrowed) {
  // Has to come before the unchecked 8 * m below. It also keeps 2 * M at 65534 or less, so
  // set_neighbors can narrow a list's length to 16 bits without loss.
  if (m > MAX_M) return Err(M_TOO_LARGE);
  NodeLayout layout;
  layout.vector_offset = NEIGHBORS_OFFSET + 8 * m;  // cannot overflow: m <= MAX_M
  std::size_t vector_bytes = dimensions;
  if (!sq8 && __builtin_mul_overflow(dimensions, sizeof(float), &vector_bytes)) return Err(NODE_SIZE_OVERFLOW);
  // Cleared only after the multiplication, so a dimension count whose float row size overflows is
  // refused for borrowed vectors too.
  if (borrowed) vector_bytes = 0;
  std::size_t end;
  if (__builtin_add_overflow(layout.vector_offset, vector_bytes, &layout.metadata_offset) ||
      __builtin_add_overflow(layout.metadata_offset, SLOT_SIZE + LEVEL_SIZE + (NODE_WORD - 1), &end))
    return Err(NODE_SIZE_OVERFLOW);
  // end already includes NODE_WORD - 1, so dividing and multiplying back rounds up. With 5 SQ8
  // dimensions and M 16, metadata_offset is 137, end is 145 and the size is 144, which covers the
  // 142 bytes in use.
  layout.node_size = end / NODE_WORD * NODE_WORD;
  // The first growth must be expressible as a buffer size.
  if (layout.node_size > MAX_BUFFER_BYTES / INITIAL_NODE_CAPACITY) return Err(NODE_SIZE_OVERFLOW);
  return layout;
}

// Only computes sizes and sets fields; no record memory exists until the first reserve or
// allocate_node.
Result<NodeStorage, std::string_view> NodeStorage::create(std::size_t dimensions, std::size_t m,
                                                          std::uint8_t max_level, bool sq8, bool borrowed) {
  if (sq8 && dimensions == 0) return Err(SQ8_ZERO_DIMENSIONS);
  if (sq8 && dimensions > compression::SQ8_MAX_DIMENSIONS) return Err(compression::SQ8_TOO_MANY_DIMENSIONS);
  if (sq8) borrowed = false;  // codes are the storage's own
  auto layout = NodeLayout::compute(dimensions, m, sq8, borrowed);
  if (!layout.ok()) return Err(layout.error());
  NodeStorage s;
  s.node_size_ = layout->node_size;
  s.vector_offset_ = layout->vector_offset;
  s.metadata_offset_ = layout->metadata_offset;
  s.vector_bytes_ = layout->metadata_offset - layout->vector_offset;
  s.dimensions_ = dimensions;
  s.max_neighbors_ = 2 * m;
  s.max_neighbors_upper_ = m;
  s.max_level_ = max_level;
  s.upper_ = UpperLinkTable(m);
  s.sq8_ = sq8;
  s.borrowed_ = borrowed;
  // Must be filled before the first node is allocated, because allocate_node stores the address of
  // this buffer in rows_. Resizing it later would leave those pointers dangling.
  if (borrowed) s.zero_row_.assign(dimensions, 0.0f);
  s.row_shift_ = VectorRows::chunk_shift(dimensions);
  return s;
}

// Builds an ordinary empty storage for its sizes, then points data_ at the given bytes. owned_
// stays empty, so release never frees the mapping.
Result<NodeStorage, std::string_view> NodeStorage::map_readonly(std::size_t dimensions, std::size_t m,
                                                                std::uint8_t max_level, bool sq8,
                                                                std::span<const std::byte> records) {
  auto created = create(dimensions, m, max_level, sq8);
  if (!created.ok()) return created;
  if (reinterpret_cast<std::uintptr_t>(records.data()) % NODE_ALIGNMENT != 0)
    return Err(std::string_view("Mapped node records must be 64-byte aligned"));
  NodeStorage s = std::move(created).value();
  // The map is never written: every write path checks read_only_ first.
  s.data_ = reinterpret_cast<std::uint8_t*>(const_cast<std::byte*>(records.data()));
  s.read_only_ = true;
  // A trailing partial record is ignored: 1000 bytes of 152-byte records give 6 nodes. The divisor
  // cannot be zero, since even M 0 with 0 dimensions takes 12 bytes. With capacity equal to
  // length, allocate_node always reaches its read-only check.
  s.capacity_ = records.size() / s.node_size_;
  s.len_ = s.capacity_;
  return s;
}

NodeStorage::NodeStorage(NodeStorage&& other) noexcept { *this = std::move(other); }

// Leaves the source with no records and a length of 0, so its destructor has nothing to free.
NodeStorage& NodeStorage::operator=(NodeStorage&& other) noexcept {
  if (this == &other) return *this;
  release();
  owned_ = std::move(other.owned_);
  // Taken separately from owned_ because a read-only storage has a data_ pointer but owns no
  // buffer.
  data_ = std::exchange(other.data_, nullptr);
  read_only_ = std::exchange(other.read_only_, false);
  borrowed_ = std::exchange(other.borrowed_, false);
  // A moved vector keeps its buffer, so row pointers to the zero row stay valid.
  rows_ = std::move(other.rows_);
  zero_row_ = std::move(other.zero_row_);
  // The source's count has to drop to 0 along with the move of chunk_rows_, since borrowed_row
  // indexes that vector for every node below the count.
  computed_rows_ = std::exchange(other.computed_rows_, 0);
  row_offset_ = other.row_offset_;
  row_shift_ = other.row_shift_;
  chunk_rows_ = std::move(other.chunk_rows_);
  capacity_ = std::exchange(other.capacity_, 0);
  len_ = std::exchange(other.len_, 0);
  node_size_ = other.node_size_;
  vector_offset_ = other.vector_offset_;
  metadata_offset_ = other.metadata_offset_;
  vector_bytes_ = other.vector_bytes_;
  dimensions_ = other.dimensions_;
  max_neighbors_ = other.max_neighbors_;
  max_neighbors_upper_ = other.max_neighbors_upper_;
  max_level_ = other.max_level_;
  upper_ = std::move(other.upper_);
  sq8_ = other.sq8_;
  sq8_params_ = std::move(other.sq8_params_);
  norms_ = std::move(other.norms_);
  norm_roots_ = std::move(other.norm_roots_);
  keep_norms_ = other.keep_norms_;
  sq8_sums_ = std::move(other.sq8_sums_);
  training_buffer_ = std::move(other.training_buffer_);
  sq8_trained_ = other.sq8_trained_;
  return *this;
}

NodeStorage::~NodeStorage() { release(); }

// read_only_ is not copied and keeps its default of false, which is what makes the clone of a
// mapped storage writable.
NodeStorage NodeStorage::clone() const {
  NodeStorage copy;
  copy.borrowed_ = borrowed_;
  copy.zero_row_ = zero_row_;
  copy.rows_.reserve(std::max(capacity_, len_));
  // Rows not pointed yet refer to this storage's own zero row. They are redirected to the copy's
  // zero row, or they would dangle once this storage is destroyed.
  for (const float* row : rows_) copy.rows_.push_back(row == zero_row_.data() ? copy.zero_row_.data() : row);
  copy.computed_rows_ = computed_rows_;
  copy.row_offset_ = row_offset_;
  copy.row_shift_ = row_shift_;
  copy.chunk_rows_ = chunk_rows_;
  copy.node_size_ = node_size_;
  copy.vector_offset_ = vector_offset_;
  copy.metadata_offset_ = metadata_offset_;
  copy.vector_bytes_ = vector_bytes_;
  copy.dimensions_ = dimensions_;
  copy.max_neighbors_ = max_neighbors_;
  copy.max_neighbors_upper_ = max_neighbors_upper_;
  copy.max_level_ = max_level_;
  copy.upper_ = upper_;
  copy.sq8_ = sq8_;
  copy.sq8_params_ = sq8_params_;
  copy.norms_ = norms_;
  copy.norm_roots_ = norm_roots_;
  copy.keep_norms_ = keep_norms_;
  copy.sq8_sums_ = sq8_sums_;
  copy.training_buffer_ = training_buffer_;
  copy.sq8_trained_ = sq8_trained_;
  if (len_ > 0 || capacity_ > 0) {
    const std::size_t nodes = std::max(capacity_, len_);
    const std::size_t bytes = nodes * node_size_;
    copy.owned_ = RecordBuffer::allocate(bytes);
    copy.data_ = copy.owned_.data();
    const std::size_t used = len_ * node_size_;
    if (used > 0) std::memcpy(copy.data_, data_, used);
    // allocate_node does not clear the record it hands out, so the spare room has to be zero
    // already.
    std::memset(copy.data_ + used, 0, bytes - used);
    copy.capacity_ = nodes;
    copy.len_ = len_;
  }
  return copy;
}

// Drops the records only. Row pointers, norms and upper lists stay until operator= overwrites them
// or the object is destroyed.
void NodeStorage::release() {
  owned_.reset();
  data_ = nullptr;
  capacity_ = 0;
  len_ = 0;
}

void NodeStorage::out_of_bounds(NodeId node) const {
  invariant_failed("Node ID " + std::to_string(node) + " out of bounds (len=" + std::to_string(len_) + ")");
}

void NodeStorage::offset_overflow() { invariant_failed("Node offset overflow"); }

// The id is checked before the read-only flag, so a bad id on a mapped storage is reported as out
// of bounds. The returned pointer is valid until the buffer next grows or shrinks.
std::uint8_t* NodeStorage::mutable_record(NodeId node) {
  const std::uint8_t* rec = record(node);
  if (read_only_) invariant_failed("Cannot mutate mmap-backed storage");
  return const_cast<std::uint8_t*>(rec);
}

// Replaces the buffer with a larger one. The size checks and the new allocation come before the
// old buffer is let go, so a failure there leaves the existing records in place.
void NodeStorage::reserve(std::size_t nodes) {
  if (nodes <= capacity_) return;
  if (read_only_) invariant_failed("Cannot grow mmap-backed storage");
  std::size_t bytes;
  if (__builtin_mul_overflow(nodes, node_size_, &bytes) || bytes > MAX_BUFFER_BYTES)
    invariant_failed("Node storage layout overflow");
  if (borrowed_) rows_.reserve(nodes);
  upper_.reserve(nodes);
  RecordBuffer fresh = RecordBuffer::allocate(bytes);
  const std::size_t used = len_ * node_size_;
  if (used > 0) std::memcpy(fresh.data(), data_, used);
  // Going from 64 full records of 152 bytes to 128 copies 9728 bytes and clears the other 9728.
  // The cleared part becomes the zeroed records that allocate_node promises.
  std::memset(fresh.data() + used, 0, bytes - used);
  owned_ = std::move(fresh);
  data_ = owned_.data();
  capacity_ = nodes;
}

// Leaves no spare room, so nothing needs clearing here. The next allocate_node doubles from the
// new capacity, for example from 100 to 200, or starts again at 64 if no node was stored.
void NodeStorage::shrink_to_fit() {
  if (read_only_ || capacity_ <= len_) return;
  if (borrowed_) rows_.shrink_to_fit();
  RecordBuffer fresh = RecordBuffer::allocate(len_ * node_size_);
  if (len_ > 0) std::memcpy(fresh.data(), data_, len_ * node_size_);
  owned_ = std::move(fresh);
  data_ = owned_.data();
  capacity_ = len_;
}

NodeId NodeStorage::allocate_node() {
  const std::size_t id = len_;
  if (id >= capacity_) {
    if (read_only_) invariant_failed("Cannot grow mmap-backed storage");
    // Guards the doubling below, which would otherwise wrap to a small number that reserve would
    // accept as already covered.
    if (capacity_ > std::numeric_limits<std::size_t>::max() / 2) invariant_failed("Node storage layout overflow");
    reserve(capacity_ == 0 ? INITIAL_NODE_CAPACITY : capacity_ * 2);
  }
  // Node ids are 32-bit; the id space ends before the buffer would.
  if (id > std::numeric_limits<NodeId>::max()) invariant_failed("Node storage layout overflow");
  len_ = id + 1;
  // Keeps one row pointer per node. The zero row makes vector(node) readable before set_vector or
  // point_vector is called.
  if (borrowed_) rows_.push_back(zero_row_.data());
  return static_cast<NodeId>(id);
}

void NodeStorage::set_neighbors(NodeId node, std::span<const NodeId> ids) {
  // The list area is exactly 2 * M ids long and the vector or metadata follows directly, so one id
  // more would overwrite it.
  if (ids.size() > max_neighbors_)
    invariant_failed("Too many neighbors: " + std::to_string(ids.size()) + " > " + std::to_string(max_neighbors_));
  std::uint8_t* rec = mutable_record(node);
  const auto count = static_cast<std::uint16_t>(ids.size());
  std::memcpy(rec + NEIGHBOR_COUNT_OFFSET, &count, sizeof count);
  if (!ids.empty()) std::memcpy(rec + NEIGHBORS_OFFSET, ids.data(), ids.size() * sizeof(NodeId));
}

// Upper lists that the node already holds above the source's level are left in place, because
// allocation never shortens an entry.
void NodeStorage::copy_links(NodeId node, const NodeStorage& from, NodeId source) {
  const std::uint8_t level = from.level(source);
  set_level(node, level);
  set_neighbors(node, from.neighbors(source));
  if (level == 0) return;
  // All levels are allocated before the loop, so assign finds them present and does not resize the
  // table. That matters when both nodes are in this storage: the source span points into the same
  // table and a resize would invalidate it.
  allocate_upper_levels(node, level);
  for (std::uint8_t l = 1; l <= level; ++l) upper_.assign(node, l, from.neighbors_at_level(source, l));
}

void NodeStorage::allocate_upper_levels(NodeId node, std::uint8_t level) {
  (void)record(node);
  // The record lookup above serves only as a bounds check. The table itself would grow to fit
  // whatever id it is given.
  upper_.allocate(node, level);
}

void NodeStorage::set_neighbors_at_level(NodeId node, std::uint8_t level, std::vector<NodeId> ids) {
  if (level == 0) {
    set_neighbors(node, ids);
    return;
  }
  (void)record(node);
  upper_.assign(node, level, ids);
}

// ---- UpperLinkTable ----

std::uint32_t UpperLinkTable::append_area(std::uint8_t levels) {
  // Word 0 is reserved with the value 0, so the first area starts at offset 1 and offset 0 can
  // mean "no entry". list() relies on it too: reading word 0 gives 0 levels and therefore an empty
  // list.
  if (links_.empty()) links_.push_back(0);
  const std::size_t at = links_.size();
  const std::size_t words = 1 + static_cast<std::size_t>(levels) * stride_;
  if (words > std::numeric_limits<std::uint32_t>::max() - at) invariant_failed("Upper-level link table overflow");
  // New words are zero, so each block starts with a count of 0. With M 16, a block is 17 words and
  // an area of 2 levels takes 35, from offset 1 up to 36. The resize may move the table.
  links_.resize(at + words, 0);
  links_[at] = levels;
  return static_cast<std::uint32_t>(at);
}

// Handles three cases: a first entry is appended, the last area is extended where it lies, and an
// area with others behind it is moved to the end. An entry of 0 levels is still an entry and is
// counted once.
void UpperLinkTable::allocate(NodeId node, std::uint8_t levels) {
  if (node >= first_.size()) first_.resize(static_cast<std::size_t>(node) + 1, 0);
  const std::uint32_t at = first_[node];
  if (at == 0) {
    first_[node] = append_area(levels);
    ++entries_;
    return;
  }
  const std::size_t held = links_[at];
  if (held >= levels) return;
  // One past the node's last block. An area at offset 1 with 1 level and M 16 ends at 1 + 1 + 17 =
  // 19, and it can be extended only if the table ends there as well.
  const std::size_t end = at + 1 + held * stride_;
  if (end == links_.size()) {
    // The area ends the table: it grows in place.
    const std::size_t more = (levels - held) * stride_;
    if (more > std::numeric_limits<std::uint32_t>::max() - end) invariant_failed("Upper-level link table overflow");
    links_.resize(end + more, 0);
    links_[at] = levels;
    return;
  }
  const std::uint32_t moved = append_area(levels);
  // Copies the blocks but not the level word, which append_area has already set to the new count.
  // The iterators are taken after the append because it may have reallocated; the offset `at`
  // stays valid.
  std::copy(links_.begin() + at + 1, links_.begin() + static_cast<std::ptrdiff_t>(end), links_.begin() + moved + 1);
  first_[node] = moved;
}

// If the level count differs, a new area is appended even when the new one is smaller, and the old
// words stay unused.
void UpperLinkTable::reset(NodeId node, std::uint8_t levels) {
  if (node >= first_.size()) first_.resize(static_cast<std::size_t>(node) + 1, 0);
  const std::uint32_t at = first_[node];
  // The test for 0 is needed because word 0 holds 0 levels: a reset to 0 levels of a node without
  // an entry would otherwise match it and leave the node without one.
  if (at != 0 && links_[at] == levels) {
    // The area has the size wanted: its lists are emptied in place.
    for (std::size_t l = 0; l < levels; ++l) links_[at + 1 + l * stride_] = 0;
    return;
  }
  if (at == 0) ++entries_;
  first_[node] = append_area(levels);
}

// level must be at least 1, since the block position is derived from level - 1.
void UpperLinkTable::assign(NodeId node, std::uint8_t level, std::span<const NodeId> ids) {
  if (ids.size() > m_)
    invariant_failed("Too many neighbors at level " + std::to_string(level) + ": " + std::to_string(ids.size()) +
                     " > " + std::to_string(m_));
  // Must run before the block address is taken, because it may move the table. For an area at
  // offset 1 and M 16, level 2 then starts at word 1 + 1 + 17 = 19, with its ids in words 20 to
  // 35.
  allocate(node, level);
  NodeId* block = links_.data() + first_[node] + 1 + static_cast<std::size_t>(level - 1) * stride_;
  block[0] = static_cast<NodeId>(ids.size());
  // memmove: copy_links within one storage may hand a list of this table.
  if (!ids.empty()) std::memmove(block + 1, ids.data(), ids.size() * sizeof(NodeId));
}

std::span<const float> NodeStorage::get_vector_ref(NodeId node) const {
  if (sq8_) invariant_failed("get_vector_ref not supported for SQ8, use get_dequantized()");
  return vector(node);
}

// Does not look at the node id or the read-only flag: those abort in mutable_record instead of
// returning an error.
Result<void, std::string_view> NodeStorage::check_storable(std::span<const float> vector) const {
  if (vector.size() != dimensions_) return Err(std::string_view("Vector dimension mismatch"));
  if (!sq8_) return {};
  if (sq8_trained_) {
    if (!sq8_params_) return Err(std::string_view("SQ8 params missing despite trained flag"));
    return {};
  }
  // This vector may complete the training buffer: training fails only on
  // the dimension limit, which creation already enforces.
  if (dimensions_ > compression::SQ8_MAX_DIMENSIONS) return Err(compression::SQ8_TOO_MANY_DIMENSIONS);
  return {};
}

Result<void, std::string_view> NodeStorage::set_vector(NodeId node, std::span<const float> vector) {
  if (vector.size() != dimensions_) return Err(std::string_view("Vector dimension mismatch"));
  if (sq8_) return set_vector_sq8(node, vector);
  // Fetched even when the vector is borrowed and the record stays unchanged, because this call
  // rejects bad ids and read-only storages.
  std::uint8_t* rec = mutable_record(node);
  if (borrowed_) {
    // Only the address is kept. No row index is known here, so this path can shorten the computed
    // prefix but never extend it.
    rows_[node] = vector.data();
    check_computed_row(node);
  } else if (!vector.empty()) {
    std::memcpy(rec + vector_offset_, vector.data(), vector.size() * sizeof(float));
  }
  if (!keep_norms_) return {};
  const std::size_t need = static_cast<std::size_t>(node) + 1;
  // Grown on demand, so nodes may be set in any order; entries skipped over read as 0 until their
  // vector is set.
  if (norms_.size() < need) norms_.resize(need, 0.0f);
  if (norm_roots_.size() < need) norm_roots_.resize(need, 0.0f);
  norms_[node] = distance::dot_product(vector, vector);
  norm_roots_[node] = std::sqrt(norms_[node]);
  return {};
}

void NodeStorage::point_vector(NodeId node, const float* row, std::uint32_t row_index) {
  (void)mutable_record(node);
  if (!borrowed_) invariant_failed("point_vector on a storage that holds its vectors");
  rows_[node] = row;
  check_computed_row(node);
  // Only the node directly after the prefix can extend it, so nodes have to be pointed in
  // ascending order to get computed addresses. Any other node keeps using its stored pointer.
  if (node != computed_rows_ || row == nullptr) return;
  if (node == 0) row_offset_ = row_index;
  // Node ids and row indexes must advance together: if node 0 is row 10, node 3 has to be row 13.
  if (row_index < row_offset_ || row_index - row_offset_ != node) return;
  // Where the row's chunk starts if `row` is row `row_index` of a VectorRows
  // table; the first node seen in a chunk sets it, every later one must
  // agree, so a computed address is always the pointer it replaces.
  const std::size_t in_chunk = row_index & ((std::size_t{1} << row_shift_) - 1);
  // With 4 rows per chunk, row 6 is at position 2 of chunk 1, so the start lies 2 rows before it.
  // Integer arithmetic is used because the row may not belong to such a chunk at all.
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(row) - in_chunk * dimensions_ * sizeof(float);
  const std::size_t chunk = row_index >> row_shift_;
  if (chunk >= chunk_rows_.size()) chunk_rows_.resize(chunk + 1, nullptr);
  if (chunk_rows_[chunk] == nullptr) chunk_rows_[chunk] = reinterpret_cast<const float*>(start);
  // On a mismatch the prefix stays where it is. Nodes pointed afterwards are then no longer next
  // in line and are read through rows_.
  if (reinterpret_cast<std::uintptr_t>(chunk_rows_[chunk]) == start) computed_rows_ = node + 1;
}

// Compares the computed address with the pointer just stored and cuts the prefix at this node if
// they differ. Chunk starts are dropped only when the prefix becomes empty, since the nodes still
// in it need them.
void NodeStorage::check_computed_row(NodeId node) {
  if (node >= computed_rows_ || borrowed_row(node) == rows_[node]) return;
  computed_rows_ = node;
  if (computed_rows_ == 0) chunk_rows_.clear();
}

// The result holds upper lists and norms for all nodes but has length 0. It is complete only after
// adopt_links has run for every id in ascending order.
NodeStorage NodeStorage::borrowing_shell() const {
  if (sq8_) invariant_failed("an SQ8 storage cannot borrow its vectors");
  auto created = create(dimensions_, max_neighbors_upper_, static_cast<std::uint8_t>(max_level_), false, true);
  // This storage was created with the same dimensions and M.
  if (!created.ok()) invariant_failed(std::string("Borrowing storage creation failed: ") + std::string(created.error()));
  NodeStorage copy = std::move(created).value();
  copy.reserve(len_);
  copy.upper_ = upper_;
  copy.norms_ = norms_;
  copy.norm_roots_ = norm_roots_;
  copy.keep_norms_ = keep_norms_;
  return copy;
}

void NodeStorage::adopt_links(NodeId v, const NodeStorage& from, const float* row, std::uint32_t row_index) {
  const NodeId node = allocate_node();
  // allocate_node assigns the next free id, so v has to match it; otherwise the upper lists and
  // norms already copied would belong to another node.
  if (node != v) invariant_failed("adopt_links out of order");
  set_neighbors(node, from.neighbors(v));
  set_slot(node, from.slot(v));
  set_level(node, from.level(v));
  point_vector(node, row, row_index);
}

// Works in two passes: the first appends nodes and copies their links one after another, because
// allocation changes the length; the second codes the rows in parallel.
NodeStorage NodeStorage::coded_copy(FunctionRef<std::span<const float>(NodeId)> row_of) const {
  if (!sq8_params_) invariant_failed("an SQ8 storage is coded with trained parameters");
  auto created = create(dimensions_, max_neighbors_upper_, static_cast<std::uint8_t>(max_level_), true);
  // The file's dimension and M were checked against the graph's settings.
  if (!created.ok()) invariant_failed(std::string("SQ8 storage creation failed: ") + std::string(created.error()));
  NodeStorage copy = std::move(created).value();
  copy.reserve(len_);
  copy.upper_ = upper_;
  copy.sq8_params_ = sq8_params_;
  copy.sq8_trained_ = true;
  for (std::size_t v = 0; v < len_; ++v) {
    const NodeId node = copy.allocate_node();
    copy.set_neighbors(node, neighbors(node));
    copy.set_slot(node, slot(node));
    copy.set_level(node, level(node));
  }
  // Sized in full before the parallel pass, so each thread writes only its own elements and no
  // resize can move the arrays.
  copy.norms_.assign(len_, 0.0f);
  copy.sq8_sums_.assign(len_, 0);
  // What set_vector_sq8 does for each node of a trained storage; the
  // records, norms and sums of different nodes are written side by side.
  const compression::ScalarParams& params = *copy.sq8_params_;
  pool::parallel_for(len_, 512, [&](std::size_t begin, std::size_t end) {
    for (std::size_t v = begin; v < end; ++v) {
      const auto node = static_cast<NodeId>(v);
      const compression::QuantizedVector q = params.quantize(row_of(node));
      std::memcpy(copy.mutable_record(node) + copy.vector_offset_, q.data.data(), q.data.size());
      copy.norms_[v] = q.norm_sq;
      copy.sq8_sums_[v] = q.sum;
    }
  });
  return copy;
}

void NodeStorage::set_keeps_norms(bool keep) {
  if (sq8_ || keep == keep_norms_) return;
  // Set before the call below, because recompute_norms returns at once while the flag is off.
  keep_norms_ = keep;
  if (keep) {
    recompute_norms();
  } else {
    // Swapping with an empty vector releases the memory, where clear() would keep the capacity.
    std::vector<float>().swap(norms_);
    std::vector<float>().swap(norm_roots_);
  }
}

void NodeStorage::recompute_norms() {
  if (sq8_ || !keep_norms_) return;
  norms_.resize(len_);
  norm_roots_.resize(len_);
  // A borrowing node whose row is not pointed yet reads the zero row and gets a norm of 0.
  for (std::size_t node = 0; node < len_; ++node) {
    const std::span<const float> v = vector(static_cast<NodeId>(node));
    norms_[node] = distance::dot_product(v, v);
    norm_roots_[node] = std::sqrt(norms_[node]);
  }
}

std::optional<std::vector<float>> NodeStorage::get_dequantized(NodeId node) const {
  if (!sq8_) {
    const auto v = vector(node);
    return std::vector<float>(v.begin(), v.end());
  }
  if (!sq8_trained_) {
    const std::size_t start = static_cast<std::size_t>(node) * dimensions_;
    // With 3 dimensions, node 2 uses floats 6 to 8, so the buffer needs at least 9. A node whose
    // row has not been buffered yields no value instead of aborting.
    if (training_buffer_.size() < start + dimensions_ || dimensions_ == 0) return std::nullopt;
    return std::vector<float>(training_buffer_.begin() + static_cast<std::ptrdiff_t>(start),
                              training_buffer_.begin() + static_cast<std::ptrdiff_t>(start + dimensions_));
  }
  if (!sq8_params_) return std::nullopt;
  return sq8_params_->dequantize(quantized_vector(node));
}

// ---- SQ8 ----

Result<void, std::string_view> NodeStorage::set_vector_sq8(NodeId node, std::span<const float> vector) {
  if (sq8_trained_) {
    if (!sq8_params_) return Err(std::string_view("SQ8 params missing despite trained flag"));
    // Fetching the record first makes a bad id or a read-only storage abort before codes, norms or
    // sums change.
    std::uint8_t* codes = mutable_record(node) + vector_offset_;
    const compression::QuantizedVector q = sq8_params_->quantize(vector);
    std::memcpy(codes, q.data.data(), q.data.size());
    const std::size_t need = static_cast<std::size_t>(node) + 1;
    if (norms_.size() < need) norms_.resize(need, 0.0f);
    if (sq8_sums_.size() < need) sq8_sums_.resize(need, 0);
    norms_[node] = q.norm_sq;
    sq8_sums_[node] = q.sum;
    return {};
  }
  std::uint8_t* codes = mutable_record(node) + vector_offset_;
  // Rows are appended without their node id, so untrained vectors must arrive once per node and in
  // id order for row i to belong to node i.
  training_buffer_.insert(training_buffer_.end(), vector.begin(), vector.end());
  // Until training, the codes are zeros and the real values exist only in the training buffer.
  std::memset(codes, 0, dimensions_);
  if (dimensions_ != 0 && training_buffer_.size() / dimensions_ >= compression::SQ8_TRAINING_VECTORS)
    return train_quantization();
  return {};
}

// Learns the parameters from the buffered rows, then codes those same rows into their records.
// Later vectors are coded directly by set_vector_sq8.
Result<void, std::string_view> NodeStorage::train_quantization() {
  if (dimensions_ == 0) return Err(SQ8_ZERO_DIMENSIONS);
  const std::size_t rows = training_buffer_.size() / dimensions_;
  std::vector<std::span<const float>> views;
  views.reserve(rows);
  for (std::size_t i = 0; i < rows; ++i) views.emplace_back(training_buffer_.data() + i * dimensions_, dimensions_);
  auto trained = compression::ScalarParams::train(views);
  if (!trained.ok()) return Err(trained.error());
  // Row i belongs to node i; rows beyond the allocated nodes (never produced
  // by the graph) would be an id past len and abort below.
  for (std::size_t i = 0; i < rows; ++i) (void)record(static_cast<NodeId>(i));
  // This check and the id checks above come before the parameters are stored, so a failure leaves
  // the storage untrained with its buffer intact.
  if (read_only_) invariant_failed("Cannot mutate mmap-backed storage");
  sq8_params_ = trained.value();
  sq8_trained_ = true;
  for (std::size_t i = 0; i < rows; ++i) {
    const auto node = static_cast<NodeId>(i);
    const compression::QuantizedVector q = sq8_params_->quantize(views[i]);
    std::memcpy(mutable_record(node) + vector_offset_, q.data.data(), q.data.size());
    // i rises by one from 0, so the entry either exists already or is exactly the next to append.
    if (norms_.size() > i) norms_[i] = q.norm_sq; else norms_.push_back(q.norm_sq);
    if (sq8_sums_.size() > i) sq8_sums_[i] = q.sum; else sq8_sums_.push_back(q.sum);
  }
  // The views point into the training buffer, so the buffer can be released only now that every
  // row is coded.
  views.clear();
  std::vector<float>().swap(training_buffer_);
  return {};
}

std::span<const std::uint8_t> NodeStorage::quantized_vector(NodeId node) const {
  if (!sq8_) invariant_failed("quantized_vector() only available in SQ8 mode");
  return {record(node) + vector_offset_, dimensions_};
}

std::optional<compression::QueryPrep> NodeStorage::prepare_query(std::span<const float> query) const {
  if (!sq8_params_) return std::nullopt;
  return sq8_params_->prepare_query(query);
}

// Entries for which no distance exists, such as an id past the end, keep their previous value, so
// the caller has to fill `out` beforehand if it reads them all.
void NodeStorage::distance_sq8_batch(const compression::QueryPrep& prep, std::span<const NodeId> ids,
                                     std::span<float> out) const {
  const std::size_t n = ids.size() < out.size() ? ids.size() : out.size();
  if (!sq8_trained_ || !sq8_params_) return;
  for (std::size_t i = 0; i < n; ++i) {
    // Hints two ids ahead so the codes can load while the current distance is computed. For 5 ids,
    // steps 0 to 2 hint ids 2 to 4, and the first two ids get no hint.
    if (i + 2 < n) prefetch(ids[i + 2]);
    if (auto d = distance_sq8(prep, ids[i])) out[i] = *d;
  }
}

}  // namespace kelvara::vector::hnsw
