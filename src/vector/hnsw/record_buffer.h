// The pieces a NodeStorage is rebuilt from when it is read back from disk:
// the seven stored layout values of its records, and an owned 64-byte-aligned
// buffer that the records are read into and that the storage then adopts
// without a copy. A NodeStorage holds its own records in a RecordBuffer too.
//
// Invariant: a buffer of MAPPED_BYTES or more is pages mapped for it alone,
// advised for huge pages (a search reads its records at random, and with
// small pages nearly every one would miss the TLB); a smaller one comes from
// the aligned operator new with 64-byte alignment. The buffer gives its
// memory back the way it got it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "types/result.h"

namespace kelvara::vector::hnsw {

// The record layout stored with a segment's node records (each value written
// as its low 32 bits).
struct RecordLayout {
  std::size_t len = 0;  // node count
  std::size_t node_size = 0;
  std::size_t neighbors_offset = 0;
  std::size_t vector_offset = 0;
  std::size_t metadata_offset = 0;
  std::size_t dimensions = 0;
  std::size_t max_neighbors = 0;

  // Records of full-precision nodes whose vectors live in the record table:
  // a vector area of 0 bytes.
  bool borrows_vectors() const { return vector_offset == metadata_offset && dimensions != 0; }

  // Fails when len * node_size overflows, when a record region lies outside
  // the record (or regions overlap), when node_size is 0 although there are
  // nodes, or when ids or floats would sit at misaligned offsets.
  Result<void, std::string> check() const;
};

// Move-only owner of a 64-byte-aligned byte buffer (no buffer when empty).
class RecordBuffer {
 public:
  // Buffers from this size on are mapped pages of their own.
  static constexpr std::size_t MAPPED_BYTES = std::size_t{8} << 20;

  RecordBuffer() = default;
  // Uninitialised (mapped buffers read as zeros); `bytes` may be 0.
  static RecordBuffer allocate(std::size_t bytes);
  RecordBuffer(RecordBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  RecordBuffer& operator=(RecordBuffer&& other) noexcept {
    if (this != &other) {
      reset();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  RecordBuffer(const RecordBuffer&) = delete;
  RecordBuffer& operator=(const RecordBuffer&) = delete;
  ~RecordBuffer() { reset(); }

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  void reset();

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;  // mapped pages from MAPPED_BYTES on
};

}  // namespace kelvara::vector::hnsw
