#include "store/filter.h"

#include <bit>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <string_view>
#include <utility>

namespace kelvara::store {
namespace {

// A stack whose first N frames live inline; deeper frames spill to the heap.
// Frames must be trivially copyable.
template <typename T, std::size_t N>
class SmallStack {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  SmallStack() {}  // the inline frames stay uninitialised until pushed
  SmallStack(const SmallStack&) = delete;
  SmallStack& operator=(const SmallStack&) = delete;

  bool empty() const { return size_ == 0; }
  void push(const T& frame) {
    if (size_ < N) {
      std::construct_at(inline_ + size_, frame);
    } else {
      spill_.push_back(frame);
    }
    ++size_;
  }
  T& top() { return size_ <= N ? inline_[size_ - 1] : spill_.back(); }
  void pop() {
    if (size_ > N) spill_.pop_back();
    --size_;
  }

 private:
  union {
    T inline_[N];
  };
  std::size_t size_ = 0;
  std::vector<T> spill_;
};

constexpr std::size_t INLINE_DEPTH = 32;

// ---------------------------------------------------------------------------
// JSON equality

enum class FloatRule { Ieee, Bits };

template <FloatRule Rule>
bool float_equal(double a, double b) {
  if constexpr (Rule == FloatRule::Ieee) {
    return a == b;
  } else {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
  }
}

bool is_integer(const Json& v) {
  return v.type() == Json::value_t::number_unsigned || v.type() == Json::value_t::number_integer;
}

// Two integers by mathematical value, whichever representation holds them.
bool integer_equal(const Json& a, const Json& b) {
  const bool a_unsigned = a.type() == Json::value_t::number_unsigned;
  const bool b_unsigned = b.type() == Json::value_t::number_unsigned;
  if (a_unsigned && b_unsigned) {
    return a.get<Json::number_unsigned_t>() == b.get<Json::number_unsigned_t>();
  }
  if (!a_unsigned && !b_unsigned) {
    return a.get<Json::number_integer_t>() == b.get<Json::number_integer_t>();
  }
  const Json& u = a_unsigned ? a : b;
  const Json& s = a_unsigned ? b : a;
  const auto sv = s.get<Json::number_integer_t>();
  return sv >= 0 && static_cast<Json::number_unsigned_t>(sv) == u.get<Json::number_unsigned_t>();
}

// Compares everything but the elements of containers: kind, representation
// and value of scalars, length of arrays and objects.
template <FloatRule Rule>
bool shallow_equal(const Json& a, const Json& b) {
  if (is_integer(a) || is_integer(b)) return is_integer(a) && is_integer(b) && integer_equal(a, b);
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::null:
      return true;
    case Json::value_t::boolean:
      return a.get<bool>() == b.get<bool>();
    case Json::value_t::number_float:
      return float_equal<Rule>(a.get<double>(), b.get<double>());
    case Json::value_t::string:
      return a.get_ref<const Json::string_t&>() == b.get_ref<const Json::string_t&>();
    case Json::value_t::array:
    case Json::value_t::object:
      return a.size() == b.size();
    case Json::value_t::binary:
      return a.get_binary() == b.get_binary();
    default:  // discarded values equal nothing
      return false;
  }
}

// One open container pair of the equality walk; `a` and `b` have equal kind
// and size. Arrays advance `next`, objects the two iterators in step.
struct EqualFrame {
  const Json* a;
  const Json* b;
  std::size_t next;
  Json::object_t::const_iterator a_it;
  Json::object_t::const_iterator b_it;
};

template <FloatRule Rule>
bool json_equal_with(const Json& a, const Json& b) {
  SmallStack<EqualFrame, INLINE_DEPTH> stack;
  const Json* x = &a;
  const Json* y = &b;
  for (;;) {
    if (!shallow_equal<Rule>(*x, *y)) return false;
    if (x->is_array() && !x->empty()) {
      stack.push(EqualFrame{x, y, 0, {}, {}});
    } else if (x->is_object() && !x->empty()) {
      const auto& xo = x->get_ref<const Json::object_t&>();
      const auto& yo = y->get_ref<const Json::object_t&>();
      stack.push(EqualFrame{x, y, 0, xo.begin(), yo.begin()});
    }
    // Move to the next pair of elements still to compare.
    for (;;) {
      if (stack.empty()) return true;
      EqualFrame& f = stack.top();
      if (f.a->is_array()) {
        const auto& xa = f.a->get_ref<const Json::array_t&>();
        if (f.next < xa.size()) {
          x = &xa[f.next];
          y = &f.b->get_ref<const Json::array_t&>()[f.next];
          ++f.next;
          break;
        }
      } else if (f.a_it != f.a->get_ref<const Json::object_t&>().end()) {
        if (f.a_it->first != f.b_it->first) return false;
        x = &f.a_it->second;
        y = &f.b_it->second;
        ++f.a_it;
        ++f.b_it;
        break;
      }
      stack.pop();
    }
  }
}

// ---------------------------------------------------------------------------
// Per-record matching

const Json* lookup(const Json& metadata, const std::string& field) {
  if (!metadata.is_object()) return nullptr;
  const auto& object = metadata.get_ref<const Json::object_t&>();
  const auto it = object.find(field);
  return it == object.end() ? nullptr : &it->second;
}

// The value as a 64-bit float when it is a number: integers round to the
// nearest float, floats stay as they are.
bool number_as_double(const Json* v, double* out) {
  if (v == nullptr) return false;
  switch (v->type()) {
    case Json::value_t::number_unsigned:
      *out = static_cast<double>(*v->get_ptr<const Json::number_unsigned_t*>());
      return true;
    case Json::value_t::number_integer:
      *out = static_cast<double>(*v->get_ptr<const Json::number_integer_t*>());
      return true;
    case Json::value_t::number_float:
      *out = *v->get_ptr<const Json::number_float_t*>();
      return true;
    default:
      return false;
  }
}

// Every variant but And, Or and Not.
bool leaf_matches(const MetadataFilter::Variant& filter, const Json& metadata) {
  using F = MetadataFilter;
  double x = 0.0;
  switch (filter.index()) {
    case 0: {
      const auto& f = *std::get_if<F::Eq>(&filter);
      const Json* v = lookup(metadata, f.field);
      return v != nullptr && json_equal(*v, f.value);
    }
    case 1: {
      const auto& f = *std::get_if<F::Ne>(&filter);
      const Json* v = lookup(metadata, f.field);
      return v == nullptr || !json_equal(*v, f.value);
    }
    case 2: {
      const auto& f = *std::get_if<F::Gte>(&filter);
      return number_as_double(lookup(metadata, f.field), &x) && x >= f.threshold;
    }
    case 3: {
      const auto& f = *std::get_if<F::Lt>(&filter);
      return number_as_double(lookup(metadata, f.field), &x) && x < f.threshold;
    }
    case 4: {
      const auto& f = *std::get_if<F::Gt>(&filter);
      return number_as_double(lookup(metadata, f.field), &x) && x > f.threshold;
    }
    case 5: {
      const auto& f = *std::get_if<F::Lte>(&filter);
      return number_as_double(lookup(metadata, f.field), &x) && x <= f.threshold;
    }
    case 6: {
      const auto& f = *std::get_if<F::In>(&filter);
      const Json* v = lookup(metadata, f.field);
      if (v == nullptr) return false;
      for (const Json& candidate : f.values) {
        if (json_equal(*v, candidate)) return true;
      }
      return false;
    }
    case 7: {
      const auto& f = *std::get_if<F::Contains>(&filter);
      const Json* v = lookup(metadata, f.field);
      if (v == nullptr || !v->is_string()) return false;
      return std::string_view(v->get_ref<const Json::string_t&>()).find(f.substring) !=
             std::string_view::npos;
    }
    default:
      return false;  // composites never reach here
  }
}

// One And/Or whose elements are being evaluated: elements before `next` have
// been judged and none decided the list; `invert` is the parity of the Not
// layers around the list.
struct MatchFrame {
  const std::vector<MetadataFilter>* filters;
  std::size_t next;
  bool is_and;
  bool invert;
};

// The children of a composite, moved out so that it can be destroyed flat.
void take_children(MetadataFilter::Variant& v, std::vector<MetadataFilter>& out) {
  if (auto* a = std::get_if<MetadataFilter::And>(&v)) {
    for (auto& child : a->filters) out.push_back(std::move(child));
    a->filters.clear();
  } else if (auto* o = std::get_if<MetadataFilter::Or>(&v)) {
    for (auto& child : o->filters) out.push_back(std::move(child));
    o->filters.clear();
  } else if (auto* n = std::get_if<MetadataFilter::Not>(&v)) {
    if (n->filter) out.push_back(std::move(*n->filter));
    n->filter.reset();
  }
}

bool has_children(const MetadataFilter::Variant& v) {
  if (const auto* a = std::get_if<MetadataFilter::And>(&v)) return !a->filters.empty();
  if (const auto* o = std::get_if<MetadataFilter::Or>(&v)) return !o->filters.empty();
  if (const auto* n = std::get_if<MetadataFilter::Not>(&v)) return n->filter != nullptr;
  return false;
}

template <typename Visit>
void for_each_child(const MetadataFilter::Variant& v, Visit visit) {
  if (const auto* a = std::get_if<MetadataFilter::And>(&v)) {
    for (const auto& child : a->filters) visit(child);
  } else if (const auto* o = std::get_if<MetadataFilter::Or>(&v)) {
    for (const auto& child : o->filters) visit(child);
  } else if (const auto* n = std::get_if<MetadataFilter::Not>(&v)) {
    if (n->filter) visit(*n->filter);
  }
}

// Copies the node itself; composites get placeholders (empty And) for their
// children, which the caller fills in.
MetadataFilter::Variant shallow_copy(const MetadataFilter::Variant& v) {
  using F = MetadataFilter;
  if (const auto* a = std::get_if<F::And>(&v)) return F::And{std::vector<F>(a->filters.size())};
  if (const auto* o = std::get_if<F::Or>(&v)) return F::Or{std::vector<F>(o->filters.size())};
  if (std::holds_alternative<F::Not>(v)) return F::Not{std::make_unique<F>()};
  return std::visit(
      [](const auto& leaf) -> F::Variant {
        using T = std::decay_t<decltype(leaf)>;
        if constexpr (std::is_same_v<T, F::And> || std::is_same_v<T, F::Or> ||
                      std::is_same_v<T, F::Not>) {
          return F::And{};  // handled above
        } else {
          return leaf;
        }
      },
      v);
}

// Mutable children of a node built by shallow_copy, in the order
// for_each_child visits the original's.
template <typename Visit>
void for_each_child_mut(MetadataFilter::Variant& v, Visit visit) {
  if (auto* a = std::get_if<MetadataFilter::And>(&v)) {
    for (auto& child : a->filters) visit(child);
  } else if (auto* o = std::get_if<MetadataFilter::Or>(&v)) {
    for (auto& child : o->filters) visit(child);
  } else if (auto* n = std::get_if<MetadataFilter::Not>(&v)) {
    visit(*n->filter);
  }
}

bool leaf_identical(const MetadataFilter::Variant& a, const MetadataFilter::Variant& b) {
  using F = MetadataFilter;
  const auto same_json = [](const Json& x, const Json& y) {
    return json_equal_with<FloatRule::Bits>(x, y);
  };
  const auto same_double = [](double x, double y) { return float_equal<FloatRule::Bits>(x, y); };
  switch (a.index()) {
    case 0: {
      const auto &x = std::get<F::Eq>(a), &y = std::get<F::Eq>(b);
      return x.field == y.field && same_json(x.value, y.value);
    }
    case 1: {
      const auto &x = std::get<F::Ne>(a), &y = std::get<F::Ne>(b);
      return x.field == y.field && same_json(x.value, y.value);
    }
    case 2: {
      const auto &x = std::get<F::Gte>(a), &y = std::get<F::Gte>(b);
      return x.field == y.field && same_double(x.threshold, y.threshold);
    }
    case 3: {
      const auto &x = std::get<F::Lt>(a), &y = std::get<F::Lt>(b);
      return x.field == y.field && same_double(x.threshold, y.threshold);
    }
    case 4: {
      const auto &x = std::get<F::Gt>(a), &y = std::get<F::Gt>(b);
      return x.field == y.field && same_double(x.threshold, y.threshold);
    }
    case 5: {
      const auto &x = std::get<F::Lte>(a), &y = std::get<F::Lte>(b);
      return x.field == y.field && same_double(x.threshold, y.threshold);
    }
    case 6: {
      const auto &x = std::get<F::In>(a), &y = std::get<F::In>(b);
      if (x.field != y.field || x.values.size() != y.values.size()) return false;
      for (std::size_t i = 0; i < x.values.size(); ++i) {
        if (!same_json(x.values[i], y.values[i])) return false;
      }
      return true;
    }
    case 7: {
      const auto &x = std::get<F::Contains>(a), &y = std::get<F::Contains>(b);
      return x.field == y.field && x.substring == y.substring;
    }
    case 8:
      return std::get<F::And>(a).filters.size() == std::get<F::And>(b).filters.size();
    case 9:
      return std::get<F::Or>(a).filters.size() == std::get<F::Or>(b).filters.size();
    default:
      return true;  // Not: its inner filters are compared as children
  }
}

}  // namespace

bool json_equal(const Json& a, const Json& b) { return json_equal_with<FloatRule::Ieee>(a, b); }

const Json& DefaultMetadata::get() const {
  static const Json empty_object = Json::object();
  return empty_object;
}

MetadataFilter::MetadataFilter(Not f) : v_(std::move(f)) {
  auto& inner = std::get<Not>(v_).filter;
  if (!inner) inner = std::make_unique<MetadataFilter>();
}

MetadataFilter MetadataFilter::not_(MetadataFilter filter) {
  return Not{std::make_unique<MetadataFilter>(std::move(filter))};
}

MetadataFilter::MetadataFilter(MetadataFilter&& other) noexcept : v_(std::move(other.v_)) {
  other.v_.emplace<And>();
}

MetadataFilter& MetadataFilter::operator=(MetadataFilter&& other) noexcept {
  if (this != &other) {
    // Park the old tree in a local so that its (flat) destruction runs
    // after this node holds the new value.
    MetadataFilter old(std::move(*this));
    v_ = std::move(other.v_);
    other.v_.emplace<And>();
  }
  return *this;
}

MetadataFilter::MetadataFilter(const MetadataFilter& other) : v_(shallow_copy(other.v_)) {
  // Pairs (source, copy) whose children still need copying.
  std::vector<std::pair<const MetadataFilter*, MetadataFilter*>> pending;
  if (has_children(other.v_)) pending.emplace_back(&other, this);
  while (!pending.empty()) {
    auto [src, dst] = pending.back();
    pending.pop_back();
    std::vector<const MetadataFilter*> sources;
    for_each_child(src->v_, [&](const MetadataFilter& child) { sources.push_back(&child); });
    std::size_t i = 0;
    for_each_child_mut(dst->v_, [&](MetadataFilter& child) {
      const MetadataFilter* s = sources[i++];
      child.v_ = shallow_copy(s->v_);
      if (has_children(s->v_)) pending.emplace_back(s, &child);
    });
  }
}

MetadataFilter& MetadataFilter::operator=(const MetadataFilter& other) {
  if (this != &other) *this = MetadataFilter(other);
  return *this;
}

MetadataFilter::~MetadataFilter() {
  // Children whose own children would make member destruction recurse are
  // taken apart here, one node at a time, so depth never reaches the stack.
  bool deep = false;
  for_each_child(v_, [&](const MetadataFilter& child) { deep = deep || has_children(child.v_); });
  if (!deep) return;
  std::vector<MetadataFilter> pending;
  take_children(v_, pending);
  while (!pending.empty()) {
    MetadataFilter node = std::move(pending.back());
    pending.pop_back();
    take_children(node.v_, pending);
  }
}

bool MetadataFilter::matches(const Json& metadata) const {
  SmallStack<MatchFrame, INLINE_DEPTH> stack;
  const MetadataFilter* current = this;
  bool result = false;
  for (;;) {
    // Descend: unwrap Not layers, open lists, until a leaf or an empty list.
    bool invert = false;
    while (const auto* n = std::get_if<Not>(&current->v_)) {
      invert = !invert;
      current = n->filter.get();
    }
    const auto* list_and = std::get_if<And>(&current->v_);
    const auto* list_or = std::get_if<Or>(&current->v_);
    if (list_and != nullptr || list_or != nullptr) {
      const auto& filters = list_and != nullptr ? list_and->filters : list_or->filters;
      if (!filters.empty()) {
        stack.push(MatchFrame{&filters, 1, list_and != nullptr, invert});
        current = &filters[0];
        continue;
      }
      result = (list_and != nullptr) != invert;
    } else {
      result = leaf_matches(current->v_, metadata) != invert;
    }
    // Ascend: `result` is the value of the element just judged.
    for (;;) {
      if (stack.empty()) return result;
      MatchFrame& f = stack.top();
      const bool decides = f.is_and ? !result : result;
      if (!decides && f.next < f.filters->size()) {
        current = &(*f.filters)[f.next++];
        break;
      }
      // Decided by this element, or the list is exhausted: either way the
      // list's value equals the last element's.
      result = result != f.invert;
      stack.pop();
    }
  }
}

bool operator==(const MetadataFilter& a, const MetadataFilter& b) {
  std::vector<std::pair<const MetadataFilter*, const MetadataFilter*>> pending{{&a, &b}};
  std::vector<const MetadataFilter*> xs, ys;
  while (!pending.empty()) {
    auto [x, y] = pending.back();
    pending.pop_back();
    if (x->v_.index() != y->v_.index() || !leaf_identical(x->v_, y->v_)) return false;
    xs.clear();
    ys.clear();
    for_each_child(x->v_, [&](const MetadataFilter& c) { xs.push_back(&c); });
    for_each_child(y->v_, [&](const MetadataFilter& c) { ys.push_back(&c); });
    for (std::size_t i = 0; i < xs.size(); ++i) pending.emplace_back(xs[i], ys[i]);
  }
  return true;
}

}  // namespace kelvara::store
