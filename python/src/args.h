// Argument extraction for the fast-call convention and the conversions of
// single arguments to the C++ types the methods declare.
//
// The one table of Python values to errors, one conversion per argument
// kind:
//  - a value of the wrong Python type: TypeError "argument '{name}': ...",
//    the conversion's own error as its cause;
//  - an integer outside the argument's range (INTEGER_RANGES):
//    InvalidArgumentError "{name} must be between {lo} and {hi}, got {v}"
//    ("at least {lo}" when only the lower end binds);
//  - a str holding a lone surrogate (no UTF-8 form): InvalidArgumentError
//    "argument '{name}': ... lone surrogate ...";
//  - containers nested too deep or containing themselves:
//    InvalidArgumentError naming the limit (conversions.h, filters.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binding.h"
#include "types/error.h"

namespace kelvara::python {

// The parameters of one function: names in order, how many of them may be
// given by position (the rest are keyword-only), and how many leading ones
// are required.
struct Signature {
  const char* function;  // for error messages, e.g. "open"
  const char* const* names;
  Py_ssize_t count;
  Py_ssize_t positional;
  Py_ssize_t required;
};

// Fills out[0..count) with the given arguments (borrowed, valid for the
// call; null where absent) or raises TypeError in the interpreter's wording
// (missing required, unexpected keyword, too many positional, given twice).
void parse_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                PyObject* kwnames, PyObject** out);

// True when `o` is absent or None.
inline bool absent(PyObject* o) { return o == nullptr || o == Py_None; }

// Re-raises a pending TypeError as "argument '{name}': {message}"; leaves
// other errors as they are. Always throws PyError.
[[noreturn]] void rethrow_as_argument_error(const char* name);

// Runs the conversion `f` of the argument `name`; a TypeError it raises
// names the argument (rethrow_as_argument_error).
template <typename F>
auto convert_named(const char* name, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const PyError&) {
    rethrow_as_argument_error(name);
  }
}

// ---- Conversions of one value (no argument name; raise their own errors) ----

// The accepted values of an integer argument, inclusive.
struct IntegerRange {
  std::uint64_t lo = 0;
  std::uint64_t hi = UINT64_MAX;
};
// The range of the integer argument or setting called `name` (k, ef,
// ef_search, m, dimensions, ...); 0 to 2**64-1 for a name not in the table.
IntegerRange integer_range(std::string_view name);
// The refusal of `shown` (the value as Python prints it) for `name`.
std::string range_message(std::string_view name, const std::string& shown);

// An int (or an object with __index__) within integer_range(name):
// TypeError for a non-integer, InvalidArgumentError (range_message) for
// any other value.
std::uint64_t to_unsigned(PyObject* o, const char* name);
// A str as UTF-8; TypeError for anything else. A str holding a lone
// surrogate raises InvalidArgumentError "{what} holds a lone surrogate
// ...", `what` naming the value ("argument 'id'", "metadata field 'a'").
std::string to_string(PyObject* o, std::string_view what = "a str");
// A float through the interpreter's float conversion.
double to_f64(PyObject* o);
// A Python bool or a NumPy boolean scalar; nothing for anything else.
std::optional<bool> as_bool_like(PyObject* o);
// A float sequence: not a str, passes PySequence_Check, every element
// through PyFloat_AsDouble narrowed to 32 bits (a C-contiguous float32 array
// in one block copy). TypeError on failure.
std::vector<float> to_f32_sequence(PyObject* o);
// A sequence of str (list, tuple or other sequence, not a str itself);
// `what` names the sequence in a lone-surrogate refusal.
std::vector<std::string> to_string_sequence(PyObject* o, std::string_view what = "a str");
// A sequence of float sequences (a C-contiguous float32 array is copied in
// one block per row).
std::vector<std::vector<float>> to_f32_rows(PyObject* o);

// ---- Conversions of a named argument (TypeError gets the name prefix) ----

// Integers within integer_range(name).
std::uint64_t arg_u64(PyObject* o, const char* name);
std::optional<std::uint64_t> arg_opt_u64(PyObject* o, const char* name);
std::string arg_string(PyObject* o, const char* name);
std::optional<std::string> arg_opt_string(PyObject* o, const char* name);
std::optional<double> arg_opt_f64(PyObject* o, const char* name);
std::optional<bool> arg_opt_bool(PyObject* o, const char* name);
// A dict (or subclass); returns the object itself (borrowed) or null when
// absent or None.
PyObject* arg_opt_dict(PyObject* o, const char* name);
PyObject* arg_dict(PyObject* o, const char* name);
// A list (or subclass), borrowed; null when absent or None.
PyObject* arg_opt_list(PyObject* o, const char* name);
std::optional<std::vector<float>> arg_opt_f32_sequence(PyObject* o, const char* name);
std::optional<std::vector<std::string>> arg_opt_string_list(PyObject* o, const char* name);
// A sequence of str ids, or one str id alone (delete()).
std::vector<std::string> arg_ids(PyObject* o, const char* name, bool one_str_allowed);
// A file system path: a str, bytes or os.PathLike, as the bytes the file
// system takes (str through the file system encoding, so a name read with
// surrogateescape comes back as it was). A NUL is refused.
std::string arg_path(PyObject* o, const char* name);
// A callable, borrowed; null when absent or None.
PyObject* arg_opt_callable(PyObject* o, const char* name);
std::optional<std::vector<std::vector<float>>> arg_opt_f32_rows(PyObject* o, const char* name);

// Raises the exception class of `kind` (the module's table, see
// conversions.h) with `message`.
[[noreturn]] void raise_kind(ErrorKind kind, const std::string& message);
// InvalidArgumentError: a value a method refuses.
[[noreturn]] inline void raise_invalid(const std::string& message) {
  raise_kind(ErrorKind::InvalidArgument, message);
}

// Type name of an object for messages ("int", "tuple", ...).
std::string type_name(PyObject* o);

}  // namespace kelvara::python
