// MetadataFilter::evaluate_bitmap: a filter's slot set answered from the
// metadata index, exactly as matches() would decide record by record, or
// nothing. A present answer is trusted by searches, counts and deletes
// alike, so the index answers only what it knows exactly:
//  - numbers: JSON equality tells the integer 7 from the float 7.0, so an
//    equality narrows an integral entry to the slots of the query's
//    representation (which an index read from the older byte form does not
//    know: then nothing), and an integer query value of magnitude 2^53 or
//    more, whose float may stand for several integers, is not answered;
//  - a value whose type differs from the field's kind may sit unindexed in
//    some records, so Eq and In with such a value are not answered;
//  - a NaN bound is not answered; ranges have no artificial finite end, so
//    infinite values fall inside open ranges as they do in matches().
// What the index can tell is absent is answered as the empty set: an
// equality whose value has no entry, or a range over a key that no record
// holds a number under. Entries are never pruned, so a value or key whose
// records were all deleted keeps an empty entry; an index rebuilt from the
// records has none, and both must answer alike.
//
// Negations (Ne, Not) are complements of an exact answer within the
// caller's universe of slots: an exact answer holds every slot that
// matches, so every other slot of the universe, records without the field
// or without metadata included, fails the inner filter and passes its
// negation. Without a universe they are not answered.
#include <cmath>
#include <limits>
#include <vector>

#include "vector/metadata/metadata_index.h"
#include "store/filter.h"

namespace kelvara::store {

namespace {

using metadata::Bitmap;
using metadata::BooleanIndex;
using metadata::FieldIndex;
using metadata::KeywordIndex;
using metadata::MetadataIndex;
using metadata::NumericIndex;

constexpr double TWO_POW_53 = 9007199254740992.0;

// The slots whose value under `field` equals `value`: false when the index
// cannot tell. Otherwise *out is the answer, borrowed from the index or
// computed into `scratch`, or null for the empty set.
bool find_eq(const MetadataIndex& index, const std::string& field, const Json& value, const Bitmap*& out,
             Bitmap& scratch) {
  out = nullptr;
  const FieldIndex* f = index.field(field);
  if (value.is_boolean()) {
    // No field: no record holds a boolean under this key.
    if (f == nullptr) return true;
    const auto* b = std::get_if<BooleanIndex>(f);
    if (b == nullptr) return false;
    out = value.get<bool>() ? &b->true_docs : &b->false_docs;
    return true;
  }
  if (value.is_string()) {
    if (f == nullptr) return true;
    const auto* k = std::get_if<KeywordIndex>(f);
    if (k == nullptr) return false;
    // Every string under a keyword field is indexed.
    out = k->get(value.get_ref<const std::string&>());
    return true;
  }
  if (value.is_number()) {
    const double x = value.get<double>();
    const bool integer = value.is_number_integer();
    if (integer && !(std::fabs(x) < TWO_POW_53)) return false;
    // NaN equals nothing, in the index and in matches().
    if (std::isnan(x)) return true;
    if (f == nullptr) return true;
    const auto* n = std::get_if<NumericIndex>(f);
    if (n == nullptr) return false;
    // Every number under a numeric field other than NaN is indexed.
    const Bitmap* hit = n->get_eq(x);
    if (hit == nullptr) return true;
    // An integer query value cannot share its key with a float value that is
    // not integral, nor a float query with an integer unless it is integral.
    const bool integral = std::trunc(x) == x;
    if (!integral) {
      out = hit;
      return true;
    }
    if (!n->representations_known) return false;
    scratch = integer ? (*hit - n->integral_float_docs) : (*hit & n->integral_float_docs);
    out = &scratch;
    return true;
  }
  return false;  // null, array, object
}

std::optional<Bitmap> lookup_eq(const MetadataIndex& index, const std::string& field, const Json& value) {
  const Bitmap* hit = nullptr;
  Bitmap scratch;
  if (!find_eq(index, field, value, hit, scratch)) return std::nullopt;
  if (hit == nullptr) return Bitmap();
  if (hit == &scratch) return scratch;
  return *hit;
}

// Union of the bitmaps of the entries in [first, last), in one pass.
template <typename It>
Bitmap union_of(It first, It last) {
  std::vector<const Bitmap*> inputs;
  for (; first != last; ++first) inputs.push_back(&first->second);
  if (inputs.empty()) return Bitmap();
  if (inputs.size() == 1) return *inputs.front();
  return Bitmap::fastunion(inputs.size(), inputs.data());
}

// Union of the entries with key > v (or >= v when inclusive).
Bitmap above(const NumericIndex& n, double v, bool inclusive) {
  return union_of(inclusive ? n.entries.lower_bound(v) : n.entries.upper_bound(v), n.entries.end());
}

// Union of the entries with key < v (or <= v when inclusive).
Bitmap below(const NumericIndex& n, double v, bool inclusive) {
  return union_of(n.entries.begin(), inclusive ? n.entries.upper_bound(v) : n.entries.lower_bound(v));
}

std::optional<Bitmap> range(const MetadataIndex& index, const std::string& field, double v, bool upward,
                            bool inclusive) {
  if (std::isnan(v)) return std::nullopt;
  const FieldIndex* f = index.field(field);
  // Every number creates its key's field: without one no record holds a
  // number there.
  if (f == nullptr) return Bitmap();
  const auto* n = std::get_if<NumericIndex>(f);
  if (n == nullptr) return std::nullopt;
  return upward ? above(*n, v, inclusive) : below(*n, v, inclusive);
}

// Nesting deeper than this is left to matches(), which walks any depth
// without recursion.
constexpr int MAX_DEPTH = 128;

std::optional<Bitmap> evaluate(const MetadataFilter& filter, const MetadataIndex& index, const Bitmap* universe,
                               int depth);

// The slots of `universe` outside an exact answer; nothing without either.
std::optional<Bitmap> complement(const Bitmap* universe, const std::optional<Bitmap>& answer) {
  if (universe == nullptr || !answer) return std::nullopt;
  return *universe - *answer;
}

struct Visitor {
  const MetadataIndex& index;
  const Bitmap* universe;
  int depth;

  std::optional<Bitmap> operator()(const MetadataFilter::Eq& f) const { return lookup_eq(index, f.field, f.value); }
  std::optional<Bitmap> operator()(const MetadataFilter::Ne& f) const {
    if (universe == nullptr) return std::nullopt;
    return complement(universe, lookup_eq(index, f.field, f.value));
  }
  std::optional<Bitmap> operator()(const MetadataFilter::Gte& f) const {
    return range(index, f.field, f.threshold, true, true);
  }
  std::optional<Bitmap> operator()(const MetadataFilter::Gt& f) const {
    return range(index, f.field, f.threshold, true, false);
  }
  std::optional<Bitmap> operator()(const MetadataFilter::Lte& f) const {
    return range(index, f.field, f.threshold, false, true);
  }
  std::optional<Bitmap> operator()(const MetadataFilter::Lt& f) const {
    return range(index, f.field, f.threshold, false, false);
  }
  // One union over every value's bitmap, borrowed from the index where
  // no narrowing made a new one.
  std::optional<Bitmap> operator()(const MetadataFilter::In& f) const {
    std::vector<Bitmap> scratch(f.values.size());
    std::vector<const Bitmap*> inputs;
    inputs.reserve(f.values.size());
    for (std::size_t i = 0; i < f.values.size(); ++i) {
      const Bitmap* hit = nullptr;
      if (!find_eq(index, f.field, f.values[i], hit, scratch[i])) return std::nullopt;
      if (hit != nullptr) inputs.push_back(hit);
    }
    if (inputs.empty()) return Bitmap();
    if (inputs.size() == 1) return *inputs.front();
    return Bitmap::fastunion(inputs.size(), inputs.data());
  }
  std::optional<Bitmap> operator()(const MetadataFilter::Contains&) const { return std::nullopt; }
  std::optional<Bitmap> operator()(const MetadataFilter::And& f) const {
    std::optional<Bitmap> acc;
    for (const auto& child : f.filters) {
      auto r = evaluate(child, index, universe, depth + 1);
      if (!r) return std::nullopt;
      if (!acc) {
        acc = std::move(r);
      } else {
        *acc &= *r;
      }
    }
    return acc;
  }
  std::optional<Bitmap> operator()(const MetadataFilter::Or& f) const {
    Bitmap acc;
    for (const auto& child : f.filters) {
      auto r = evaluate(child, index, universe, depth + 1);
      if (!r) return std::nullopt;
      acc |= *r;
    }
    return acc;
  }
  std::optional<Bitmap> operator()(const MetadataFilter::Not& f) const {
    if (universe == nullptr) return std::nullopt;
    return complement(universe, evaluate(*f.filter, index, universe, depth + 1));
  }
};

std::optional<Bitmap> evaluate(const MetadataFilter& filter, const MetadataIndex& index, const Bitmap* universe,
                               int depth) {
  if (depth > MAX_DEPTH) return std::nullopt;
  return std::visit(Visitor{index, universe, depth}, filter.variant());
}

}  // namespace

std::optional<Bitmap> MetadataFilter::evaluate_bitmap(const metadata::MetadataIndex& index,
                                                      const Bitmap* universe) const {
  return evaluate(*this, index, universe, 0);
}

}  // namespace kelvara::store
