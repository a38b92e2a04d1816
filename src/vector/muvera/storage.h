// MultiVecStorage: the token vectors of every multi-vector document, kept as
// stored so the rerank can compute exact MaxSim. Entry i belongs to record
// slot i and names a run of consecutive tokens in one flat float list.
//
// Persisted as two headerless blobs (the dimension is stored with the
// encoder's settings):
//   token blob:  every float of `vectors`, 4 bytes little-endian each
//   offset blob: one 6-byte entry per slot, in slot order
//     | bytes | field       | encoding                     |
//     | 0-3   | first token | u32 little-endian            |
//     | 4-5   | count       | u16 little-endian            |
//
// Thread safety: none of its own; the database's reader-writer lock guards
// it with the rest of the store.
//
// Invariants:
//   1. vectors.size() is a multiple of dim (when dim > 0).
//   2. Every entry with count > 0 lies inside vectors:
//      (first + count) * dim <= vectors.size().
//   3. Entries number at most 2^32; an entry holds at most 65,535 tokens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "types/error.h"
#include "vector/muvera/tokens.h"

namespace kelvara::vector::muvera {

inline constexpr std::size_t OFFSET_ENTRY_BYTES = 6;
inline constexpr std::size_t MAX_TOKENS_PER_ENTRY = 65535;

struct TokenEntry {
  std::uint32_t first = 0;  // token number (not float position) in `vectors`
  std::uint16_t count = 0;
  bool operator==(const TokenEntry&) const = default;
};

class MultiVecStorage {
 public:
  explicit MultiVecStorage(std::size_t dim) : dim_(dim) {}

  // Appends the tokens (each of dim floats) as a new entry and gives its
  // index. Fails, changing nothing, with "Multi-vector slot overflow (>4B
  // docs)", "Multi-vector offset overflow" or "Token count overflow (>65K
  // tokens per doc)".
  StoreResult<std::uint32_t> add(TokenList tokens);
  StoreResult<std::uint32_t> add(const TokenMatrix& tokens);

  // Appends empty entries until there are `slot_count` of them, so the next
  // entry lands on slot `slot_count`. Fails, changing nothing, when there
  // already are more entries than that.
  StoreResult<void> pad_to(std::size_t slot_count);
  // Fails when there are more entries than `slot_count` record slots.
  StoreResult<void> check_slot_count(std::size_t slot_count) const;

  // The entry's tokens as views into `vectors` (nothing copied); nothing
  // when index is not below the number of entries. Valid until the next
  // change of the storage.
  std::optional<TokenMatrix> get(std::uint32_t index) const;
  // get(index), or an empty matrix.
  TokenMatrix get_tokens(std::uint32_t index) const;

  // Renumbers the entries by the record table's old-to-new slot map and
  // rewrites the floats densely in new-slot order, dropping every token no
  // mapped entry refers to. New slots without a mapped entry get (0, 0); an
  // empty map empties the storage.
  void compact(std::span<const std::pair<std::uint32_t, std::uint32_t>> old_to_new);
  template <typename Map>
  void compact(const Map& old_to_new) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
    pairs.reserve(old_to_new.size());
    for (const auto& [from, to] : old_to_new) pairs.emplace_back(from, to);
    compact(std::span<const std::pair<std::uint32_t, std::uint32_t>>(pairs));
  }

  std::vector<std::uint8_t> vectors_to_bytes() const;
  std::vector<std::uint8_t> offsets_to_bytes() const;
  // Rebuilds a storage from the two blobs. Besides the alignment and
  // divisibility errors, refuses every entry whose tokens reach beyond the
  // stored floats, so a damaged file fails to open instead of reading
  // another document's (or no one's) tokens.
  static StoreResult<MultiVecStorage> from_bytes(std::span<const std::uint8_t> vector_bytes,
                                                 std::span<const std::uint8_t> offset_bytes, std::size_t dim);

  std::size_t len() const { return offsets_.size(); }  // number of entries
  std::size_t dim() const { return dim_; }
  std::size_t token_count() const { return dim_ == 0 ? 0 : vectors_.size() / dim_; }
  std::span<const float> vectors() const { return vectors_; }
  std::span<const TokenEntry> offsets() const { return offsets_; }

  bool operator==(const MultiVecStorage&) const = default;

 private:
  StoreResult<std::uint32_t> check_add(std::size_t count) const;

  std::vector<float> vectors_;      // token t at [t * dim_, (t + 1) * dim_)
  std::vector<TokenEntry> offsets_;  // entry i for slot i
  std::size_t dim_ = 0;
};

}  // namespace kelvara::vector::muvera
