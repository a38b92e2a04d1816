// Metadata filters: the one filter type of the system and its per-record
// decision `matches`, plus the JSON equality filters use and the shared empty
// object that stands in for a record without metadata.
//
// Thread safety: evaluation only reads the filter and the metadata, so any
// number of threads may evaluate one filter at once. DEFAULT_METADATA is built
// once, on first use, under the language's thread-safe static initialisation.
//
// Invariants:
//  1. A filter owns its whole tree. Evaluation, copying, comparison and
//     destruction walk it with explicit stacks, so a tree of any depth is safe
//     on the thread's stack; a shallow tree (up to 32 nested And/Or levels, any
//     number of Not layers) is evaluated without allocating.
//  2. A moved-from filter is the empty And.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>
#include "store/layers.h"
#include "types/bitmap.h"

#include "types/slot_predicate.h"

namespace kelvara::vector::metadata {
class MetadataIndex;
}

namespace kelvara::store {

// A JSON value as the system holds it: a number keeps its representation
// (unsigned for non-negative integers, signed for negative integers, 64-bit
// float), object keys are unique and kept in ascending byte order.
using Json = nlohmann::json;

// The predicate on record slots that the store hands to the filtered graph
// search; see types/slot_predicate.h.
using SlotPredicate = ::kelvara::SlotPredicate;

// JSON equality of filters (Eq, Ne, In). Values of different kinds are
// unequal. Numbers: two integers are equal when their values are (whichever
// integer representation holds them); two floats when IEEE equality holds
// (0.0 == -0.0, NaN equals nothing); an integer never equals a float, so 7 and
// 7.0 differ. Strings by bytes; arrays element by element; objects entry by
// entry in key order. This is deliberately not nlohmann's operator==.
bool json_equal(const Json& a, const Json& b);

// The process-wide empty object judged in place of absent metadata. Usable
// wherever a `const Json&` is expected, or through get().
struct DefaultMetadata {
  const Json& get() const;
  operator const Json&() const { return get(); }  // NOLINT: implicit by design
};
inline constexpr DefaultMetadata DEFAULT_METADATA{};

class MetadataFilter {
 public:
  // Variants in tag order 0..10. A field is a top-level metadata key,
  // compared byte for byte; a dot in it has no meaning.
  struct Eq { std::string field; Json value; };
  struct Ne { std::string field; Json value; };
  struct Gte { std::string field; double threshold; };
  struct Lt { std::string field; double threshold; };
  struct Gt { std::string field; double threshold; };
  struct Lte { std::string field; double threshold; };
  struct In { std::string field; std::vector<Json> values; };
  struct Contains { std::string field; std::string substring; };
  struct And { std::vector<MetadataFilter> filters; };
  struct Or { std::vector<MetadataFilter> filters; };
  struct Not { std::unique_ptr<MetadataFilter> filter; };  // never null
  using Variant = std::variant<Eq, Ne, Gte, Lt, Gt, Lte, In, Contains, And, Or, Not>;

  // The empty And, which matches every record.
  MetadataFilter() : v_(And{}) {}
  MetadataFilter(Eq f) : v_(std::move(f)) {}  // NOLINT: implicit by design
  MetadataFilter(Ne f) : v_(std::move(f)) {}  // NOLINT
  MetadataFilter(Gte f) : v_(std::move(f)) {}  // NOLINT
  MetadataFilter(Lt f) : v_(std::move(f)) {}  // NOLINT
  MetadataFilter(Gt f) : v_(std::move(f)) {}  // NOLINT
  MetadataFilter(Lte f) : v_(std::move(f)) {}  // NOLINT
  MetadataFilter(In f) : v_(std::move(f)) {}  // NOLINT
  MetadataFilter(Contains f) : v_(std::move(f)) {}  // NOLINT
  MetadataFilter(And f) : v_(std::move(f)) {}  // NOLINT
  MetadataFilter(Or f) : v_(std::move(f)) {}  // NOLINT
  // A null inner filter is replaced by the empty And.
  MetadataFilter(Not f);  // NOLINT

  MetadataFilter(const MetadataFilter& other);
  MetadataFilter(MetadataFilter&& other) noexcept;
  MetadataFilter& operator=(const MetadataFilter& other);
  MetadataFilter& operator=(MetadataFilter&& other) noexcept;
  ~MetadataFilter();

  static MetadataFilter eq(std::string field, Json value) { return Eq{std::move(field), std::move(value)}; }
  static MetadataFilter ne(std::string field, Json value) { return Ne{std::move(field), std::move(value)}; }
  static MetadataFilter gte(std::string field, double x) { return Gte{std::move(field), x}; }
  static MetadataFilter lt(std::string field, double x) { return Lt{std::move(field), x}; }
  static MetadataFilter gt(std::string field, double x) { return Gt{std::move(field), x}; }
  static MetadataFilter lte(std::string field, double x) { return Lte{std::move(field), x}; }
  static MetadataFilter in(std::string field, std::vector<Json> values) {
    return In{std::move(field), std::move(values)};
  }
  static MetadataFilter contains(std::string field, std::string substring) {
    return Contains{std::move(field), std::move(substring)};
  }
  static MetadataFilter and_(std::vector<MetadataFilter> filters) { return And{std::move(filters)}; }
  static MetadataFilter or_(std::vector<MetadataFilter> filters) { return Or{std::move(filters)}; }
  static MetadataFilter not_(MetadataFilter filter);

  const Variant& variant() const { return v_; }
  // Position of the variant, 0 (Eq) to 10 (Not).
  std::size_t tag() const { return v_.index(); }

  // Whether `metadata` satisfies the filter. Any JSON value is accepted; one
  // that is not an object has no keys. And/Or evaluate in list order and stop
  // at the first deciding element; an empty And is true, an empty Or false.
  // Pure; allocates nothing for trees within the depth of invariant 1.
  bool matches(const Json& metadata) const;

  // The slots the filter selects, answered from the metadata index, or
  // nothing when the index cannot answer exactly what matches() would
  // (Contains, values or fields the index does not hold in the needed kind,
  // numbers whose representation it cannot tell apart, NaN bounds); the
  // caller then matches record by record. `universe`, when given, holds every
  // slot the caller decides over (the live slots): Ne and Not are then
  // answered as complements within it, otherwise not at all. A present
  // bitmap is a fresh set; like the index it may hold slots that are no
  // longer live. Pure.
  std::optional<Bitmap> evaluate_bitmap(const metadata::MetadataIndex& index,
                                        const Bitmap* universe = nullptr) const;

  // Structural identity: same variants, fields and operands. JSON operands
  // compare as json_equal except that floats (and thresholds) compare by bit
  // pattern, so every filter equals itself and its copy, NaN included.
  friend bool operator==(const MetadataFilter& a, const MetadataFilter& b);

 private:
  Variant v_;
};

}  // namespace kelvara::store
