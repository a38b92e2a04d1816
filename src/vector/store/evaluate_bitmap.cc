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
//    some records, so In with such a value is not answered;
//  - a NaN bound is not answered; ranges have no artificial finite end, so
//    infinite values fall inside open ranges as they do in matches().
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

// Outcome of one equality look-up.
struct Lookup {
  enum Kind { Found, Missing, Unanswerable } kind;
  Bitmap bitmap;  // Found only
};

Lookup found(Bitmap b) { return Lookup{Lookup::Found, std::move(b)}; }
Lookup missing() { return Lookup{Lookup::Missing, {}}; }
Lookup unanswerable() { return Lookup{Lookup::Unanswerable, {}}; }

constexpr double TWO_POW_53 = 9007199254740992.0;

Lookup lookup_eq(const MetadataIndex& index, const std::string& field, const Json& value) {
  const FieldIndex* f = index.field(field);
  if (value.is_boolean()) {
    // No field: no record holds a boolean under this key.
    if (f == nullptr) return missing();
    const auto* b = std::get_if<BooleanIndex>(f);
    if (b == nullptr) return unanswerable();
    return found(value.get<bool>() ? b->true_docs : b->false_docs);
  }
  if (value.is_string()) {
    if (f == nullptr) return missing();
    const auto* k = std::get_if<KeywordIndex>(f);
    if (k == nullptr) return unanswerable();
    const Bitmap* hit = k->get(value.get_ref<const std::string&>());
    return hit == nullptr ? missing() : found(*hit);
  }
  if (value.is_number()) {
    const double x = value.get<double>();
    const bool integer = value.is_number_integer();
    if (integer && !(std::fabs(x) < TWO_POW_53)) return unanswerable();
    // NaN equals nothing, in the index and in matches().
    if (std::isnan(x)) return missing();
    if (f == nullptr) return missing();
    const auto* n = std::get_if<NumericIndex>(f);
    if (n == nullptr) return unanswerable();
    const Bitmap* hit = n->get_eq(x);
    if (hit == nullptr) return missing();
    // An integer query value cannot share its key with a float value that is
    // not integral, nor a float query with an integer unless it is integral.
    const bool integral = std::trunc(x) == x;
    if (!integral) return found(*hit);
    if (!n->representations_known) return unanswerable();
    return found(integer ? (*hit - n->integral_float_docs) : (*hit & n->integral_float_docs));
  }
  return unanswerable();  // null, array, object
}

const NumericIndex* numeric_field(const MetadataIndex& index, const std::string& field) {
  const FieldIndex* f = index.field(field);
  return f == nullptr ? nullptr : std::get_if<NumericIndex>(f);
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
  const NumericIndex* n = numeric_field(index, field);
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

  std::optional<Bitmap> operator()(const MetadataFilter::Eq& f) const {
    Lookup r = lookup_eq(index, f.field, f.value);
    if (r.kind != Lookup::Found) return std::nullopt;
    return std::move(r.bitmap);
  }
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
      Lookup r = lookup_eq(index, f.field, v);
      if (r.kind == Lookup::Unanswerable) return std::nullopt;
      if (r.kind == Lookup::Found) out |= r.bitmap;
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
