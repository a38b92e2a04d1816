#include "vector/muvera/token_tail.h"

#include <bit>
#include <string>

#include "types/coding.h"
#include "vector/muvera/storage.h"

namespace kelvara::vector::muvera {

void append_token_tail(std::vector<std::uint8_t>& out, const TokenMatrix& tokens) {
  const std::size_t base = out.size();
  out.resize(base + TOKEN_TAIL_HEADER_BYTES + tokens.floats.size() * 4);
  std::uint8_t* p = out.data() + base;
  coding::put_fixed32(p, static_cast<std::uint32_t>(tokens.dim));
  coding::put_fixed32(p + 4, static_cast<std::uint32_t>(tokens.count));
  p += TOKEN_TAIL_HEADER_BYTES;
  for (const float f : tokens.floats) {
    coding::put_fixed32(p, std::bit_cast<std::uint32_t>(f));
    p += 4;
  }
}

StoreResult<PooledTokens> decode_token_tail(std::span<const std::uint8_t> tail, std::size_t expected_dim) {
  if (tail.size() < TOKEN_TAIL_HEADER_BYTES)
    return Err(Error(ErrorKind::Corruption, "Token tail too short: " + std::to_string(tail.size()) + " bytes"));
  const std::uint32_t dim = coding::decode_fixed32(tail.data());
  const std::uint32_t count = coding::decode_fixed32(tail.data() + 4);
  if (dim != expected_dim)
    return Err(Error(ErrorKind::Corruption, "Token tail dimension " + std::to_string(dim) + " does not match token dimension " +
                     std::to_string(expected_dim)));
  if (count == 0 || count > MAX_TOKENS_PER_ENTRY)
    return Err(Error(ErrorKind::Corruption, "Token tail count " + std::to_string(count) + " out of range"));
  // count < 2^16 and dim < 2^32: the product fits in 64 bits.
  const std::uint64_t float_bytes = std::uint64_t{count} * dim * 4;
  if (float_bytes != tail.size() - TOKEN_TAIL_HEADER_BYTES)
    return Err(Error(ErrorKind::Corruption, "Token tail length " + std::to_string(tail.size()) + " does not match " +
                     std::to_string(count) + " tokens of dimension " + std::to_string(dim)));
  PooledTokens out{std::vector<float>(std::size_t{count} * dim), dim, count};
  const std::uint8_t* p = tail.data() + TOKEN_TAIL_HEADER_BYTES;
  for (float& f : out.floats) {
    f = std::bit_cast<float>(coding::decode_fixed32(p));
    p += 4;
  }
  return out;
}

}  // namespace kelvara::vector::muvera
