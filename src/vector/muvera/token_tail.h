// The token tail of a multi-vector record's log entry: the pooled tokens
// appended after the record's metadata, so that replaying the log after a
// crash restores the tokens with the record. Readers that stop after the
// metadata never see it.
//
//   | bytes          | field  | encoding                                |
//   | 0-3            | dim    | u32 little-endian, the token dimension  |
//   | 4-7            | count  | u32 little-endian, at most 65,535       |
//   | 8 ..           | floats | count * dim f32 little-endian, in order |
// The tail is exactly 8 + 4 * count * dim bytes long.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "types/error.h"
#include "vector/muvera/pooling.h"
#include "vector/muvera/tokens.h"

namespace kelvara::vector::muvera {

inline constexpr std::size_t TOKEN_TAIL_HEADER_BYTES = 8;
// The bytes of a tail holding `floats` token floats.
constexpr std::uint64_t token_tail_size(std::uint64_t floats) { return TOKEN_TAIL_HEADER_BYTES + 4 * floats; }

// Appends the tail of `tokens` to `out`.
void append_token_tail(std::vector<std::uint8_t>& out, const TokenMatrix& tokens);

// Reads a whole tail. Refuses a tail whose dimension is not `expected_dim`,
// whose count exceeds 65,535, or whose length is not exactly what dimension
// and count imply (checked in 64-bit arithmetic before anything is
// allocated).
StoreResult<PooledTokens> decode_token_tail(std::span<const std::uint8_t> tail, std::size_t expected_dim);

}  // namespace kelvara::vector::muvera
