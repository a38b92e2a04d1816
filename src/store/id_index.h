// IdIndex: the record table's map from a live id to its slot, as an
// open-addressing table (linear probing) of slot numbers. The ids are not
// copied: an entry holds the slot and 32 bits of the id's hash, and the id
// itself is read from the slot's record through the caller's `key_of`. So
// building it for a million records is one pre-sized array filled in place,
// with no allocation per id, and it holds 8 bytes per bucket.
//
// Thread safety: none of its own (the record table's owner guards it).
//
// Invariants:
//   1. The capacity is a power of two (or 0), and at most half the buckets
//      are full after any insert.
//   2. Every id reachable from an entry's slot (key_of(slot)) is distinct,
//      and its entry lies on the probe path from the id's home bucket
//      (hash & mask) with no empty bucket between them.
//   3. key_of(slot) is valid for the slot of every entry whenever the index
//      is used (the caller keeps the record in place until it erases or
//      reassigns the entry).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvara::store {

template <typename Hash>
class IdIndex {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t capacity() const { return buckets_.size(); }

  void clear() {
    buckets_.clear();
    buckets_.shrink_to_fit();
    size_ = 0;
  }

  // Room for `n` entries without growing.
  template <typename KeyOf>
  void reserve(std::size_t n, const KeyOf& key_of) {
    const std::size_t want = std::bit_ceil(std::max<std::size_t>(16, n * 2));
    if (want > buckets_.size()) rehash(want, key_of);
  }

  // A copy with room for `n` more entries without growing, or nothing when
  // this index has that room already. This index is only read (readers may
  // use it meanwhile); the caller puts the copy in its place before the
  // index changes again.
  template <typename KeyOf>
  std::optional<IdIndex> grown_for(std::size_t n, const KeyOf& key_of) const {
    const std::size_t want = std::bit_ceil(std::max<std::size_t>(16, (size_ + n) * 2));
    if (want <= buckets_.size()) return std::nullopt;
    IdIndex copy;
    copy.buckets_.resize(want);
    copy.size_ = size_;
    copy.place(buckets_, key_of);
    return copy;
  }

  // The slot of `id`, if any.
  template <typename KeyOf>
  std::optional<std::uint32_t> find(std::string_view id, const KeyOf& key_of) const {
    if (size_ == 0) return std::nullopt;
    const std::size_t at = locate(id, hash_(id), key_of);
    if (buckets_[at].tag == 0) return std::nullopt;
    return buckets_[at].slot;
  }

  // Maps `id` (the id of `slot`'s record: key_of(slot) == id) to `slot`;
  // returns the slot it replaced, if any.
  template <typename KeyOf>
  std::optional<std::uint32_t> assign(std::string_view id, std::uint32_t slot, const KeyOf& key_of) {
    if ((size_ + 1) * 2 > buckets_.size()) rehash(std::max<std::size_t>(16, buckets_.size() * 2), key_of);
    const std::uint64_t h = hash_(id);
    const std::size_t at = locate(id, h, key_of);
    Bucket& b = buckets_[at];
    if (b.tag != 0) return std::exchange(b.slot, slot);
    b = Bucket{tag_of(h), slot};
    ++size_;
    return std::nullopt;
  }

  // Removes `id`; returns its slot, if it was present. The entries after it
  // in its cluster move back (no tombstones).
  template <typename KeyOf>
  std::optional<std::uint32_t> erase(std::string_view id, const KeyOf& key_of) {
    if (size_ == 0) return std::nullopt;
    std::size_t hole = locate(id, hash_(id), key_of);
    if (buckets_[hole].tag == 0) return std::nullopt;
    const std::uint32_t slot = buckets_[hole].slot;
    const std::size_t mask = buckets_.size() - 1;
    for (std::size_t next = (hole + 1) & mask; buckets_[next].tag != 0; next = (next + 1) & mask) {
      const std::size_t home = static_cast<std::size_t>(hash_(key_of(buckets_[next].slot))) & mask;
      // The entry may fill the hole when its home does not lie in the
      // cyclic range (hole, next].
      if (((next - home) & mask) >= ((next - hole) & mask)) {
        buckets_[hole] = buckets_[next];
        hole = next;
      }
    }
    buckets_[hole] = Bucket{};
    --size_;
    return slot;
  }

  // Gives every entry the slot new_slot[slot] (the same ids in a renumbered
  // table: their hashes, and so their buckets, stay). False when an entry's
  // slot lies past new_slot or maps to `dropped`: the index is then unusable
  // until clear().
  bool renumber(std::span<const std::uint32_t> new_slot, std::uint32_t dropped) {
    for (Bucket& b : buckets_) {
      if (b.tag == 0) continue;
      if (b.slot >= new_slot.size() || new_slot[b.slot] == dropped) return false;
      b.slot = new_slot[b.slot];
    }
    return true;
  }

  // Calls f(slot) for every entry, in bucket order.
  template <typename F>
  void for_each(F&& f) const {
    for (const Bucket& b : buckets_)
      if (b.tag != 0) f(b.slot);
  }

 private:
  struct Bucket {
    std::uint32_t tag = 0;  // 0: empty; else the hash's high half with its low bit set
    std::uint32_t slot = 0;
  };

  static std::uint32_t tag_of(std::uint64_t h) { return static_cast<std::uint32_t>(h >> 32) | 1u; }

  // The bucket holding `id`, or the empty bucket that ends its probe path.
  // Requires a non-empty table with at least one empty bucket.
  template <typename KeyOf>
  std::size_t locate(std::string_view id, std::uint64_t h, const KeyOf& key_of) const {
    const std::size_t mask = buckets_.size() - 1;
    const std::uint32_t tag = tag_of(h);
    for (std::size_t at = static_cast<std::size_t>(h) & mask;; at = (at + 1) & mask) {
      const Bucket& b = buckets_[at];
      if (b.tag == 0 || (b.tag == tag && key_of(b.slot) == id)) return at;
    }
  }

  template <typename KeyOf>
  void rehash(std::size_t capacity, const KeyOf& key_of) {
    std::vector<Bucket> old = std::exchange(buckets_, std::vector<Bucket>(capacity));
    place(old, key_of);
  }

  // Puts the entries of `from` into this index's empty buckets.
  template <typename KeyOf>
  void place(const std::vector<Bucket>& from, const KeyOf& key_of) {
    const std::size_t mask = buckets_.size() - 1;
    for (const Bucket& b : from) {
      if (b.tag == 0) continue;
      // Entries are distinct: each goes to the first empty bucket on its path.
      std::size_t at = static_cast<std::size_t>(hash_(key_of(b.slot))) & mask;
      while (buckets_[at].tag != 0) at = (at + 1) & mask;
      buckets_[at] = b;
    }
  }

  std::vector<Bucket> buckets_;
  std::size_t size_ = 0;
  [[no_unique_address]] Hash hash_;
};

}  // namespace kelvara::store
