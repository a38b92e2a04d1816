// MetadataFilter::evaluate_bitmap: a filter's slot set answered from the
// metadata index, exactly as matches() would decide record by record, or
// nothing. A present answer is trusted by searches, counts and deletes
// alike, so the index answers only what it knows exactly:
//  - numbers: JSON equality tells the integer 7 from the float 7.0, so an
//    equality narrows an integral entry to the slots of the query's
//    representation (which an index read from the older byte form does not
//    know: then nothing), and an integer query of magnitude 2^53 or more,
//    whose float may stand for several integers, is not answered;
//  - a value whose type differs from the field's kind may sit unindexed in
//    some records, so Eq and In with such a value are not answered;
//  - a NaN bound is not answered; ranges have no artificial finite end, so
//    infinite values fall inside open ranges as they do in matches().
// What the index can tell is absent is answered as the empty set: an
// equality whose value has no entry, or a range over a key that no record
// holds a number under. Entries are never pruned, so a value or key whose
// records were all deleted keeps an empty entry; an index rebuilt from the
// records has none, and both must answer alike.
#include <cmath>
#include <limits>
#include <vector>

#include "vector/metadata/metadata_index.h"
#include "vector/store/filter.h"

namespace kelvara::vector::store {

namespace {

using metadata::Bitmap;
using metadata::BooleanIndex;
using metadata::FieldIndex;
using metadata::KeywordIndex;
using metadata::MetadataIndex;
using metadata::NumericIndex;

constexpr double TWO_POW_53 = 9007199254740992.0;

// The slots whose value under `field` equals `value`, or nothing when the
// index cannot tell.
std::optional<Bitmap> lookup_eq(const MetadataIndex& index, const std::string& field, const Json& value) {
  const FieldIndex* f = index.field(field);
  if (value.is_boolean()) {
    // No field: no record holds a boolean under this key.
    if (f == nullptr) return Bitmap();
    const auto* b = std::get_if<BooleanIndex>(f);
    if (b == nullptr) return std::nullopt;
    return value.get<bool>() ? b->true_docs : b->false_docs;
  }
  if (value.is_string()) {
    if (f == nullptr) return Bitmap();
    const auto* k = std::get_if<KeywordIndex>(f);
    if (k == nullptr) return std::nullopt;
    // Every string under a keyword field is indexed.
    const Bitmap* hit = k->get(value.get_ref<const std::string&>());
    return hit == nullptr ? Bitmap() : *hit;
  }
  if (value.is_number()) {
    const double x = value.get<double>();
    const bool integer = value.is_number_integer();
    if (integer && !(std::fabs(x) < TWO_POW_53)) return std::nullopt;
    // NaN equals nothing, in the index and in matches().
    if (std::isnan(x)) return Bitmap();
    if (f == nullptr) return Bitmap();
    const auto* n = std::get_if<NumericIndex>(f);
    if (n == nullptr) return std::nullopt;
    // Every number under a numeric field other than NaN is indexed.
    const Bitmap* hit = n->get_eq(x);
    if (hit == nullptr) return Bitmap();
    // An integer query value cannot share its key with a float value that is
    // not integral, nor a float query with an integer unless it is integral.
    const bool integral = std::trunc(x) == x;
    if (!integral) return *hit;
    if (!n->representations_known) return std::nullopt;
    return integer ? (*hit - n->integral_float_docs) : (*hit & n->integral_float_docs);
  }
  return std::nullopt;  // null, array, object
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

std::optional<Bitmap> evaluate(const MetadataFilter& filter, const MetadataIndex& index, int depth);

struct Visitor {
  const MetadataIndex& index;
  int depth;

  std::optional<Bitmap> operator()(const MetadataFilter::Eq& f) const { return lookup_eq(index, f.field, f.value); }
  std::optional<Bitmap> operator()(const MetadataFilter::Ne&) const { return std::nullopt; }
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
  std::optional<Bitmap> operator()(const MetadataFilter::In& f) const {
    Bitmap out;
    for (const Json& v : f.values) {
      auto r = lookup_eq(index, f.field, v);
      if (!r) return std::nullopt;
      out |= *r;
    }
    return out;
  }
  std::optional<Bitmap> operator()(const MetadataFilter::Contains&) const { return std::nullopt; }
  std::optional<Bitmap> operator()(const MetadataFilter::And& f) const {
    std::optional<Bitmap> acc;
    for (const auto& child : f.filters) {
      auto r = evaluate(child, index, depth + 1);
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
      auto r = evaluate(child, index, depth + 1);
      if (!r) return std::nullopt;
      acc |= *r;
    }
    return acc;
  }
  std::optional<Bitmap> operator()(const MetadataFilter::Not&) const { return std::nullopt; }
};

std::optional<Bitmap> evaluate(const MetadataFilter& filter, const MetadataIndex& index, int depth) {
  if (depth > MAX_DEPTH) return std::nullopt;
  return std::visit(Visitor{index, depth}, filter.variant());
}

}  // namespace

std::optional<Bitmap> MetadataFilter::evaluate_bitmap(const metadata::MetadataIndex& index) const {
  return evaluate(*this, index, 0);
}

}  // namespace kelvara::vector::store
