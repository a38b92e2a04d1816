// Bitmap: CRoaring's compressed bitmap of unsigned 32-bit values (record
// slots). Older CRoaring releases declare the C++ class at global scope,
// newer ones inside namespace roaring; this alias finds either.
#pragma once

#include <roaring/roaring.hh>

namespace roaring {}

namespace kelvara {
namespace bitmap_detail {
using namespace ::roaring;  // NOLINT: resolves Roaring in either layout
using Type = Roaring;
}  // namespace bitmap_detail

using Bitmap = bitmap_detail::Type;
}  // namespace kelvara
