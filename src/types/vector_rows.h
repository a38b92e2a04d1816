// VectorRows: equal-length float rows addressed by index (row i is the
// record table's slot i), held in chunks of a fixed number of rows. Growing
// allocates one chunk at a time and never moves one, so a row's address stays
// valid for the table's whole life: the table may grow while a reader holds a
// row. No allocation per row.
//
// Thread safety: none of its own. Readers may read rows concurrently while no
// one appends.
//
// Invariants:
//   1. Every chunk holds rows_per_chunk() rows of dimensions() floats;
//      rows_per_chunk() is a power of two, so row(i) is a shift and a mask.
//   2. Rows below size() have been written; rows past it are not readable.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

namespace kelvara {

class VectorRows {
 public:
  // A chunk holds about this many bytes of rows (at least one row).
  static constexpr std::size_t CHUNK_BYTES = std::size_t{1} << 20;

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
  VectorRows(VectorRows&&) noexcept = default;
  VectorRows& operator=(VectorRows&&) noexcept = default;
  VectorRows(const VectorRows&) = delete;
  VectorRows& operator=(const VectorRows&) = delete;

  std::size_t dimensions() const { return dimensions_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t rows_per_chunk() const { return mask_ + 1; }
  // Bytes held by the chunks.
  std::size_t allocated_bytes() const { return chunks_.size() * rows_per_chunk() * dimensions_ * sizeof(float); }

  // Row i < size(): dimensions() floats.
  std::span<const float> row(std::size_t i) const {
    return {chunks_[i >> shift_].get() + (i & mask_) * dimensions_, dimensions_};
  }

  // Appends a row of dimensions() floats (the caller checks the length) and
  // returns its index.
  std::size_t append(std::span<const float> values) {
    float* to = append_uninitialized();
    if (dimensions_ != 0) std::memcpy(to, values.data(), dimensions_ * sizeof(float));
    return size_ - 1;
  }
  // Appends a row of zeros and returns its index.
  std::size_t append_zeros() {
    float* to = append_uninitialized();
    if (dimensions_ != 0) std::memset(to, 0, dimensions_ * sizeof(float));
    return size_ - 1;
  }
  // Appends a row the caller fills at once, before any read of it.
  float* append_uninitialized() {
    if ((size_ >> shift_) == chunks_.size())
      chunks_.push_back(std::make_unique_for_overwrite<float[]>(rows_per_chunk() * dimensions_));
    float* at = chunks_[size_ >> shift_].get() + (size_ & mask_) * dimensions_;
    ++size_;
    return at;
  }

  // Copies row `from` over row `to` (the same table; either order).
  void copy_row(std::size_t from, std::size_t to) {
    if (from == to || dimensions_ == 0) return;
    std::memcpy(chunks_[to >> shift_].get() + (to & mask_) * dimensions_, row(from).data(),
                dimensions_ * sizeof(float));
  }
  // Keeps the first `rows` rows (rows <= size()) and frees the chunks past them.
  void truncate(std::size_t rows) {
    size_ = rows;
    chunks_.resize((rows + mask_) >> shift_);
  }

  // Room in the chunk list for `rows` rows, so that appends up to there do
  // not reallocate it (chunks are still allocated as they fill).
  void reserve(std::size_t rows) { chunks_.reserve((rows + mask_) >> shift_); }

 private:
  std::size_t dimensions_ = 0;
  unsigned shift_ = 0;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
  std::vector<std::unique_ptr<float[]>> chunks_;
};

}  // namespace kelvara
