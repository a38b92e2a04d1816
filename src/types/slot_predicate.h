// The test on a record slot that the store hands down to the filtered graph
// search. The graph only ever learns whether a slot may appear in a result;
// it never sees metadata. FunctionRef is the non-owning callable that carries
// it: two words, copied by value, one indirect call per use.
//
// Thread safety: a FunctionRef holds no state of its own. The filtered search
// calls one predicate from several worker-pool threads at once, so the
// callable it refers to must be safe to call concurrently (the store's
// predicates only read) and must never start a graph search itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace kelvara {

template <typename Signature>
class FunctionRef;

// Refers to a callable object without owning it; the callable is invoked as
// a const object. The referenced callable must outlive every call: binding a
// temporary lambda is safe as a function argument (it lives until the call
// returns), never as a stored variable.
template <typename R, typename... Args>
class FunctionRef<R(Args...)> {
 public:
  template <typename F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> &&
             std::is_object_v<std::remove_reference_t<F>> &&
             std::is_invocable_r_v<R, const std::remove_reference_t<F>&, Args...>)
  FunctionRef(F&& callable) noexcept  // NOLINT: implicit by design
      : object_(static_cast<const void*>(std::addressof(callable))),
        call_(&invoke<std::remove_reference_t<F>>) {}

  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  template <typename F>
  static R invoke(const void* object, Args... args) {
    return std::invoke(*static_cast<const F*>(object), std::forward<Args>(args)...);
  }

  const void* object_;
  R (*call_)(const void*, Args...);
};

// A callable from a record slot (the global slot of the store's record table)
// to whether that slot passes the search's filter.
using SlotPredicate = FunctionRef<bool(std::uint32_t)>;

}  // namespace kelvara
