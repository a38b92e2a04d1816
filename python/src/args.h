// Argument extraction for the fast-call convention and the conversions of
// single arguments to the C++ types the methods declare.
//
// A conversion that fails with TypeError is re-raised as
// TypeError "argument '{name}': {message}" with the original as its cause;
// any other failure (InvalidArgumentError for a negative or too large
// integer, naming the argument and its range) is raised unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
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

// ---- Conversions of one value (no argument name; raise their own errors) ----

// An int (or an object with __index__) from 0 to `max`: TypeError for a
// non-integer, InvalidArgumentError "{name} must be between 0 and {max},
// got {value}" for any other value.
std::uint64_t to_unsigned(PyObject* o, const char* name, std::uint64_t max = UINT64_MAX);
// A str as UTF-8; TypeError for anything else.
std::string to_string(PyObject* o);
// A float through the interpreter's float conversion.
double to_f64(PyObject* o);
// A Python bool or a NumPy boolean scalar; nothing for anything else.
std::optional<bool> as_bool_like(PyObject* o);
// A float sequence: not a str, passes PySequence_Check, every element
// through PyFloat_AsDouble narrowed to 32 bits (a C-contiguous float32 array
// in one block copy). TypeError on failure.
std::vector<float> to_f32_sequence(PyObject* o);
// A sequence of str (list, tuple or other sequence, not a str itself).
std::vector<std::string> to_string_sequence(PyObject* o);
// A sequence of float sequences (a C-contiguous float32 array is copied in
// one block per row).
std::vector<std::vector<float>> to_f32_rows(PyObject* o);

// ---- Conversions of a named argument (TypeError gets the name prefix) ----

std::uint64_t arg_u64(PyObject* o, const char* name, std::uint64_t max = UINT64_MAX);
std::optional<std::uint64_t> arg_opt_u64(PyObject* o, const char* name, std::uint64_t max = UINT64_MAX);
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
