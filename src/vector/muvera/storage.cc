// Token storage: append, padding to the record slots, dense compaction and
// the two persisted blobs.
#include "vector/muvera/storage.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <string>

#include "types/coding.h"
#include "types/invariant.h"

namespace kelvara::vector::muvera {
namespace {

constexpr std::uint64_t MAX_ENTRIES = std::uint64_t{std::numeric_limits<std::uint32_t>::max()} + 1;

}  // namespace

StoreResult<std::uint32_t> MultiVecStorage::check_add(std::size_t count) const {
  const std::size_t index = offsets_.size();
  if (index > std::numeric_limits<std::uint32_t>::max()) return Err(Error(ErrorKind::InvalidArgument, "Multi-vector slot overflow (>4B docs)"));
  if (token_count() > std::numeric_limits<std::uint32_t>::max()) return Err(Error(ErrorKind::InvalidArgument, "Multi-vector offset overflow"));
  if (count > MAX_TOKENS_PER_ENTRY) return Err(Error(ErrorKind::InvalidArgument, "Token count overflow (>65K tokens per doc)"));
  return static_cast<std::uint32_t>(index);
}

StoreResult<std::uint32_t> MultiVecStorage::add(TokenList tokens) {
  auto index = check_add(tokens.size());
  if (!index.ok()) return index;
  for (const TokenView t : tokens)
    if (t.size() != dim_) invariant_failed("token of the wrong dimension reached the token storage");
  const auto first = static_cast<std::uint32_t>(token_count());
  vectors_.reserve(vectors_.size() + tokens.size() * dim_);
  for (const TokenView t : tokens) vectors_.insert(vectors_.end(), t.begin(), t.end());
  offsets_.push_back({first, static_cast<std::uint16_t>(tokens.size())});
  return index;
}

StoreResult<std::uint32_t> MultiVecStorage::add(const TokenMatrix& tokens) {
  auto index = check_add(tokens.count);
  if (!index.ok()) return index;
  if (tokens.dim != dim_ || tokens.floats.size() != tokens.count * dim_)
    invariant_failed("token matrix of the wrong dimension reached the token storage");
  const auto first = static_cast<std::uint32_t>(token_count());
  vectors_.insert(vectors_.end(), tokens.floats.begin(), tokens.floats.end());
  offsets_.push_back({first, static_cast<std::uint16_t>(tokens.count)});
  return index;
}

StoreResult<void> MultiVecStorage::check_slot_count(std::size_t slot_count) const {
  if (offsets_.size() > slot_count)
    return Err(Error(ErrorKind::Internal, "Multi-vector token entries (" + std::to_string(offsets_.size()) +
                     ") outnumber the record slots (" + std::to_string(slot_count) + ")"));
  return {};
}

StoreResult<void> MultiVecStorage::pad_to(std::size_t slot_count) {
  KELVARA_TRY(check_slot_count(slot_count));
  if (slot_count > MAX_ENTRIES) return Err(Error(ErrorKind::InvalidArgument, "Multi-vector slot overflow (>4B docs)"));
  offsets_.resize(slot_count, TokenEntry{});
  return {};
}

std::optional<TokenMatrix> MultiVecStorage::get(std::uint32_t index) const {
  if (index >= offsets_.size()) return std::nullopt;
  const TokenEntry e = offsets_[index];
  if (e.count == 0) return TokenMatrix{{}, dim_, 0};
  const std::size_t begin = std::size_t{e.first} * dim_;
  const std::size_t n = std::size_t{e.count} * dim_;
  if (begin > vectors_.size() || n > vectors_.size() - begin)
    invariant_failed("token entry reaches beyond the stored tokens");
  return TokenMatrix{std::span<const float>(vectors_).subspan(begin, n), dim_, e.count};
}

TokenMatrix MultiVecStorage::get_tokens(std::uint32_t index) const {
  auto m = get(index);
  return m ? *m : TokenMatrix{{}, dim_, 0};
}

void MultiVecStorage::compact(std::span<const std::pair<std::uint32_t, std::uint32_t>> old_to_new) {
  if (old_to_new.empty()) {
    vectors_.clear();
    vectors_.shrink_to_fit();
    offsets_.clear();
    offsets_.shrink_to_fit();
    return;
  }
  std::uint32_t max_new = 0;
  for (const auto& [from, to] : old_to_new) max_new = std::max(max_new, to);
  // For every new slot, the old entry that moves there (the entry itself;
  // empty when none does).
  std::vector<TokenEntry> moved(std::size_t{max_new} + 1);
  for (const auto& [from, to] : old_to_new)
    if (from < offsets_.size()) moved[to] = offsets_[from];

  std::size_t kept = 0;
  for (const TokenEntry& e : moved) kept += e.count;
  std::vector<float> dense;
  dense.reserve(kept * dim_);
  std::vector<TokenEntry> entries(moved.size());
  for (std::size_t s = 0; s < moved.size(); ++s) {
    const TokenEntry e = moved[s];
    if (e.count == 0) continue;
    const std::size_t begin = std::size_t{e.first} * dim_;
    entries[s] = {static_cast<std::uint32_t>(dense.size() / dim_), e.count};
    dense.insert(dense.end(), vectors_.begin() + static_cast<std::ptrdiff_t>(begin),
                 vectors_.begin() + static_cast<std::ptrdiff_t>(begin + std::size_t{e.count} * dim_));
  }
  vectors_ = std::move(dense);
  offsets_ = std::move(entries);
}

std::vector<std::uint8_t> MultiVecStorage::vectors_to_bytes() const {
  std::vector<std::uint8_t> out(vectors_.size() * 4);
  for (std::size_t i = 0; i < vectors_.size(); ++i)
    coding::put_fixed32(out.data() + 4 * i, std::bit_cast<std::uint32_t>(vectors_[i]));
  return out;
}

std::vector<std::uint8_t> MultiVecStorage::offsets_to_bytes() const {
  std::vector<std::uint8_t> out(offsets_.size() * OFFSET_ENTRY_BYTES);
  for (std::size_t i = 0; i < offsets_.size(); ++i) {
    std::uint8_t* p = out.data() + OFFSET_ENTRY_BYTES * i;
    coding::put_fixed32(p, offsets_[i].first);
    coding::put_fixed16(p + 4, offsets_[i].count);
  }
  return out;
}

StoreResult<MultiVecStorage> MultiVecStorage::from_bytes(std::span<const std::uint8_t> vector_bytes,
                                                         std::span<const std::uint8_t> offset_bytes,
                                                         std::size_t dim) {
  if (vector_bytes.size() % 4 != 0) return Err(Error(ErrorKind::Corruption, "Vector bytes not aligned to f32"));
  if (offset_bytes.size() % OFFSET_ENTRY_BYTES != 0) return Err(Error(ErrorKind::Corruption, "Offset bytes not aligned to (u32, u16)"));
  const std::size_t float_count = vector_bytes.size() / 4;
  const std::size_t entry_count = offset_bytes.size() / OFFSET_ENTRY_BYTES;
  if (float_count != 0 && (dim == 0 || float_count % dim != 0))
    return Err(Error(ErrorKind::Corruption, "Vector count " + std::to_string(float_count) + " not divisible by dimension " +
                     std::to_string(dim)));
  if (entry_count > MAX_ENTRIES)
    return Err(Error(ErrorKind::Corruption, "Multi-vector offset entries (" + std::to_string(entry_count) + ") exceed " +
                     std::to_string(MAX_ENTRIES)));

  MultiVecStorage s(dim);
  const std::uint64_t tokens = dim == 0 ? 0 : float_count / dim;
  s.offsets_.resize(entry_count);
  for (std::size_t i = 0; i < entry_count; ++i) {
    const std::uint8_t* p = offset_bytes.data() + OFFSET_ENTRY_BYTES * i;
    const TokenEntry e{coding::decode_fixed32(p), coding::decode_fixed16(p + 4)};
    // first < 2^32 and count < 2^16, so the sum cannot wrap in 64 bits.
    if (e.count != 0 && std::uint64_t{e.first} + e.count > tokens)
      return Err(Error(ErrorKind::Corruption, "Multi-vector offset entry " + std::to_string(i) + " (first token " +
                       std::to_string(e.first) + ", " + std::to_string(e.count) + " tokens) reaches beyond the " +
                       std::to_string(tokens) + " stored tokens"));
    s.offsets_[i] = e;
  }
  s.vectors_.resize(float_count);
  for (std::size_t i = 0; i < float_count; ++i)
    s.vectors_[i] = std::bit_cast<float>(coding::decode_fixed32(vector_bytes.data() + 4 * i));
  return s;
}

}  // namespace kelvara::vector::muvera
