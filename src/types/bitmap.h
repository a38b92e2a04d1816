// Bitmap: CRoaring's compressed bitmap of unsigned 32-bit values (record
// slots). Older CRoaring releases declare the C++ class at global scope,
// newer ones inside namespace roaring; this alias finds either.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <roaring/roaring.hh>

#include "types/error.h"

namespace roaring {}

namespace kelvara {
namespace bitmap_detail {
using namespace ::roaring;  // NOLINT: resolves Roaring in either layout
using Type = Roaring;
}  // namespace bitmap_detail

using Bitmap = bitmap_detail::Type;

// The Roaring portable serialisation (cookie 12346, or 12347 with run
// containers): the one reader of every bitmap kelvara stores. Decodes one
// bitmap from `bytes` (unused trailing bytes are ignored) after checking its
// structure: cookie, container count, ascending keys, sorted array
// containers, non-overlapping runs inside 16 bits, bitset cardinalities,
// nothing read past `bytes`. Never crashes on any input; a violation is
// "Invalid Roaring bitmap: {what}".
StoreResult<Bitmap> read_portable_bitmap(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> write_portable_bitmap(const Bitmap& bitmap);

}  // namespace kelvara
