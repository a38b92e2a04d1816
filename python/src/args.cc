/*
 * Turns the raw Python arguments of a binding call into C++ values, or raises a Python error that
 * describes the bad one. A call first goes through parse_args, which sorts positional and keyword
 * values into one slot per parameter; each slot is then converted by the named wrapper for its
 * type, which calls a plain conversion that knows only the object. Errors travel as a Python
 * exception already set plus a C++ exception that unwinds to the caller. Slots and returned
 * PyObject pointers are borrowed, so they hold only while the call's arguments live, whereas
 * strings and vectors are copies. All of it calls the Python C API and so needs the GIL.
 */
#include "args.h"

#include "conversions.h"

#include <cstdio>
#include <cstring>
#include <limits>

namespace kelvara::python {

// Used while building other error messages, so a failure in here is cleared and answered with
// "unknown" instead of replacing the error being reported.
std::string type_name(PyObject* o) {
  PyRef name = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)),
                                                   "__name__"));
  if (!name) {
    PyErr_Clear();
    return "unknown";
  }
  PyRef text = PyRef::steal(PyObject_Str(name.get()));
  const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Clear();
    return "unknown";
  }
  return utf8;
}

// Fills out, which must have room for sig.count entries, in the order of sig.names. An optional
// parameter that was not passed stays nullptr, and that is how the later conversions can tell it
// was left out.
void parse_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                PyObject* kwnames, PyObject** out) {
  for (Py_ssize_t i = 0; i < sig.count; ++i) out[i] = nullptr;
  if (nargs > sig.positional) {
    PyErr_Format(PyExc_TypeError, "%s() takes at most %zd positional argument%s (%zd given)",
                 sig.function, sig.positional, sig.positional == 1 ? "" : "s", nargs);
    throw PyError{};
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];  // borrowed
  Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  // Vectorcall layout: kwnames holds only the names, and their values follow the positional ones
  // in args. With nargs 2 and one keyword, its value is args[2].
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);  // borrowed
    const char* key_text = PyUnicode_AsUTF8(key);
    if (key_text == nullptr) throw PyError{};
    Py_ssize_t index = -1;
    for (Py_ssize_t i = 0; i < sig.count; ++i) {
      if (std::strcmp(sig.names[i], key_text) == 0) {
        index = i;
        break;
      }
    }
    if (index < 0) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%s'",
                   sig.function, key_text);
      throw PyError{};
    }
    // A filled slot means the value already came by position, as in f(1, k=2) when k is the first
    // parameter.
    if (out[index] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", sig.function,
                   key_text);
      throw PyError{};
    }
    out[index] = args[nargs + k];  // borrowed
  }
  // Required parameters come first in sig.names, so checking the leading sig.required slots is
  // enough. The reported position counts from 1.
  for (Py_ssize_t i = 0; i < sig.required; ++i) {
    if (out[i] == nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zd)",
                   sig.function, sig.names[i], i + 1);
      throw PyError{};
    }
  }
}

// Call only with a Python exception pending; it never returns normally. A TypeError is replaced by
// a new one that names the argument and keeps the old one as its cause, while other exception
// types pass through unchanged.
void rethrow_as_argument_error(const char* name) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw PyError{};
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  // Fetching clears the error indicator, which must be empty before more Python code such as str()
  // runs. Normalizing then makes sure value is a real exception instance that can serve as a
  // cause.
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  PyRef type_ref = PyRef::steal(type);
  PyRef cause = PyRef::steal(value);
  PyRef tb_ref = PyRef::steal(tb);
  // The fetch hands the traceback over separately, so it has to be put back on the exception or
  // the chained error would lose it.
  if (tb_ref) PyException_SetTraceback(cause.get(), tb_ref.get());
  PyRef text = PyRef::steal(PyObject_Str(cause.get()));
  if (!text) throw PyError{};
  PyRef message = PyRef::check(PyUnicode_FromFormat("argument '%s': %U", name, text.get()));
  PyRef error = PyRef::check(PyObject_CallOneArg(PyExc_TypeError, message.get()));
  PyException_SetCause(error.get(), cause.release());  // steals the cause
  PyErr_SetObject(PyExc_TypeError, error.get());
  throw PyError{};
}

// ---- Plain conversions -----------------------------------------------------

namespace {

struct NamedRange {
  std::string_view name;
  IntegerRange range;
};

constexpr std::uint64_t GRAPH_SETTING_MAX = 65535;  // the data file keeps them in 16 bits
constexpr std::uint64_t DIMENSIONS_MAX = 4294967295;  // the record table counts them in 32 bits

// Every integer argument whose range is narrower than 0 to 2**64-1. The
// store refuses the same values with the same messages; here they are
// refused before anything else of the call is looked at.
constexpr NamedRange INTEGER_RANGES[] = {
    {"k", {1, UINT64_MAX}},
    {"ef", {1, UINT64_MAX}},
    {"ef_search", {1, GRAPH_SETTING_MAX}},
    {"ef_construction", {1, GRAPH_SETTING_MAX}},
    {"m", {4, 64}},
    {"dimensions", {0, DIMENSIONS_MAX}},
    {"rrf_k", {1, UINT64_MAX}},
    {"rerank_factor", {1, UINT64_MAX}},
    {"repetitions", {1, 255}},
    {"partition_bits", {0, 255}},
    {"d_proj", {1, 255}},
    {"pool_factor", {0, 255}},
};

}  // namespace

// A name without a row in the table gets the default range, so a new argument with narrower limits
// needs a row there under exactly the name passed by its caller.
IntegerRange integer_range(std::string_view name) {
  for (const NamedRange& r : INTEGER_RANGES) {
    if (r.name == name) return r.range;
  }
  return IntegerRange{};
}

// Expects shown to be the decimal text of a value already found out of range; it only picks the
// wording. For k, "0" gives "k must be at least 1, got 0".
std::string range_message(std::string_view name, const std::string& shown) {
  const IntegerRange r = integer_range(name);
  const std::string head = std::string(name) + " must be ";
  if (r.hi == UINT64_MAX) {
    // Only a value beyond 64 bits can break the upper end.
    const bool negative = !shown.empty() && shown.front() == '-';
    // Two decimal strings of equal length without a sign compare as text just as they do as
    // numbers. So 18446744073709551616, also 20 digits, compares greater and gets the "at most"
    // message.
    if (negative || shown.size() < 20 || (shown.size() == 20 && shown <= "18446744073709551615")) {
      return head + "at least " + std::to_string(r.lo) + ", got " + shown;
    }
    return head + "at most 18446744073709551615, got " + shown;
  }
  return head + "between " + std::to_string(r.lo) + " and " + std::to_string(r.hi) + ", got " + shown;
}

// Accepts an int or anything with __index__, so a float is a TypeError even when it is whole. The
// result is within integer_range(name).
std::uint64_t to_unsigned(PyObject* o, const char* name) {
  PyRef index = PyRef::check(PyNumber_Index(o));
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  // -1 is both a legal result and the error marker; only a pending exception tells them apart. A
  // real -1 goes on to the range message.
  if (v == -1 && overflow == 0 && PyErr_Occurred() != nullptr) throw PyError{};
  std::uint64_t u = 0;
  bool fits = overflow == 0 && v >= 0;
  // Three cases: 5 fits the signed read, 2**63 overflows it but fits the unsigned read below, and
  // 2**64 or a negative number leaves fits false.
  if (fits) {
    u = static_cast<std::uint64_t>(v);
  } else if (overflow > 0) {
    // Beyond the signed range: still within 64 unsigned bits?
    const unsigned long long big = PyLong_AsUnsignedLongLong(index.get());
    fits = !(big == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr);
    // A value past 64 bits leaves an OverflowError pending; it is dropped so that the range
    // message is raised in its place.
    PyErr_Clear();
    u = big;
  }
  const IntegerRange r = integer_range(name);
  // fits must be tested by itself: for a negative value u is still 0, which would pass a range
  // starting at 0, such as that of dimensions.
  if (!fits || u < r.lo || u > r.hi) {
    PyRef shown = PyRef::check(PyObject_Str(index.get()));
    raise_invalid(range_message(name, to_string(shown.get())));
  }
  return u;
}

// Copies by length, so embedded NUL characters survive. The what text is used only in the message
// about a str that cannot be encoded.
std::string to_string(PyObject* o, std::string_view what) {
  if (!PyUnicode_Check(o)) {
    raise(PyExc_TypeError, "'" + type_name(o) + "' object is not an instance of 'str'");
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(o, &size);
  if (utf8 != nullptr) return std::string(utf8, static_cast<std::size_t>(size));
  // Other failures, such as running out of memory, are passed on as they are.
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw PyError{};
  PyErr_Clear();
  // The only str without a UTF-8 form holds a lone surrogate (as
  // surrogateescape makes from bytes that are not UTF-8).
  const Py_ssize_t n = PyUnicode_GET_LENGTH(o);
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Py_UCS4 c = PyUnicode_READ_CHAR(o, i);
    if (c >= 0xD800 && c <= 0xDFFF) {
      char code[8];
      std::snprintf(code, sizeof(code), "%04X", static_cast<unsigned>(c));
      raise_invalid(std::string(what) + " holds a lone surrogate (U+" + code + " at index " + std::to_string(i) +
                    "), which has no UTF-8 form");
    }
  }
  raise_invalid(std::string(what) + " has no UTF-8 form");
}

double to_f64(PyObject* o) {
  if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
  double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred() != nullptr) throw PyError{};
  return v;
}

// nullopt means "not a boolean" and sets no Python error, leaving the caller to decide. The ints 0
// and 1 are not accepted.
std::optional<bool> as_bool_like(PyObject* o) {
  if (PyBool_Check(o)) return o == Py_True;
  // NumPy's boolean scalar (numpy.bool_, named "bool" since NumPy 2).
  PyTypeObject* t = Py_TYPE(o);
  // Matching on the type's name avoids importing NumPy for this test.
  if (std::strcmp(t->tp_name, "numpy.bool") == 0 || std::strcmp(t->tp_name, "numpy.bool_") == 0) {
    int truth = PyObject_IsTrue(o);
    if (truth < 0) throw PyError{};
    return truth == 1;
  }
  return std::nullopt;
}

std::vector<float> to_f32_sequence(PyObject* o) {
  // A str is itself a sequence, so it has to be refused before the sequence check below would let
  // it in.
  if (PyUnicode_Check(o)) raise(PyExc_TypeError, "a str cannot be converted to a sequence of floats");
  if (!PySequence_Check(o)) {
    raise(PyExc_TypeError, "'" + type_name(o) + "' object cannot be converted to a sequence of floats");
  }
  std::vector<float> out;
  // The loop below appends to out, so it relies on a false return leaving out empty.
  if (copy_f32_array_1d(o, out)) return out;
  Py_ssize_t hint = PySequence_Size(o);
  if (hint < 0) {
    // The size only serves to reserve memory; an object that cannot give one is still iterated.
    PyErr_Clear();
  } else {
    out.reserve(static_cast<std::size_t>(hint));
  }
  PyRef iter = PyRef::check(PyObject_GetIter(o));
  while (PyRef item = PyRef::steal(PyIter_Next(iter.get()))) {
    double v = to_f64(item.get());
    out.push_back(static_cast<float>(v));
  }
  // PyIter_Next returns null both at the end and on failure, so without this check an error raised
  // midway would pass as a shorter sequence.
  throw_if_error();
  return out;
}

namespace {

// The item reference is released after each round, so f must copy what it wants to keep.
template <typename F>
void for_each_item(PyObject* o, F&& f) {
  PyRef iter = PyRef::check(PyObject_GetIter(o));
  while (PyRef item = PyRef::steal(PyIter_Next(iter.get()))) f(item.get());
  throw_if_error();
}

}  // namespace

std::vector<std::string> to_string_sequence(PyObject* o, std::string_view what) {
  if (PyUnicode_Check(o)) raise(PyExc_TypeError, "a str cannot be converted to a sequence of str");
  if (!PySequence_Check(o)) {
    raise(PyExc_TypeError, "'" + type_name(o) + "' object cannot be converted to a sequence of str");
  }
  std::vector<std::string> out;
  for_each_item(o, [&](PyObject* item) {
    // out.size() is the index of the item being converted, so the third id that fails is reported
    // as "argument 'ids' item 2".
    out.push_back(to_string(item, std::string(what) + " item " + std::to_string(out.size())));
  });
  return out;
}

// When the whole object is not copied as a 2-D array, each row goes through to_f32_sequence, so a
// list of 1-D arrays can still use the array copy row by row. Row lengths are not compared here.
std::vector<std::vector<float>> to_f32_rows(PyObject* o) {
  if (PyUnicode_Check(o)) raise(PyExc_TypeError, "a str cannot be converted to a sequence of vectors");
  if (!PySequence_Check(o)) {
    raise(PyExc_TypeError,
          "'" + type_name(o) + "' object cannot be converted to a sequence of vectors");
  }
  std::vector<std::vector<float>> out;
  if (copy_f32_array_2d(o, out)) return out;
  for_each_item(o, [&](PyObject* item) { out.push_back(to_f32_sequence(item)); });
  return out;
}

// ---- Named arguments -------------------------------------------------------

std::uint64_t arg_u64(PyObject* o, const char* name) {
  return convert_named(name, [&] { return to_unsigned(o, name); });
}

// An absent argument becomes nullopt before any conversion, so the range check does not apply to
// it.
std::optional<std::uint64_t> arg_opt_u64(PyObject* o, const char* name) {
  if (absent(o)) return std::nullopt;
  return arg_u64(o, name);
}

namespace {

std::string argument(const char* name) { return std::string("argument '") + name + "'"; }

}  // namespace

std::string arg_string(PyObject* o, const char* name) {
  return convert_named(name, [&] { return to_string(o, argument(name)); });
}

std::optional<std::string> arg_opt_string(PyObject* o, const char* name) {
  if (absent(o)) return std::nullopt;
  return arg_string(o, name);
}

std::optional<double> arg_opt_f64(PyObject* o, const char* name) {
  if (absent(o)) return std::nullopt;
  return convert_named(name, [&] { return to_f64(o); });
}

std::optional<bool> arg_opt_bool(PyObject* o, const char* name) {
  if (absent(o)) return std::nullopt;
  return convert_named(name, [&]() -> bool {
    std::optional<bool> b = as_bool_like(o);
    if (!b) raise(PyExc_TypeError, "'" + type_name(o) + "' object is not an instance of 'bool'");
    return *b;
  });
}

// Returns the same object without a new reference; the caller must not release it. Dict subclasses
// pass too.
PyObject* arg_dict(PyObject* o, const char* name) {
  return convert_named(name, [&]() -> PyObject* {
    if (!PyDict_Check(o)) {
      raise(PyExc_TypeError, "'" + type_name(o) + "' object is not an instance of 'dict'");
    }
    return o;
  });
}

PyObject* arg_opt_dict(PyObject* o, const char* name) {
  if (absent(o)) return nullptr;
  return arg_dict(o, name);
}

// Unlike the sequence conversions, this takes only a list or a subclass of it; a tuple is a
// TypeError.
PyObject* arg_opt_list(PyObject* o, const char* name) {
  if (absent(o)) return nullptr;
  return convert_named(name, [&]() -> PyObject* {
    if (!PyList_Check(o)) {
      raise(PyExc_TypeError, "'" + type_name(o) + "' object is not an instance of 'list'");
    }
    return o;
  });
}

std::optional<std::vector<float>> arg_opt_f32_sequence(PyObject* o, const char* name) {
  if (absent(o)) return std::nullopt;
  return convert_named(name, [&] { return to_f32_sequence(o); });
}

std::optional<std::vector<std::string>> arg_opt_string_list(PyObject* o, const char* name) {
  if (absent(o)) return std::nullopt;
  return convert_named(name, [&] { return to_string_sequence(o, argument(name)); });
}

// With one_str_allowed, "ab" gives the single id "ab". Without it, a str is refused by
// to_string_sequence, not split into characters.
std::vector<std::string> arg_ids(PyObject* o, const char* name, bool one_str_allowed) {
  if (one_str_allowed && PyUnicode_Check(o)) return {to_string(o, argument(name))};
  return convert_named(name, [&] { return to_string_sequence(o, argument(name)); });
}

std::string arg_path(PyObject* o, const char* name) {
  std::string out;
  convert_named(name, [&] {
    // os.fspath(): a str or bytes, or what __fspath__ gives; TypeError
    // for anything else.
    PyRef path = PyRef::check(PyOS_FSPath(o));
    // A str is encoded with the filesystem encoding instead of UTF-8 through to_string, so on
    // POSIX a name holding surrogateescape characters turns back into its original bytes. A bytes
    // path is used unchanged.
    PyRef bytes = PyUnicode_Check(path.get()) ? PyRef::check(PyUnicode_EncodeFSDefault(path.get()))
                                              : PyRef::borrow(path.get());
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) < 0) throw PyError{};
    // data points into the bytes object, which is released when the lambda ends, so the copy has
    // to be made here.
    out.assign(data, static_cast<std::size_t>(size));
  });
  // Asking for the size above lets embedded NULs through, so they are refused here; a C file API
  // would cut the path at the first one.
  if (out.find('\0') != std::string::npos) raise_invalid(std::string(name) + " must not contain a NUL character");
  return out;
}

PyObject* arg_opt_callable(PyObject* o, const char* name) {
  if (absent(o)) return nullptr;
  return convert_named(name, [&]() -> PyObject* {
    if (PyCallable_Check(o) == 0) raise(PyExc_TypeError, "'" + type_name(o) + "' object is not callable");
    return o;
  });
}

// nullopt means the argument was absent; an empty list gives an empty vector, so callers can tell
// the two apart.
std::optional<std::vector<std::vector<float>>> arg_opt_f32_rows(PyObject* o, const char* name) {
  if (absent(o)) return std::nullopt;
  return convert_named(name, [&] { return to_f32_rows(o); });
}

}  // namespace kelvara::python
