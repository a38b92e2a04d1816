// Conversions between Python values and the store's values: metadata to and
// from JSON, search results to dicts, query arguments to vectors, the call of
// the user's embedding function, and the one mapping of store errors to
// Python exceptions.
//
// Thread safety: every function here runs with the interpreter lock held and
// keeps no reference to its arguments.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "binding.h"
#include "types/error.h"
#include "types/metric.h"
#include "store_api.h"
#include "store/filter.h"

namespace kelvara::python {

using Json = store::Json;

// The reason given for a NaN or an infinity in a JSON value.
inline constexpr std::string_view NON_FINITE_NUMBER =
    "is not a finite number (NaN and infinity have no JSON form)";

// Deepest nesting of dicts and lists in metadata and in filters.
inline constexpr std::size_t MAX_NESTING = 100;

// Python object to JSON: None, bool (before int, so True stays a boolean),
// str, int within signed 64 bits, finite float, dict with str keys (kept
// sorted), list. Refusals name where they sit ("{what} field 'a.b[2]'"),
// `what` naming the value: "metadata", "metadatas[2]", "Item 'a':
// metadata", "Filter value for 'age'":
//  - TypeError: a value of another type ("... has unsupported type
//    'tuple' (supported: ...)"), a key that is not a str;
//  - InvalidArgumentError: an int outside signed 64 bits (but within the
//    range of a double), a NaN or infinity, a str with a lone surrogate,
//    dicts and lists nested deeper than MAX_NESTING (a container holding
//    itself included).
Json pyobject_to_json(PyObject* obj, std::string_view what);
// pyobject_to_json of the argument `name`, its TypeError as
// "argument '{name}': ...".
Json metadata_arg(PyObject* obj, const char* name);

// The Python strings of metadata keys, made once and handed out again for
// every value that has the key: a database's results mostly share a few
// keys, so their strings are neither decoded nor hashed per result. Keys are
// interned. At most MAX_KEYS keys of at most MAX_KEY_BYTES bytes are kept;
// others are made per use.
//
// Thread safety: used with the interpreter lock held only.
class KeyCache {
 public:
  static constexpr std::size_t MAX_KEYS = 4096;
  static constexpr std::size_t MAX_KEY_BYTES = 64;
  // A new reference to the key's string.
  PyRef get(const std::string& key);

 private:
  std::unordered_map<std::string, PyRef> keys_;
};

// JSON to a new Python object; object keys come out in sorted order, taken
// from `keys` when given.
PyRef json_to_pyobject(const Json& value, KeyCache* keys = nullptr);

// The "score" of a result: 1/(1+d) for L2, 1-d for Cosine, -d for
// InnerProduct.
double distance_to_score(double distance, Metric metric);

// A record dict {"id", "vector", "metadata"}; metadata that is JSON null (a
// record kept without any) reads as the empty dict.
PyRef record_to_py(const std::string& id, const std::vector<float>& vector, const Json& metadata);

// The query argument `name`: a one-dimensional NumPy array (a native
// float32 one copied in one block, strided or not) or any float sequence.
// An array of another dimension count raises InvalidArgumentError saying
// so (a 2-D `query`: use search_batch()); anything else TypeError "argument
// '{name}': ...".
std::vector<float> extract_query_vector(PyObject* obj, const char* name = "query");

// A two-dimensional NumPy array (a native float32 one of any layout copied
// by rows) or a list of float sequences; an array of another dimension
// count raises InvalidArgumentError saying so, anything else TypeError
// "argument '{name}': ..." (without the prefix when `name` is null).
std::vector<std::vector<float>> extract_multi_vector_query(PyObject* obj, const char* name = "query");

// Copies of native float32 NumPy arrays of one and two dimensions (a block
// per array or row when C-contiguous, element by element through their
// strides otherwise), the fast path of the float-sequence conversions:
// false (nothing copied) for anything else.
bool copy_f32_array_1d(PyObject* obj, std::vector<float>& out);
bool copy_f32_array_2d(PyObject* obj, std::vector<std::vector<float>>& out);

// A read-only view of a NumPy array (or subclass) of native float32,
// released on scope exit; empty for anything else. The exported buffer keeps
// the array from being resized meanwhile.
class F32Array {
 public:
  explicit F32Array(PyObject* obj);
  ~F32Array();
  F32Array(const F32Array&) = delete;
  F32Array& operator=(const F32Array&) = delete;

  bool valid() const { return held_; }
  int ndim() const { return view_.ndim; }
  Py_ssize_t dim(int i) const { return view_.shape[i]; }
  bool c_contiguous() const { return PyBuffer_IsContiguous(&view_, 'C') != 0; }
  // The elements in place; only when c_contiguous().
  const float* data() const { return static_cast<const float*>(view_.buf); }
  // A one-dimensional array's elements, copied.
  std::vector<float> flat() const;
  // A two-dimensional array's rows, copied.
  std::vector<std::vector<float>> rows() const;

 private:
  // Element (i, j) (j ignored in one dimension), through the strides.
  float at(Py_ssize_t i, Py_ssize_t j) const;

  Py_buffer view_{};
  bool held_ = false;
};

// The rows of a C-contiguous two-dimensional native float32 NumPy array,
// read in place: the view holds the array's buffer until it is destroyed.
// Invalid for anything else.
class F32Rows {
 public:
  explicit F32Rows(PyObject* obj) : array_(obj) {}

  bool valid() const { return array_.valid() && array_.ndim() == 2 && array_.c_contiguous(); }
  std::size_t count() const { return static_cast<std::size_t>(array_.dim(0)); }
  std::size_t dims() const { return static_cast<std::size_t>(array_.dim(1)); }
  // count() * dims() floats, row-major.
  std::span<const float> values() const { return {array_.data(), count() * dims()}; }

 private:
  F32Array array_;
};

// A two-dimensional native float32 NumPy array (any layout) or a sequence
// of float sequences. An array of another dimension count raises
// InvalidArgumentError saying so (a 1-D one: use search()); anything else
// TypeError "argument 'queries': ...".
std::vector<std::vector<float>> extract_batch_queries(PyObject* obj);

// Calls `embedding_fn` once with the list of documents and checks what it
// returns: one vector per document. Its own exceptions pass through.
std::vector<std::vector<float>> call_embedding_fn(PyObject* embedding_fn,
                                                  const std::vector<std::string>& documents);


// The module's exception classes: kelvara.Error and its subclasses, each
// also a subclass of the built-in class raised before they existed
// (ValueError or RuntimeError). Made once per process, with the module.
void make_exception_classes();
// Their names and (borrowed) class objects, in the order the module lists
// them.
std::vector<std::pair<const char*, PyObject*>> exception_classes();

// The one mapping of store errors to Python exceptions, by the error's kind
// alone (never its text):
//   InvalidArgument, Dimension, InvalidValue -> InvalidArgumentError
//   InvalidQuery -> QueryError (its `position` set from the error's)
//   NotFound -> NotFoundError        Closed -> ClosedError
//   Locked -> LockedError            Corruption -> CorruptionError
//   Io -> StorageError               Interrupted -> KeyboardInterrupt
//   Internal -> RuntimeError
PyObject* exception_class(ErrorKind kind);
// Raises the store error as exception_class(kind) with its top-level
// message. An Interrupted error leaves a pending exception of the signal's
// handler as it is.
[[noreturn]] void convert_error(const Error& error);

// After an open: a RuntimeWarning naming the file to which the damaged end
// of the write-ahead log was moved and how many entries it held.
void warn_about_set_aside_log(const VectorStore& store);
// RuntimeWarning naming the segment directory when the open set it aside
// (another history) and rebuilt the graph, and one naming the text index
// directory when the open rebuilt the index from the records.
void warn_about_rebuilt_text_index(const VectorStore& store);
// RuntimeWarning naming the segment directory when the open found it
// damaged and rebuilt the graph from the records.
void warn_about_rebuilt_graph(const VectorStore& store);
// Warns (RuntimeWarning) that the open replayed a long log, if it did.
void warn_about_replayed_log(const VectorStore& store);

// Unwraps a store result or raises it through convert_error.
template <typename T>
T take(StoreResult<T>&& r) {
  if (!r.ok()) convert_error(r.error());
  return std::move(r).value();
}
inline void take(StoreResult<void>&& r) {
  if (!r.ok()) convert_error(r.error());
}

}  // namespace kelvara::python
