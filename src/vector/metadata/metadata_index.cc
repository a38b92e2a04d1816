/*
 * Maps field names and values to bitmaps of slots, so equality and range lookups become bitmap
 * reads. The first value indexed under a name fixes that field's kind, and later values of another
 * kind are skipped. Removal clears bits but keeps the terms, keys and fields that held them.
 */
#include "vector/metadata/metadata_index.h"

#include <cmath>

namespace kelvara::vector::metadata {

const Bitmap* KeywordIndex::get(std::string_view term) const {
  auto it = terms.find(term);
  return it == terms.end() ? nullptr : &it->second;
}

const Bitmap* NumericIndex::get_eq(double value) const {
  // index_json never stores a NaN key, so NaN has nothing to match.
  if (std::isnan(value)) return nullptr;
  auto it = entries.find(value);
  return it == entries.end() ? nullptr : &it->second;
}

// Both ends are inclusive: with keys 1, 2.5 and 4, the range 2 to 4 unites the bitmaps of 2.5 and
// 4.
Bitmap NumericIndex::get_range(double min, double max) const {
  if (entries.empty() || std::isnan(min) || std::isnan(max) || min > max) return Bitmap();
  std::vector<const Bitmap*> inputs;
  for (auto it = entries.lower_bound(min); it != entries.end() && !(max < it->first); ++it) {
    inputs.push_back(&it->second);
  }
  if (inputs.empty()) return Bitmap();
  if (inputs.size() == 1) return *inputs.front();
  return Bitmap::fastunion(inputs.size(), inputs.data());
}

namespace {

// A float whose value is an integer (7.0, 1e300): its key is shared with
// the JSON integers of that value.
bool is_integral_float(const Json& value, double x) {
  // The JSON type matters as well as the value: 7.0 passes, while the integer 7 and the float 7.5
  // do not.
  return value.is_number_float() && std::trunc(x) == x;
}

// Creates the field when the name is new. A name already held by another kind gives null, which
// callers must check.
template <typename Index>
Index* field_of_kind(MetadataIndex& index, const std::string& key) {
  auto it = index.fields.find(key);
  if (it == index.fields.end()) it = index.fields.emplace(key, FieldIndex(std::in_place_type<Index>)).first;
  return std::get_if<Index>(&it->second);
}

}  // namespace

// Setting a boolean clears the opposite bit, but a new string or number leaves the slot's earlier
// entry in place, so remove the old metadata before indexing a slot again.
void MetadataIndex::index_json(std::uint32_t slot, const Json& metadata) {
  if (!metadata.is_object()) return;
  for (const auto& [key, value] : metadata.items()) {
    if (value.is_boolean()) {
      if (auto* b = field_of_kind<BooleanIndex>(*this, key)) {
        if (value.get<bool>()) {
          b->true_docs.add(slot);
          b->false_docs.remove(slot);
        } else {
          b->false_docs.add(slot);
          b->true_docs.remove(slot);
        }
      }
    } else if (value.is_number()) {
      auto* n = field_of_kind<NumericIndex>(*this, key);
      const double x = value.get<double>();
      if (n != nullptr && !std::isnan(x)) {
        n->entries[x].add(slot);
        if (is_integral_float(value, x)) n->integral_float_docs.add(slot);
      }
    } else if (value.is_string()) {
      if (auto* k = field_of_kind<KeywordIndex>(*this, key)) k->terms[value.get_ref<const std::string&>()].add(slot);
    }
  }
}

// Without the metadata there is no key to look up, so this visits every bitmap of every field; the
// overload taking the metadata touches only the named ones.
void MetadataIndex::remove(std::uint32_t slot) {
  for (auto& [name, field] : fields) {
    if (auto* k = std::get_if<KeywordIndex>(&field)) {
      for (auto& [term, bitmap] : k->terms) bitmap.remove(slot);
    } else if (auto* b = std::get_if<BooleanIndex>(&field)) {
      b->true_docs.remove(slot);
      b->false_docs.remove(slot);
    } else if (auto* n = std::get_if<NumericIndex>(&field)) {
      for (auto& [key, bitmap] : n->entries) bitmap.remove(slot);
      n->integral_float_docs.remove(slot);
    }
  }
}

// Pass the same metadata the slot was indexed with: strings and numbers are found by value, so a
// different one leaves the old bit set.
void MetadataIndex::remove(std::uint32_t slot, const Json& metadata) {
  if (!metadata.is_object()) return;
  for (const auto& [key, value] : metadata.items()) {
    auto it = fields.find(key);
    if (it == fields.end()) continue;
    if (value.is_boolean()) {
      if (auto* b = std::get_if<BooleanIndex>(&it->second)) {
        b->true_docs.remove(slot);
        b->false_docs.remove(slot);
      }
    } else if (value.is_number()) {
      if (auto* n = std::get_if<NumericIndex>(&it->second)) {
        const double x = value.get<double>();
        if (auto e = std::isnan(x) ? n->entries.end() : n->entries.find(x); e != n->entries.end()) e->second.remove(slot);
        n->integral_float_docs.remove(slot);
      }
    } else if (value.is_string()) {
      if (auto* k = std::get_if<KeywordIndex>(&it->second)) {
        if (auto t = k->terms.find(value.get_ref<const std::string&>()); t != k->terms.end()) t->second.remove(slot);
      }
    }
  }
}

const FieldIndex* MetadataIndex::field(std::string_view name) const {
  auto it = fields.find(name);
  return it == fields.end() ? nullptr : &it->second;
}

// True also when there are no numeric fields.
bool MetadataIndex::knows_number_representations() const {
  for (const auto& [name, field] : fields) {
    const auto* n = std::get_if<NumericIndex>(&field);
    if (n != nullptr && !n->representations_known) return false;
  }
  return true;
}

namespace {

bool field_equal(const FieldIndex& a, const FieldIndex& b) {
  if (a.index() != b.index()) return false;
  if (const auto* ka = std::get_if<KeywordIndex>(&a)) return ka->terms == std::get<KeywordIndex>(b).terms;
  if (const auto* ba = std::get_if<BooleanIndex>(&a)) {
    const auto& bb = std::get<BooleanIndex>(b);
    return ba->true_docs == bb.true_docs && ba->false_docs == bb.false_docs;
  }
  // The kinds match and the other two are ruled out, so both are numeric and std::get cannot
  // throw.
  const auto& na = std::get<NumericIndex>(a);
  const auto& nb = std::get<NumericIndex>(b);
  if (na.representations_known != nb.representations_known) return false;
  // When neither side knows its representations, integral_float_docs is ignored.
  if (na.representations_known && !(na.integral_float_docs == nb.integral_float_docs)) return false;
  return na.entries == nb.entries;
}

}  // namespace

// Equal sizes plus every name of a found in b mean the same set of names. Emptied bitmaps still
// count, so an index with a removed term differs from one that never had it.
bool operator==(const MetadataIndex& a, const MetadataIndex& b) {
  if (a.fields.size() != b.fields.size()) return false;
  for (const auto& [name, field] : a.fields) {
    const FieldIndex* other = b.field(name);
    if (other == nullptr || !field_equal(field, *other)) return false;
  }
  return true;
}

}  // namespace kelvara::vector::metadata
