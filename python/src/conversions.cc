/*
 * Turns Python values into C++ values (metadata trees, query vectors, embedding results) and back,
 * and C++ errors into Python exceptions. Incoming vectors first try a block copy out of a float32
 * NumPy buffer and otherwise go element by element through the sequence conversions of args.h. A
 * failure sets the interpreter's error and throws PyError, which the call wrappers of binding.h
 * turn into the slot's failure value. The interned record keys, the ndarray type and the exception
 * classes are kept for the process and guarded by the interpreter lock, so the lock must be held
 * here. make_exception_classes has to run before errors can come out as the module's own classes.
 */
#include "conversions.h"

#include <cmath>
#include <cstring>

#include "args.h"

namespace kelvara::python {

namespace {

// Holds one Py_EnterRecursiveCall level for a scope.
class RecursionGuard {
 public:
  // When entering fails the constructor throws, so the destructor does not run and no level is
  // given back that was never taken. The interpreter has already set RecursionError by then.
  explicit RecursionGuard(const char* where) {
    if (Py_EnterRecursiveCall(where) != 0) throw PyError{};
  }
  ~RecursionGuard() { Py_LeaveRecursiveCall(); }
  // A copy would leave the same recursion level twice.
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// Where the conversion stands inside the value: one step per enclosing
// dict or list, rendered only for a message.
struct PathStep {
  // The steps form a linked list through the stack frames of to_json: a parent outlives its
  // children because its frame is still running. Nothing is allocated for a value that converts
  // without an error.
  const PathStep* parent;
  PyObject* key;      // borrowed str key of a dict entry, or null for a list position
  Py_ssize_t index;   // the list position when `key` is null
};

// "a.b[2]": dict keys joined by dots, list positions in brackets.
std::string render_path(const PathStep* step) {
  // Recursion to the parent first puts the outermost step at the front. For position 2 of the list
  // at key "b" inside key "a" the calls return "a", then "a.b", then "a.b[2]".
  if (step == nullptr) return "";
  std::string out = render_path(step->parent);
  if (step->key == nullptr) return out + "[" + std::to_string(step->index) + "]";
  // The UTF-8 buffer belongs to the str object, so it stays valid while the key does. A failed
  // encoding must not leave its own error pending, since the caller is about to raise another one.
  const char* key = PyUnicode_AsUTF8(step->key);
  if (key == nullptr) {
    PyErr_Clear();
    key = "?";
  }
  // A key at the top gets no leading dot, while a key inside a list position does get one, as in
  // "a[2].b".
  return out.empty() ? key : out + "." + key;
}

// ValueError "{what} field '{path}' {why}" ("{what} {why}" at the top).
[[noreturn]] void refuse_value(std::string_view what, const PathStep* at, std::string_view why) {
  const std::string path = render_path(at);
  // InvalidArgumentError also derives from ValueError (see make_exception_classes), so callers
  // that catch ValueError still see this refusal.
  raise_invalid(
        std::string(what) + (path.empty() ? "" : " field '" + path + "'") + " " + std::string(why));
}

// "{what} field '{path}'" ("{what}" at the top).
std::string place(std::string_view what, const PathStep* at) {
  // Besides the type errors, this text is handed to to_string as the name of the value, so a lone
  // surrogate is reported with the path of the field that holds it.
  const std::string path = render_path(at);
  return std::string(what) + (path.empty() ? "" : " field '" + path + "'");
}

// TypeError "{what} field '{path}' has unsupported type '{type}' ...".
[[noreturn]] void unsupported_metadata(PyObject* obj, std::string_view what, const PathStep* at) {
  raise(PyExc_TypeError, place(what, at) + " has unsupported type '" + type_name(obj) +
                             "' (supported: str, int, float, bool, None, list, dict)");
}

// The order of the tests decides the stored type. Bool comes before int because a Python bool is
// an int and True would become 1; int comes before float because an int also converts to a double
// and 3 would become 3.0. `depth` counts the containers around `obj`, 0 at the top.
Json to_json(PyObject* obj, std::string_view what, const PathStep* at, std::size_t depth) {
  if (obj == Py_None) return Json(nullptr);
  if (std::optional<bool> b = as_bool_like(obj)) return Json(*b);
  if (PyUnicode_Check(obj)) return Json(to_string(obj, place(what, at)));

  // Accepts an int or an object with __index__, such as a NumPy integer. A float has no __index__,
  // so 2.0 fails here with TypeError and reaches the float test below.
  long long as_int = PyLong_AsLongLong(obj);
  // -1 is both the failure value and a valid integer. Without a pending error it is a real -1 and
  // takes the signed branch below.
  if (as_int == -1 && PyErr_Occurred() != nullptr) {
    const bool overflow = PyErr_ExceptionMatches(PyExc_OverflowError) != 0;
    // A TypeError just means "not an integer" and must be gone before the next C API calls. An
    // overflow is remembered first, because it ends in a refusal instead of another attempt.
    PyErr_Clear();
    // Stored as a float it would silently lose its digits.
    if (overflow) refuse_value(what, at, "is an integer outside the signed 64-bit range");
  } else if (as_int >= 0) {
    // Non-negative integers are kept unsigned and negative ones signed: 7 is stored as unsigned,
    // -7 as signed. json_to_pyobject reads both kinds back as int.
    return Json(static_cast<std::uint64_t>(as_int));
  } else {
    return Json(static_cast<std::int64_t>(as_int));
  }

  double as_float = 0.0;
  bool is_float = true;
  // An exact float is read directly. The other branch covers float subclasses, NumPy floats and
  // objects with __float__, where user code may run and fail.
  if (PyFloat_CheckExact(obj)) {
    as_float = PyFloat_AS_DOUBLE(obj);
  } else {
    as_float = PyFloat_AsDouble(obj);
    // As with the integers, -1.0 is a failure only together with a pending error.
    if (as_float == -1.0 && PyErr_Occurred() != nullptr) {
      PyErr_Clear();
      is_float = false;
    }
  }
  if (is_float) {
    // JSON has no NaN or infinity: stored, they would come back as None.
    if (!std::isfinite(as_float)) refuse_value(what, at, NON_FINITE_NUMBER);
    return Json(as_float);
  }

  // The outermost container has depth 0, so exactly MAX_NESTING levels pass and the next one is
  // refused. Plain values inside the deepest permitted container are still accepted.
  const bool container = PyDict_Check(obj) || PyList_Check(obj);
  // A container that holds itself never ends: it meets the same limit.
  if (container && depth >= MAX_NESTING) {
    raise_invalid(std::string(what) + " nests dicts and lists deeper than " + std::to_string(MAX_NESTING) +
                  " levels (or holds itself)");
  }
  if (PyDict_Check(obj)) {
    Json out = Json::object();
    // The size at the start is compared after every entry, since the position kept by PyDict_Next
    // means nothing once the dict has been resized.
    Py_ssize_t size = PyDict_GET_SIZE(obj);
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;    // borrowed until a reference is taken below
    PyObject* value = nullptr;  // borrowed until a reference is taken below
    while (PyDict_Next(obj, &pos, &key, &value)) {
      // Converting a value may run user code that changes the dict; hold
      // our own references for the step.
      PyRef key_ref = PyRef::borrow(key);
      PyRef value_ref = PyRef::borrow(value);
      if (!PyUnicode_Check(key_ref.get())) {
        raise(PyExc_TypeError, place(what, at) + " has a key of type '" + type_name(key_ref.get()) +
                                   "'; metadata keys must be str");
      }
      // The key is converted before its value, so a key without a UTF-8 form is refused before
      // `step` can carry it into a path.
      std::string k = to_string(key_ref.get(), place(what, at) + " key");
      const PathStep step{at, key_ref.get(), 0};
      Json v = to_json(value_ref.get(), what, &step, depth + 1);
      // This check has to come before the next PyDict_Next. Replacing the value of an existing key
      // leaves the size alone and is let through.
      if (PyDict_GET_SIZE(obj) != size) {
        raise(PyExc_RuntimeError, "dictionary changed size during iteration");
      }
      out[std::move(k)] = std::move(v);
    }
    return out;
  }

  if (PyList_Check(obj)) {
    Json out = Json::array();
    Py_ssize_t start_len = PyList_GET_SIZE(obj);
    // Two bounds, because converting an item may change the list: the starting length keeps a
    // growing list from being followed, and the current length keeps PyList_GET_ITEM, which checks
    // no bounds, inside a list that shrank. Unlike a dict, a changed list raises nothing.
    for (Py_ssize_t i = 0; i < start_len && i < PyList_GET_SIZE(obj); ++i) {
      PyRef item = PyRef::borrow(PyList_GET_ITEM(obj, i));
      const PathStep step{at, nullptr, i};
      out.push_back(to_json(item.get(), what, &step, depth + 1));
    }
    return out;
  }

  // Reached by values that passed none of the tests above, for example a tuple or a set.
  unsupported_metadata(obj, what, at);
}

}  // namespace

Json pyobject_to_json(PyObject* obj, std::string_view what) { return to_json(obj, what, nullptr, 0); }

// `name` serves twice: as the prefix convert_named puts on a TypeError, and as the `what` inside
// the conversion's own messages. InvalidArgumentError passes through without the prefix, so its
// text has to name the value itself.
Json metadata_arg(PyObject* obj, const char* name) {
  return convert_named(name, [&] { return pyobject_to_json(obj, name); });
}

// Returns an owned reference whether or not the key was cached, so the result may outlive the
// cache.
PyRef KeyCache::get(const std::string& key) {
  const auto found = keys_.find(key);
  if (found != keys_.end()) return PyRef::borrow(found->second.get());
  PyObject* made = PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), "replace");
  if (made == nullptr) throw PyError{};
  // Interning may swap `made` for an equal str that already exists and adjusts the references
  // itself. Ownership is therefore taken after this call, not before.
  PyUnicode_InternInPlace(&made);
  PyRef str = PyRef::steal(made);
  // Both limits bound the memory of the cache. A key that is too long, or one that arrives when
  // the cache is full, is still returned but is decoded again the next time.
  if (keys_.size() < MAX_KEYS && key.size() <= MAX_KEY_BYTES) keys_.emplace(key, PyRef::borrow(str.get()));
  return str;
}

// `keys` is handed down to nested values, so dicts at every level share one cache; with null, dict
// keys are decoded afresh. Strings that are not valid UTF-8 get replacement characters instead of
// raising, so stored data can still be read.
PyRef json_to_pyobject(const Json& value, KeyCache* keys) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return PyRef::borrow(Py_None);
    case Json::value_t::boolean:
      return PyRef::borrow(value.get<bool>() ? Py_True : Py_False);
    case Json::value_t::number_integer:
      return PyRef::check(PyLong_FromLongLong(value.get<std::int64_t>()));
    case Json::value_t::number_unsigned: {
      std::uint64_t u = value.get<std::uint64_t>();
      // An unsigned value above INT64_MAX comes back as a float and may lose digits:
      // 9223372036854775807 stays an int, while 9223372036854775808 becomes
      // 9.223372036854775808e18. to_json refuses such integers, so they do not enter through it.
      if (u > static_cast<std::uint64_t>(INT64_MAX)) {
        return PyRef::check(PyFloat_FromDouble(static_cast<double>(u)));
      }
      return PyRef::check(PyLong_FromLongLong(static_cast<long long>(u)));
    }
    case Json::value_t::number_float:
      return PyRef::check(PyFloat_FromDouble(value.get<double>()));
    case Json::value_t::string: {
      const std::string& s = value.get_ref<const std::string&>();
      return PyRef::check(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
    }
    case Json::value_t::binary:
      return PyRef::borrow(Py_None);
    case Json::value_t::array: {
      // Stored data can nest as well, and each level uses C stack. The guard makes excessive depth
      // a RecursionError instead of a stack overflow.
      RecursionGuard guard(" while converting metadata");
      PyRef list = PyRef::check(PyList_New(static_cast<Py_ssize_t>(value.size())));
      Py_ssize_t i = 0;
      for (const Json& element : value) {
        // PyList_SET_ITEM takes over the reference, hence release(). If an element throws, the
        // slots not yet filled are null, which the list's destruction accepts.
        PyList_SET_ITEM(list.get(), i++, json_to_pyobject(element, keys).release());
      }
      return list;
    }
    case Json::value_t::object: {
      RecursionGuard guard(" while converting metadata");
      PyRef dict = PyRef::check(PyDict_New());
      for (auto it = value.begin(); it != value.end(); ++it) {
        PyRef v = json_to_pyobject(it.value(), keys);
        const std::string& k = it.key();
        PyRef key = keys != nullptr ? keys->get(k)
                                    : PyRef::check(PyUnicode_DecodeUTF8(k.data(), static_cast<Py_ssize_t>(k.size()), "replace"));
        // PyDict_SetItem takes its own references, so `key` and `v` keep theirs and drop them at
        // the end of the step.
        if (PyDict_SetItem(dict.get(), key.get(), v.get()) < 0) throw PyError{};
      }
      return dict;
    }
  }
  return PyRef::borrow(Py_None);
}

// Each formula falls as the distance grows, so a higher score is a closer match. L2 distances 0
// and 3 give 1.0 and 0.25, a cosine distance of 0.2 gives 0.8, and an inner-product distance of -5
// gives 5.
double distance_to_score(double distance, Metric metric) {
  switch (metric) {
    case Metric::L2:
      return 1.0 / (1.0 + distance);
    case Metric::Cosine:
      return 1.0 - distance;
    case Metric::InnerProduct:
      return -distance;
  }
  return -distance;
}

namespace {

// Record dict keys, interned once per process (the interpreter lock guards
// the first creation).
struct Keys {
  PyObject* id;
  PyObject* metadata;
  PyObject* vector;
};

const Keys& keys() {
  static Keys k = [] {
    Keys out{};
    out.id = PyUnicode_InternFromString("id");
    out.metadata = PyUnicode_InternFromString("metadata");
    out.vector = PyUnicode_InternFromString("vector");
    return out;
  }();
  if (k.id == nullptr || k.metadata == nullptr || k.vector == nullptr) {
    // The call wrappers report this as MemoryError.
    throw std::bad_alloc();
  }
  return k;
}

PyRef new_str(const std::string& s) {
  return PyRef::check(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}

// The dict takes its own reference; the one passed in by value is dropped on return, whether or
// not the insertion succeeded.
void set_item(PyObject* dict, PyObject* key, PyRef value) {
  if (PyDict_SetItem(dict, key, value.get()) < 0) throw PyError{};
}

}  // namespace

// Builds a dict with "id", "vector" and "metadata", inserted in that order, which is also the
// order Python iterates them in. The vector is widened from 32 to 64 bits, so a stored 0.1 reads
// as 0.10000000149011612.
PyRef record_to_py(const std::string& id, const std::vector<float>& vector, const Json& metadata) {
  const Keys& k = keys();
  PyRef dict = PyRef::check(PyDict_New());
  set_item(dict.get(), k.id, new_str(id));
  PyRef list = PyRef::check(PyList_New(static_cast<Py_ssize_t>(vector.size())));
  for (std::size_t i = 0; i < vector.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                    PyRef::check(PyFloat_FromDouble(static_cast<double>(vector[i]))).release());
  }
  set_item(dict.get(), k.vector, std::move(list));
  // A record kept without metadata reads as the empty dict, as one written
  // without any does.
  set_item(dict.get(), k.metadata, metadata.is_null() ? PyRef::check(PyDict_New()) : json_to_pyobject(metadata));
  return dict;
}

// ---- NumPy arrays ------------------------------------------------------------

namespace {

// numpy.ndarray, imported on the first array test of the process.
PyObject* ndarray_type() {
  // Set only after a successful lookup, so a failed import is tried again at the next array test.
  static PyObject* type = nullptr;  // guarded by the interpreter lock; kept for the process
  if (type != nullptr) return type;
  PyRef numpy = PyRef::steal(PyImport_ImportModule("numpy"));
  PyRef nd = numpy ? PyRef::steal(PyObject_GetAttrString(numpy.get(), "ndarray")) : PyRef();
  if (!nd || !PyType_Check(nd.get())) {
    // The import's own error is replaced by the panic exception, which derives from BaseException
    // and so is not caught by `except Exception`.
    PyErr_Clear();
    set_panic("Failed to access NumPy array API capsule");
    throw PyError{};
  }
  type = nd.release();
  return type;
}

// Exports the buffer of `obj` into `view` when it is a NumPy array (or
// subclass) holding native float32 elements; true when it holds one.
bool view_native_f32(PyObject* obj, Py_buffer& view) {
  if (!PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(ndarray_type()))) return false;
  // Asks for strides and format but not for write access, so read-only arrays and slices with gaps
  // are accepted. A refused export means "not usable this way", not an error.
  if (PyObject_GetBuffer(obj, &view, PyBUF_RECORDS_RO) != 0) {
    PyErr_Clear();
    return false;
  }
  // In the buffer protocol a null format stands for unsigned bytes. The size test alone would also
  // let 4-byte integers through, so the format must match too; a big-endian ">f" does not and
  // takes the slower element route.
  const char* f = view.format == nullptr ? "B" : view.format;
  bool native_f32 = view.itemsize == 4 && (std::strcmp(f, "f") == 0 || std::strcmp(f, "<f") == 0 ||
                                           std::strcmp(f, "=f") == 0 || std::strcmp(f, "@f") == 0);
  if (!native_f32) PyBuffer_Release(&view);
  return native_f32;
}

}  // namespace

// The view holds a reference to the array, so its memory stays valid for the lifetime of this
// object. The copying methods return vectors that do not depend on it.
F32Array::F32Array(PyObject* obj) { held_ = view_native_f32(obj, view_); }

F32Array::~F32Array() {
  if (held_) PyBuffer_Release(&view_);
}

float F32Array::at(Py_ssize_t i, Py_ssize_t j) const {
  // Strides are in bytes and may be negative, as in a reversed slice. For a C-ordered 3 by 4
  // float32 array they are 16 and 4, so at(1, 2) reads at byte 24, the float with flat index 6.
  const char* p = static_cast<const char*>(view_.buf) + i * view_.strides[0];
  if (view_.ndim == 2) p += j * view_.strides[1];
  float v = 0.0F;
  // memcpy, because a strided view need not be aligned for float.
  std::memcpy(&v, p, sizeof(v));
  return v;
}

// Meant for a valid 1-D view; copy_f32_array_1d checks both before calling.
std::vector<float> F32Array::flat() const {
  const Py_ssize_t n = dim(0);
  if (c_contiguous()) return std::vector<float>(data(), data() + n);
  std::vector<float> out(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) out[static_cast<std::size_t>(i)] = at(i, 0);
  return out;
}

// Needs a valid 2-D view, since dim(1) is read without a check. Callers test valid() and ndim()
// first.
std::vector<std::vector<float>> F32Array::rows() const {
  Py_ssize_t r = dim(0);
  Py_ssize_t c = dim(1);
  std::vector<std::vector<float>> out(static_cast<std::size_t>(r));
  const bool contiguous = c_contiguous();
  for (Py_ssize_t i = 0; i < r; ++i) {
    std::vector<float>& row = out[static_cast<std::size_t>(i)];
    if (contiguous) {
      // With rows of 4 columns, row 1 is the floats from index 4 up to, but not including, 8.
      row.assign(data() + i * c, data() + (i + 1) * c);
      continue;
    }
    row.resize(static_cast<std::size_t>(c));
    for (Py_ssize_t j = 0; j < c; ++j) row[static_cast<std::size_t>(j)] = at(i, j);
  }
  return out;
}

// False means "take the general route" and leaves `out` untouched. Exact lists and tuples return
// before the array test, so plain Python input does not import NumPy here.
bool copy_f32_array_1d(PyObject* obj, std::vector<float>& out) {
  if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) return false;
  F32Array a(obj);
  if (!a.valid() || a.ndim() != 1) return false;
  out = a.flat();
  return true;
}

bool copy_f32_array_2d(PyObject* obj, std::vector<std::vector<float>>& out) {
  if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) return false;
  F32Array a(obj);
  if (!a.valid() || a.ndim() != 2) return false;
  out = a.rows();
  return true;
}

namespace {

// The number of dimensions of a NumPy array (or subclass) of any dtype;
// nothing for anything else.
std::optional<long> array_ndim(PyObject* obj) {
  if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) return std::nullopt;
  if (!PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(ndarray_type()))) return std::nullopt;
  // Read through the attribute and not through a buffer, because this must also work for dtypes
  // that view_native_f32 turns down.
  PyRef ndim = PyRef::check(PyObject_GetAttrString(obj, "ndim"));
  const long n = PyLong_AsLong(ndim.get());
  if (n == -1 && PyErr_Occurred() != nullptr) throw PyError{};
  return n;
}

// "(1, 4)": the array's shape as Python prints it.
std::string shape_of(PyObject* obj) {
  PyRef shape = PyRef::check(PyObject_GetAttrString(obj, "shape"));
  PyRef text = PyRef::check(PyObject_Str(shape.get()));
  return to_string(text.get());
}

}  // namespace

// The dimension check comes first so that an array of the wrong shape gets a message with its
// shape and not an error about one of its elements. Then comes the block copy for float32, and
// last the element route, which also serves 1-D arrays of other dtypes.
std::vector<float> extract_query_vector(PyObject* obj, const char* name) {
  if (std::optional<long> ndim = array_ndim(obj); ndim && *ndim != 1) {
    raise_invalid(std::string(name) + " is a " + std::to_string(*ndim) + "-D array of shape " + shape_of(obj) +
                  ", but one query is a 1-D array or a list of floats" +
                  (*ndim == 2 && std::string_view(name) == "query" ? "; use search_batch() for several queries" : ""));
  }
  std::vector<float> out;
  if (copy_f32_array_1d(obj, out)) return out;
  if (PyUnicode_Check(obj) || !PySequence_Check(obj)) {
    raise(PyExc_TypeError, std::string("argument '") + name + "': expected a vector (a list of floats or a 1-D "
                           "array) or a str, got '" + type_name(obj) + "'");
  }
  return convert_named(name, [&] { return to_f32_sequence(obj); });
}

namespace {

std::vector<std::vector<float>> token_rows(PyObject* obj) {
  {
    // The inner scope gives the buffer back before the slower routes below, which may run user
    // code.
    F32Array a(obj);
    if (a.valid() && a.ndim() == 2) return a.rows();
  }
  if (std::optional<long> ndim = array_ndim(obj)) {
    // A 2-D array of another dtype, through its rows.
    if (*ndim == 2) return to_f32_rows(obj);
    raise_invalid("a multi-vector query is a 2-D array (one row per token) or a list of vectors, got a " +
                  std::to_string(*ndim) + "-D array of shape " + shape_of(obj));
  }
  // Stricter than the single query: a tuple of vectors is refused here with TypeError.
  if (!PyList_Check(obj)) {
    raise(PyExc_TypeError, "a multi-vector query is a 2-D array or a list of vectors, not '" + type_name(obj) + "'");
  }
  std::vector<std::vector<float>> out;
  // A reference per element: converting one may run user code that
  // changes the list.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(obj); ++i) {
    PyRef item = PyRef::borrow(PyList_GET_ITEM(obj, i));
    out.push_back(to_f32_sequence(item.get()));
  }
  return out;
}

}  // namespace

std::vector<std::vector<float>> extract_multi_vector_query(PyObject* obj, const char* name) {
  try {
    return token_rows(obj);
  } catch (const PyError&) {
    // Adds the argument's name to a TypeError and leaves other errors as they are. With a null
    // name the error goes on unchanged.
    if (name != nullptr) rethrow_as_argument_error(name);
    throw;
  }
}

// Arrays that are not 2-D are refused by shape before any conversion; float32 rows are then
// block-copied, and other dtypes and lists go through to_f32_rows.
std::vector<std::vector<float>> extract_batch_queries(PyObject* obj) {
  if (std::optional<long> ndim = array_ndim(obj); ndim && *ndim != 2) {
    raise_invalid("queries is a " + std::to_string(*ndim) + "-D array of shape " + shape_of(obj) +
                  ", but a batch is a 2-D array (one row per query) or a list of vectors" +
                  (*ndim == 1 ? "; use search() for one query" : ""));
  }
  {
    F32Array a(obj);
    if (a.valid() && a.ndim() == 2) return a.rows();
  }
  return convert_named("queries", [&] { return to_f32_rows(obj); });
}

// Calls the function once with the whole list of documents and expects one vector per document. An
// exception raised by the function itself reaches the caller unchanged, while a result of the
// wrong form or count becomes InvalidArgumentError. The widths of the rows are not compared here.
std::vector<std::vector<float>> call_embedding_fn(PyObject* embedding_fn,
                                                  const std::vector<std::string>& documents) {
  std::size_t n = documents.size();
  PyRef list = PyRef::check(PyList_New(static_cast<Py_ssize_t>(n)));
  for (std::size_t i = 0; i < n; ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), new_str(documents[i]).release());
  }
  PyRef returned = PyRef::check(PyObject_CallOneArg(embedding_fn, list.get()));
  // raise_invalid throws, so the code after a call of this lambda runs only when the counts agree.
  auto count_error = [n](std::size_t m) {
    raise_invalid("embedding_fn returned " + std::to_string(m) + " vectors for " +
                                std::to_string(n) + " documents");
  };
  {
    F32Array a(returned.get());
    if (a.valid() && a.ndim() == 2) {
      // Compared before copying, so a mismatched array is not copied first.
      if (static_cast<std::size_t>(a.dim(0)) != n) count_error(static_cast<std::size_t>(a.dim(0)));
      return a.rows();
    }
  }
  std::vector<std::vector<float>> out;
  try {
    out = to_f32_rows(returned.get());
  } catch (const PyError&) {
    PyErr_Clear();
    raise_invalid("embedding_fn must return a 2D numpy array or list of lists of floats");
  }
  if (out.size() != n) count_error(out.size());
  return out;
}

// ---- Exception classes ---------------------------------------------------------

namespace {

// The module's exception classes, made once with the module and kept for
// the process (the interpreter lock guards them).
struct ExceptionClasses {
  PyObject* error = nullptr;
  PyObject* invalid_argument = nullptr;
  PyObject* query = nullptr;
  PyObject* not_found = nullptr;
  PyObject* closed = nullptr;
  PyObject* locked = nullptr;
  PyObject* corruption = nullptr;
  PyObject* storage = nullptr;
};
ExceptionClasses CLASSES;

PyObject* new_class(const char* name, const char* doc, PyObject* base, PyObject* builtin) {
  // With `builtin` given, the class has two bases, so existing handlers for ValueError or
  // RuntimeError catch it as well as handlers for kelvara.Error.
  PyRef bases = PyRef::check(builtin == nullptr ? PyTuple_Pack(1, base) : PyTuple_Pack(2, base, builtin));
  return PyRef::check(PyErr_NewExceptionWithDoc(name, doc, bases.get(), nullptr)).release();
}

}  // namespace

void make_exception_classes() {
  // A non-null `error` marks the whole set as made, so a second call keeps the same class objects
  // and `except` clauses that hold them go on matching.
  if (CLASSES.error != nullptr) return;
  // Filled locally and published in one assignment at the end: if a class fails to be made,
  // CLASSES stays empty and a later call starts again.
  ExceptionClasses c;
  c.error = new_class("kelvara.Error", "Base class of every error the database raises.", PyExc_Exception, nullptr);
  c.invalid_argument = new_class(
      "kelvara.InvalidArgumentError",
      "A bad argument or value: a dimension mismatch, NaN, an unknown key, an integer out of range, a bad filter.",
      c.error, PyExc_ValueError);
  c.query = new_class("kelvara.QueryError",
                      "A text query that cannot be parsed or is too long. `position` is the byte offset in the "
                      "query where parsing failed, or None when unknown.",
                      c.invalid_argument, nullptr);
  // A default on the class, so `position` can be read on any QueryError; convert_error sets it on
  // the instance when the offset is known.
  if (PyObject_SetAttrString(c.query, "position", Py_None) < 0) throw PyError{};
  c.not_found = new_class("kelvara.NotFoundError", "An id or collection that does not exist where one is required.",
                          c.error, PyExc_ValueError);
  c.closed = new_class("kelvara.ClosedError", "A call on a closed database.", c.error, PyExc_RuntimeError);
  c.locked = new_class("kelvara.LockedError",
                       "The database is open elsewhere: in another process, or already in this one.", c.error,
                       PyExc_RuntimeError);
  c.corruption = new_class("kelvara.CorruptionError", "Stored data failed a check.", c.error, PyExc_RuntimeError);
  c.storage = new_class("kelvara.StorageError", "A failed file operation; the message names the path.", c.error,
                        PyExc_RuntimeError);
  CLASSES = c;
}

// The pointers are borrowed from CLASSES and are null until make_exception_classes has succeeded.
std::vector<std::pair<const char*, PyObject*>> exception_classes() {
  return {{"Error", CLASSES.error},           {"InvalidArgumentError", CLASSES.invalid_argument},
          {"QueryError", CLASSES.query},      {"NotFoundError", CLASSES.not_found},
          {"ClosedError", CLASSES.closed},    {"LockedError", CLASSES.locked},
          {"CorruptionError", CLASSES.corruption}, {"StorageError", CLASSES.storage}};
}

// Returns a borrowed class. Kinds that map to the module's classes give null before those exist;
// Interrupted and Internal map to builtins and never do.
PyObject* exception_class(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::InvalidArgument:
    case ErrorKind::Dimension:
    case ErrorKind::InvalidValue: return CLASSES.invalid_argument;
    case ErrorKind::InvalidQuery: return CLASSES.query;
    case ErrorKind::NotFound: return CLASSES.not_found;
    case ErrorKind::Closed: return CLASSES.closed;
    case ErrorKind::Locked: return CLASSES.locked;
    case ErrorKind::Corruption: return CLASSES.corruption;
    case ErrorKind::Io: return CLASSES.storage;
    case ErrorKind::Interrupted: return PyExc_KeyboardInterrupt;
    case ErrorKind::Internal: break;
  }
  return PyExc_RuntimeError;
}

void convert_error(const Error& error) {
  if (error.kind() == ErrorKind::Interrupted) {
    // The signal's own exception (raised by its handler) when one is
    // pending, else a plain KeyboardInterrupt.
    if (PyErr_Occurred() != nullptr || PyErr_CheckSignals() != 0) throw PyError{};
    raise(PyExc_KeyboardInterrupt, error.message());
  }
  PyObject* type = exception_class(error.kind());
  if (type == nullptr) raise(PyExc_RuntimeError, error.message());  // before the module exists
  PyRef text = PyRef::check(
      PyUnicode_DecodeUTF8(error.message().data(), static_cast<Py_ssize_t>(error.message().size()), "replace"));
  // The instance is made explicitly, not left to the interpreter, because `position` has to be set
  // on it before it is raised.
  PyRef exception = PyRef::check(PyObject_CallOneArg(type, text.get()));
  if (error.kind() == ErrorKind::InvalidQuery && error.position().has_value()) {
    PyRef position = PyRef::check(PyLong_FromSize_t(*error.position()));
    if (PyObject_SetAttrString(exception.get(), "position", position.get()) < 0) throw PyError{};
  }
  PyErr_SetObject(type, exception.get());
  throw PyError{};
}

// Goes through convert_error so that errors raised by the binding and errors returned by the
// engine map to the same classes.
void raise_kind(ErrorKind kind, const std::string& message) { convert_error(Error(kind, message)); }

// Does nothing when no log was set aside. If the warning filters turn warnings into errors,
// PyErr_WarnEx fails and this throws, so the open that called it fails too; the other warn_about
// functions behave the same way.
void warn_about_set_aside_log(const VectorStore& store) {
  if (!store.set_aside_log().has_value()) return;
  const kelv::WalSetAside& s = *store.set_aside_log();
  const std::string text = "The write-ahead log was damaged at byte " + std::to_string(s.offset) + ": " +
                           std::to_string(s.entries) + (s.entries == 1 ? " entry" : " entries") + " (" +
                           std::to_string(s.bytes) + " bytes) from there on were not replayed and were moved to " +
                           s.path;
  if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) != 0) throw_current();
}

void warn_about_rebuilt_text_index(const VectorStore& store) {
  if (!store.rebuilt_text_index().has_value()) return;
  if (PyErr_WarnEx(PyExc_RuntimeWarning, store.rebuilt_text_index()->c_str(), 1) != 0) throw_current();
}

void warn_about_rebuilt_graph(const VectorStore& store) {
  if (!store.rebuilt_graph().has_value()) return;
  if (PyErr_WarnEx(PyExc_RuntimeWarning, store.rebuilt_graph()->c_str(), 1) != 0) throw_current();
}

void warn_about_replayed_log(const VectorStore& store) {
  if (!store.replayed_log().has_value()) return;
  if (PyErr_WarnEx(PyExc_RuntimeWarning, store.replayed_log()->c_str(), 1) != 0) throw_current();
}

}  // namespace kelvara::python
