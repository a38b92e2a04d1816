// VectorRows: equal-length float rows addressed by index (row i is the
// record table's slot i), held in chunks of a fixed number of rows. Growing
// allocates one chunk at a time and never moves one, so a row's address stays
// valid for the table's whole life: the table may grow while a reader holds a
// row. No allocation per row. A chunk is either memory of the table's own or
// borrowed: whole chunks of rows that lie back to back in memory someone else
// made (a read-only map of a data file), kept alive by the table.
//
// Thread safety: one writer (append, copy_row, truncate) at a time. Rows
// below a size() that a reader has observed through the writer's own
// synchronisation may be read while the writer appends more: the chunk
// directory is replaced, never changed in place where a reader may look
// (the replaced directories are kept until the table is destroyed or
// truncated). copy_row and truncate need readers kept out.
// Borrowed chunks are never written: copy_row's target row and the rows a
// truncate keeps past its last whole chunk lie in chunks of the table's own.
//
// Invariants:
//   1. Every chunk holds rows_per_chunk() rows of dimensions() floats;
//      rows_per_chunk() is a power of two, so row(i) is a shift and a mask.
//   2. Rows below size() have been written; rows past it are not readable.
//   3. Every chunk is memory of its own starting on a huge-page boundary
//      (so on a cache line: a row whose size is a multiple of 64 bytes
//      fills whole lines, and no vector load straddles two). Every chunk
//      after the first is advised for huge pages: a search reads rows at
//      random, and a table past the first chunk is past what the TLB
//      covers with small pages. A small table stays within its first
//      chunk, whose pages are only faulted in as rows are written.
//      A borrowed chunk starts on a cache line and is never advised.
//   4. Borrowed chunks are full and precede every chunk of the table's own:
//      appends never land in one.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <atomic>
#include <utility>
#include <memory>
#include <span>
#include <vector>

#include "types/page_memory.h"

namespace kelvara {

// Memory that borrowed rows lie in, kept alive while a table holds them.
class RowBacking {
 public:
  virtual ~RowBacking() = default;
  // Lets go of the process's references to the pages read so far, where
  // the memory can be read again afterwards (a file's map); else nothing.
  virtual void release_resident() const noexcept {}
};

class VectorRows {
 public:
  // A chunk holds about this many bytes of rows (at least one row).
  static constexpr std::size_t CHUNK_BYTES = std::size_t{8} << 20;

  explicit VectorRows(std::size_t dimensions = 0) : dimensions_(dimensions), shift_(chunk_shift(dimensions)) {
    mask_ = (std::size_t{1} << shift_) - 1;
  }

  // log2 of rows_per_chunk() for rows of `dimensions` floats: row i lies in
  // chunk i >> chunk_shift(d), so a reader that knows each chunk's start
  // computes a row's address without loading it.
  static constexpr unsigned chunk_shift(std::size_t dimensions) {
    const std::size_t row_bytes = dimensions * sizeof(float);
    const std::size_t rows = row_bytes == 0 ? CHUNK_BYTES : (row_bytes >= CHUNK_BYTES ? 1 : CHUNK_BYTES / row_bytes);
    return static_cast<unsigned>(std::bit_width(std::bit_floor(rows)) - 1);
  }
  VectorRows(VectorRows&& other) noexcept { *this = std::move(other); }
  VectorRows& operator=(VectorRows&& other) noexcept {
    dimensions_ = other.dimensions_;
    shift_ = other.shift_;
    mask_ = other.mask_;
    size_.store(other.size_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    chunks_ = std::move(other.chunks_);
    directories_ = std::move(other.directories_);
    directory_.store(other.directory_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    directory_capacity_ = other.directory_capacity_;
    backings_ = std::move(other.backings_);
    borrowed_chunks_ = std::exchange(other.borrowed_chunks_, 0);
    other.directory_capacity_ = 0;
    other.chunks_.clear();
    other.backings_.clear();
    other.directories_.clear();
    other.size_.store(0, std::memory_order_relaxed);
    other.directory_.store(nullptr, std::memory_order_relaxed);
    return *this;
  }
  VectorRows(const VectorRows&) = delete;
  VectorRows& operator=(const VectorRows&) = delete;

  std::size_t dimensions() const { return dimensions_; }
  std::size_t size() const { return size_.load(std::memory_order_acquire); }
  bool empty() const { return size() == 0; }
  std::size_t rows_per_chunk() const { return mask_ + 1; }
  // Bytes held by the chunks of the table's own.
  std::size_t allocated_bytes() const {
    return (chunks_.size() - borrowed_chunks_) * rows_per_chunk() * dimensions_ * sizeof(float);
  }
  // Rows that lie in borrowed chunks (the first ones).
  std::size_t borrowed_rows() const { return std::min(size(), borrowed_chunks_ * rows_per_chunk()); }

  // Appends `chunks` whole chunks of rows that lie back to back from `rows`
  // (chunks * rows_per_chunk() rows of dimensions() floats, starting on a
  // cache line), read in place and never written; `backing` keeps that
  // memory alive and is held until the table is destroyed. The table must
  // hold only borrowed chunks so far, all full (size() a multiple of
  // rows_per_chunk()), and dimensions() must be non-zero.
  void append_borrowed_chunks(const float* rows, std::size_t chunks, std::shared_ptr<const RowBacking> backing) {
    const std::size_t chunk_floats = rows_per_chunk() * dimensions_;
    for (std::size_t c = 0; c < chunks; ++c) {
      chunks_.push_back(Chunk(const_cast<float*>(rows) + c * chunk_floats, ChunkUnmap{0}));
      ++borrowed_chunks_;
      if (chunks_.size() > directory_capacity_) {
        publish_directory(std::max<std::size_t>(chunks_.size() * 2, 8));
      } else {
        directory_.load(std::memory_order_relaxed)[chunks_.size() - 1] = chunks_.back().get();
      }
    }
    backings_.push_back(std::move(backing));
    size_.store(chunks_.size() * rows_per_chunk(), std::memory_order_release);
  }
  // Asks every backing to let go of the pages read so far (see RowBacking).
  void release_resident() const noexcept {
    for (const auto& b : backings_) b->release_resident();
  }

  // Row i < size(): dimensions() floats.
  std::span<const float> row(std::size_t i) const {
    return {directory_.load(std::memory_order_acquire)[i >> shift_] + (i & mask_) * dimensions_, dimensions_};
  }

  // Appends a row of dimensions() floats (the caller checks the length) and
  // returns its index.
  std::size_t append(std::span<const float> values) {
    float* to = append_uninitialized();
    if (dimensions_ != 0) std::memcpy(to, values.data(), dimensions_ * sizeof(float));
    return size() - 1;
  }
  // Appends a row of zeros and returns its index.
  std::size_t append_zeros() {
    float* to = append_uninitialized();
    if (dimensions_ != 0) std::memset(to, 0, dimensions_ * sizeof(float));
    return size() - 1;
  }
  // Appends a row the caller fills at once, before any read of it.
  float* append_uninitialized() {
    const std::size_t n = size_.load(std::memory_order_relaxed);
    if ((n >> shift_) == chunks_.size()) add_chunk();
    float* at = chunks_[n >> shift_].get() + (n & mask_) * dimensions_;
    size_.store(n + 1, std::memory_order_release);
    return at;
  }
  // Appends up to `rows` rows (at least one when rows > 0) that lie back to
  // back in one chunk, for the caller to fill at once before any read of
  // them (a reader of files reads a run of records straight into place);
  // returns them as one span of count * dimensions() floats.
  std::span<float> append_uninitialized_run(std::size_t rows) {
    const std::size_t n = size_.load(std::memory_order_relaxed);
    if (rows == 0) return {};
    if ((n >> shift_) == chunks_.size()) add_chunk();
    const std::size_t count = std::min(rows, rows_per_chunk() - (n & mask_));
    float* at = chunks_[n >> shift_].get() + (n & mask_) * dimensions_;
    size_.store(n + count, std::memory_order_release);
    return {at, count * dimensions_};
  }
  // Copies row `from` over row `to` (the same table; either order).
  void copy_row(std::size_t from, std::size_t to) {
    if (from == to || dimensions_ == 0) return;
    std::memcpy(chunks_[to >> shift_].get() + (to & mask_) * dimensions_, row(from).data(),
                dimensions_ * sizeof(float));
  }
  // Keeps the first `rows` rows (rows <= size()) and frees the chunks past them.
  void truncate(std::size_t rows) {
    size_.store(rows, std::memory_order_release);
    chunks_.resize((rows + mask_) >> shift_);
    borrowed_chunks_ = std::min(borrowed_chunks_, chunks_.size());
    directories_.clear();
    publish_directory(chunks_.size());
  }
  // Room in the chunk directory for `rows` rows, so that appends up to there
  // do not replace it (chunks are still allocated as they fill).
  void reserve(std::size_t rows) {
    const std::size_t chunks = (rows + mask_) >> shift_;
    if (chunks > directory_capacity_) publish_directory(chunks);
  }

 private:
  void add_chunk() {
    const std::size_t bytes = rows_per_chunk() * dimensions_ * sizeof(float);
    // Rows of no floats need no memory: such a chunk is null.
    float* p = bytes == 0 ? nullptr : static_cast<float*>(page_memory::map(bytes, !chunks_.empty()));
    chunks_.push_back(Chunk(p, ChunkUnmap{bytes}));
    if (chunks_.size() > directory_capacity_) {
      publish_directory(std::max<std::size_t>(chunks_.size() * 2, 8));
    } else {
      directory_.load(std::memory_order_relaxed)[chunks_.size() - 1] = chunks_.back().get();
    }
  }
  // A new directory of `capacity` entries holding every chunk, published
  // for readers; the old one stays readable.
  void publish_directory(std::size_t capacity) {
    capacity = std::max(capacity, chunks_.size());
    auto directory = std::make_unique<float*[]>(std::max<std::size_t>(capacity, 1));
    for (std::size_t i = 0; i < chunks_.size(); ++i) directory[i] = chunks_[i].get();
    directory_.store(directory.get(), std::memory_order_release);
    directories_.push_back(std::move(directory));
    directory_capacity_ = capacity;
  }

  std::size_t dimensions_ = 0;
  unsigned shift_ = 0;
  std::size_t mask_ = 0;
  std::atomic<std::size_t> size_{0};
  struct ChunkUnmap {
    // 0: a borrowed chunk, or one of no floats; nothing to give back.
    std::size_t bytes = 0;
    void operator()(float* p) const noexcept {
      if (bytes != 0) page_memory::unmap(p, bytes);
    }
  };
  using Chunk = std::unique_ptr<float[], ChunkUnmap>;
  std::vector<Chunk> chunks_;
  // The chunks' addresses as readers find them; every directory ever
  // published is kept (a reader may still hold an older one).
  std::atomic<float**> directory_{nullptr};
  std::vector<std::unique_ptr<float*[]>> directories_;
  std::size_t directory_capacity_ = 0;
  // The first borrowed_chunks_ chunks are borrowed; backings_ keeps their
  // memory alive.
  std::size_t borrowed_chunks_ = 0;
  std::vector<std::shared_ptr<const RowBacking>> backings_;
};

}  // namespace kelvara
