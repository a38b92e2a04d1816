// A fixed-size concurrent bit set whose bits only go from 0 to 1. The
// parallel graph builder marks finished nodes (ready marks) and lists that
// outgrew their limit (needs-pruning marks) with it.
//
// Thread safety: set() and is_ready() may run on any threads at once. A
// thread that sees bit i set also sees everything the setting thread wrote
// before set(i) (release on set, acquire on is_ready).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace kelvara::vector::hnsw {

class AtomicBitVec {
 public:
  // `capacity` bits, all 0; ceil(capacity / 64) words.
  explicit AtomicBitVec(std::size_t capacity = 0)
      : words_(new std::atomic<std::uint64_t>[(capacity + 63) / 64]),
        word_count_((capacity + 63) / 64),
        capacity_(capacity) {
    for (std::size_t w = 0; w < word_count_; ++w) words_[w].store(0, std::memory_order_relaxed);
  }

  AtomicBitVec(AtomicBitVec&&) noexcept = default;
  AtomicBitVec& operator=(AtomicBitVec&&) noexcept = default;

  // Sets bit i; nothing when i >= capacity().
  void set(std::size_t i) {
    if (i >= capacity_) return;
    words_[i / 64].fetch_or(std::uint64_t{1} << (i % 64), std::memory_order_release);
  }

  // Bit i; false when i >= capacity().
  bool is_ready(std::size_t i) const {
    if (i >= capacity_) return false;
    return (words_[i / 64].load(std::memory_order_acquire) >> (i % 64)) & 1;
  }

  std::size_t capacity() const { return capacity_; }
  std::size_t word_count() const { return word_count_; }

 private:
  // Bit i is bit i % 64 (from the least significant) of word i / 64.
  std::unique_ptr<std::atomic<std::uint64_t>[]> words_;
  std::size_t word_count_;
  std::size_t capacity_;
};

}  // namespace kelvara::vector::hnsw
