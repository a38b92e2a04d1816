// MetadataIndex: for every top-level key of the records' JSON metadata, the
// record slots that hold each boolean, number or string value, as Roaring
// bitmaps. Filters turn into slot sets through it (MetadataFilter::
// evaluate_bitmap); the data file persists it with to_bytes/from_bytes.
//
// The index holds nothing the records do not hold: it can always be rebuilt
// with index_json over the live records.
//
// Thread safety: none of its own. Readers may share it; writers need the
// store's exclusive access.
//
// Invariants:
//  1. A field's kind is fixed by the first value type indexed under its key;
//     later values of another type under that key are not indexed.
//  2. Entries are never pruned: removing a slot may leave an empty bitmap
//     under a term or numeric key, and an empty field. Both persist.
//  3. A numeric index never holds a NaN key. Keys are ordered by value with
//     -0.0 equal to +0.0.
//  4. NumericIndex::integral_float_docs holds the slots whose value is a
//     JSON float with an integral value (7.0): they share their key with the
//     integers of that value (7), which filter equality tells apart. Only an
//     index read from the older byte form, which did not keep it, lacks it
//     (representations_known false).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>
#include "types/bitmap.h"

#include "types/error.h"
#include "vector/metadata/metadata_index_format.h"

namespace kelvara::vector::metadata {

using Json = nlohmann::json;
using Bitmap = ::kelvara::Bitmap;

// Hash of string keys that also looks up string_views without a copy.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Keys of a numeric index: ascending by value; -0.0 and +0.0 are one key.
// NaN never becomes a key.
struct NumericKeyLess {
  bool operator()(double a, double b) const { return a < b; }
};

struct KeywordIndex {
  std::unordered_map<std::string, Bitmap, StringHash, std::equal_to<>> terms;

  // The bitmap of exactly this term, if indexed.
  const Bitmap* get(std::string_view term) const;
};

struct BooleanIndex {
  Bitmap true_docs;
  Bitmap false_docs;
};

struct NumericIndex {
  std::map<double, Bitmap, NumericKeyLess> entries;
  // Slots whose value under this field is a float with an integral value
  // (invariant 4); valid only when representations_known.
  Bitmap integral_float_docs;
  bool representations_known = true;

  // The bitmap of exactly this value, if indexed (NaN: none).
  const Bitmap* get_eq(double value) const;
  // Union of the entries with min <= key <= max; empty when min > max or
  // either bound is NaN.
  Bitmap get_range(double min, double max) const;
};

// The persisted kind byte of each is its own constant
// (metadata_index_format.h), never the position in this variant.
using FieldIndex = std::variant<KeywordIndex, BooleanIndex, NumericIndex>;

class MetadataIndex {
 public:
  std::unordered_map<std::string, FieldIndex, StringHash, std::equal_to<>> fields;

  MetadataIndex() = default;

  // Adds `slot` under every indexable top-level field of `metadata`
  // (booleans, numbers other than NaN, strings). Anything that is not an
  // object, and null, array and object values, are ignored. Never fails.
  void index_json(std::uint32_t slot, const Json& metadata);
  // Removes `slot` from every bitmap of every field. Never fails.
  void remove(std::uint32_t slot);
  // Removes `slot` from exactly the bitmaps that index_json(slot, metadata)
  // added it to (a field's kind never changes, so they are found again from
  // the same metadata): the cost is that of the record's own fields, not of
  // every value the index holds. `metadata` must be what was indexed.
  void remove(std::uint32_t slot, const Json& metadata);

  // The field's index, if any.
  const FieldIndex* field(std::string_view name) const;
  // Whether every numeric field tells integers from integral floats, as an
  // index built by index_json does (false only after reading the older byte
  // form, which did not keep it).
  bool knows_number_representations() const;

  // The persisted form (metadata_index_format.h): its header, then per field
  // its name, kind byte and body, then the number representations of the
  // numeric fields. Fails only when a count or length does not fit 32 bits.
  StoreResult<std::vector<std::uint8_t>> to_bytes() const;
  // Reads the persisted form, trusting nothing: every count and length is
  // checked against its limit and against the bytes left before anything is
  // reserved; names and terms must be UTF-8; bitmaps are validated before
  // they are decoded; a NaN numeric key is invalid; a header of another
  // version is refused. The earlier forms without a header read too; bytes
  // after the fields that do not begin with NUMBER_REPRESENTATIONS_TAG are
  // ignored (the earliest form: its numeric fields then do not know their
  // representations). On failure no index is returned.
  static StoreResult<MetadataIndex> from_bytes(std::span<const std::uint8_t> bytes);

  // Same fields, kinds, terms, keys and bitmaps (empty entries count).
  friend bool operator==(const MetadataIndex& a, const MetadataIndex& b);
};

}  // namespace kelvara::vector::metadata
