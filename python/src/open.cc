/*
 * Turns the arguments of a Python open() call into store options, opens the store with them and
 * wraps it in a new database object. The call's values land in a slot array, become typed fields
 * of one struct, and then pass through the quantization, multi-vector and config converters into
 * the options. Conversion finishes before the store is opened, so a refused argument touches no
 * database. Errors leave as C++ exceptions, and the open store is handed on by move once its
 * properties have been read.
 */
#include "open.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <string_view>

#include "args.h"
#include "conversions.h"
#include "database.h"
#include "multi_vector.h"

namespace kelvara::python {

namespace {

std::string lower(std::string s) {
  // Full Unicode lower-casing through the interpreter.
  PyRef text = PyRef::check(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict"));
  // The null format string makes this a call without arguments.
  PyRef low = PyRef::check(PyObject_CallMethod(text.get(), "lower", nullptr));
  return to_string(low.get());
}

// Value under `key` of a dict as a new reference, or empty when absent.
PyRef dict_get(PyObject* dict, const char* key) {
  PyRef k = PyRef::check(PyUnicode_FromString(key));
  PyObject* v = PyDict_GetItemWithError(dict, k.get());  // borrowed
  // A null result means either an absent key or a failed lookup; only the second has a Python
  // error set, and it is rethrown here so that it does not pass for "absent".
  if (v == nullptr) throw_if_error();
  return PyRef::borrow(v);
}

// Refuses a key of `dict` outside `allowed` (a key that is no str too),
// naming it and `where` it was found.
void refuse_unknown_keys(PyObject* dict, std::initializer_list<std::string_view> allowed, const std::string& where) {
  PyObject* key = nullptr;  // borrowed
  PyObject* value = nullptr;  // borrowed
  Py_ssize_t pos = 0;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    PyRef shown = PyRef::check(PyObject_Repr(key));
    // A key that is no str skips the comparison and falls through to the refusal, which shows its
    // repr: a key 3 reads as 3, a key "reps" as 'reps'.
    if (PyUnicode_Check(key)) {
      const std::string name = to_string(key);
      if (std::find(allowed.begin(), allowed.end(), name) != allowed.end()) continue;
    }
    std::string names;
    for (std::string_view a : allowed) names += (names.empty() ? "" : ", ") + std::string(a);
    raise_invalid("Unknown key " + to_string(shown.get()) + " in " + where + " (allowed: " + names + ")");
  }
}

}  // namespace

bool parse_quantization(PyObject* value) {
  if (absent(value)) return false;
  // Booleans are settled before the str test, so False switches quantization off here and never
  // reaches the messages below.
  if (std::optional<bool> b = as_bool_like(value)) return *b;
  if (PyUnicode_Check(value)) {
    std::string text = to_string(value);
    // Only the lowered copy is compared; `text` keeps the caller's spelling for the error message.
    // "SQ8" becomes "sq8" and switches quantization on.
    std::string mode = lower(text);
    if (mode == "sq8" || mode == "scalar") return true;
    raise_invalid("Unknown quantization mode: '" + text + "'. Valid: True, 'sq8'");
  }
  raise_invalid("quantization must be True, False, or 'sq8'");
}

std::optional<MultiVectorSettings> parse_multi_vector(PyObject* value) {
  if (absent(value)) return std::nullopt;
  if (std::optional<bool> b = as_bool_like(value)) {
    if (!*b) return std::nullopt;
    // True takes the defaults of the struct as they stand: 8 repetitions, 4 partition bits, a
    // projection of 16, seed 42 and no pooling.
    return MultiVectorSettings{};
  }
  if (PyDict_Check(value)) {
    // A misspelt key would otherwise leave its setting at the default.
    refuse_unknown_keys(value, {"repetitions", "partition_bits", "d_proj", "seed", "pool_factor"}, "multi_vector");
    // Starts from the defaults, and each key present replaces its own field. {"seed": 7} therefore
    // changes the seed alone, and an empty dict means the same as True.
    MultiVectorSettings s;
    auto u8 = [](PyObject* v, const char* key) { return static_cast<std::uint8_t>(to_unsigned(v, key)); };
    if (PyRef v = dict_get(value, "repetitions")) s.repetitions = u8(v.get(), "repetitions");
    if (PyRef v = dict_get(value, "partition_bits")) s.partition_bits = u8(v.get(), "partition_bits");
    if (PyRef v = dict_get(value, "seed")) s.seed = to_unsigned(v.get(), "seed");
    // Three cases: an absent key keeps the default 16, None clears the field for no projection,
    // and a number replaces it. The explicit reset is needed because the default is not empty.
    if (PyRef v = dict_get(value, "d_proj")) {
      if (v.get() == Py_None) {
        s.d_proj.reset();
      } else {
        s.d_proj = u8(v.get(), "d_proj");
      }
    }
    if (PyRef v = dict_get(value, "pool_factor")) {
      // None needs no reset here, unlike d_proj, because the field starts out empty.
      if (v.get() != Py_None) s.pool_factor = u8(v.get(), "pool_factor");
    }
    return s;
  }
  raise_invalid(
        "multi_vector must be True, False, or dict with {repetitions, partition_bits, d_proj, seed, "
        "pool_factor}");
}

namespace {

// The order is that of the slots open_body reads by number: a[0] is the path and a[9] the
// embedding function. A name added or moved here must be matched there, in the array size and in
// the signature text of the docstring.
constexpr const char* OPEN_NAMES[] = {"path", "dimensions", "m", "ef_construction", "ef_search",
                                      "quantization", "metric", "multi_vector", "config",
                                      "embedding_fn"};
constexpr Signature OPEN_SIG{"open", OPEN_NAMES, 10, 10, 1};

struct OpenArgs {
  std::string path;
  std::uint64_t dimensions = 0;
  std::optional<std::uint64_t> m, ef_construction, ef_search;
  PyObject* quantization = nullptr;  // borrowed from the call
  std::optional<std::string> metric;
  PyObject* multi_vector = nullptr;  // borrowed from the call
  PyObject* config = nullptr;        // borrowed from the call; a dict or null
  PyObject* embedding_fn = nullptr;  // borrowed from the call
};

// The graph settings of the deprecated config dict ({"hnsw": {...}}).
void read_config(PyObject* config, store::DatabaseOptions& options) {
  // A nonzero return means that the warnings filter turned the warning into an exception. It is
  // already set in the interpreter, so PyError only carries it out.
  if (PyErr_WarnEx(PyExc_DeprecationWarning,
                   "config= is deprecated: pass m, ef_construction and ef_search to open() directly", 1) != 0) {
    throw PyError{};
  }
  refuse_unknown_keys(config, {"hnsw"}, "config");
  PyRef hnsw = dict_get(config, "hnsw");
  // A config without "hnsw", the empty dict included, costs the warning and changes no option.
  if (!hnsw) return;
  if (!PyDict_Check(hnsw.get())) {
    // Recorded in the options instead of raised, so the message travels to open_database with the
    // other settings. None as the entry ends up here too, since it is no dict.
    options.config_error = "'hnsw' must be a dict";
    return;
  }
  refuse_unknown_keys(hnsw.get(), {"m", "ef_construction", "ef_search"}, "config['hnsw']");
  // These values go to the config_ options and not to the store options filled from the direct
  // arguments, so neither source overwrites the other here.
  auto read = [&](const char* key, std::optional<std::size_t>& option) {
    if (PyRef v = dict_get(hnsw.get(), key)) option = static_cast<std::size_t>(to_unsigned(v.get(), key));
  };
  read("m", options.config_m);
  read("ef_construction", options.config_ef_construction);
  read("ef_search", options.config_ef_search);
}

// Every setting is copied, so the defaults declared in MultiVectorSettings are the ones that reach
// the store.
vector::muvera::MultiVectorConfig to_config(const MultiVectorSettings& s) {
  vector::muvera::MultiVectorConfig config;
  config.repetitions = s.repetitions;
  config.partition_bits = s.partition_bits;
  config.d_proj = s.d_proj;
  config.seed = s.seed;
  config.pool_factor = s.pool_factor;
  return config;
}

// Clamps instead of wrapping where size_t is narrower than 64 bits: with 32 bits, 4294967296
// becomes 4294967295 and not 0. An empty value stays empty, which keeps "not given" apart from any
// number.
std::optional<std::size_t> to_size(std::optional<std::uint64_t> v) {
  if (!v) return std::nullopt;
  return static_cast<std::size_t>(std::min<std::uint64_t>(*v, std::numeric_limits<std::size_t>::max()));
}

PyObject* open_body(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) {
  PyObject* a[10];
  parse_args(OPEN_SIG, args, nargs, kwnames, a);
  OpenArgs in;
  in.path = arg_path(a[0], "path");
  if (in.path.empty()) raise_invalid("path must not be empty");
  // An omitted argument leaves a null slot, and dimensions then stays 0, the same as passing 0.
  if (a[1] != nullptr) in.dimensions = arg_u64(a[1], "dimensions");
  in.m = arg_opt_u64(a[2], "m");
  in.ef_construction = arg_opt_u64(a[3], "ef_construction");
  in.ef_search = arg_opt_u64(a[4], "ef_search");
  in.quantization = a[5];
  in.metric = arg_opt_string(a[6], "metric");
  in.multi_vector = a[7];
  in.config = arg_opt_dict(a[8], "config");
  in.embedding_fn = arg_opt_callable(a[9], "embedding_fn");

  store::DatabaseOptions options;
  options.store.dimensions = in.dimensions;
  options.store.m = to_size(in.m);
  options.store.ef_construction = to_size(in.ef_construction);
  options.store.ef_search = to_size(in.ef_search);
  options.store.quantization = parse_quantization(in.quantization);
  options.metric_name = in.metric;
  if (std::optional<MultiVectorSettings> multi = parse_multi_vector(in.multi_vector)) {
    options.multi_vector = to_config(*multi);
  }
  // Read after the other arguments have been converted, so a bad one among them raises before the
  // deprecation warning is issued.
  if (in.config != nullptr) read_config(in.config, options);

  VectorStore store = take(VectorStore::open_database(in.path, options));
  // The four warnings read the open store, so they must come before it is moved from below.
  warn_about_set_aside_log(store);
  warn_about_replayed_log(store);
  warn_about_rebuilt_graph(store);
  warn_about_rebuilt_text_index(store);
  VectorDatabase db;
  db.path = in.path;
  db.is_persistent = store.is_persistent();
  db.is_multi_vector = store.is_multi_vector();
  if (db.is_multi_vector) {
    // A multi-vector database reports the length of one token vector, the length its callers pass
    // in.
    db.dimensions = store.token_dimension();
  } else {
    // A store that reports 0 has no dimension of its own to show, so the requested or default one
    // is used.
    db.dimensions = store.dimensions() != 0 ? store.dimensions() : options.dimensions_or_default();
  }
  // Takes a reference of its own: the argument is only borrowed for this call, while later
  // searches call the function through the database.
  db.embedding_fn = PyRef::borrow(in.embedding_fn);
  // Last use of `store`, which is empty of its contents afterwards. Shared ownership lets a
  // running search hold its own pointer to the inner database.
  db.inner = std::make_shared<VectorDatabaseInner>(std::move(store));
  return make_database_object(std::move(db)).release();
}

}  // namespace

// The function takes the four fastcall parameters, not the two of PyCFunction, so the flags must
// stay as they are for the interpreter to call it correctly. The docstring's first line up to the
// "--" marker is what Python exposes as the text signature.
PyMethodDef OPEN_METHOD_DEF = {
    "open", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fastcall_entry<open_body>)),
    METH_FASTCALL | METH_KEYWORDS,
    "open(path, dimensions=0, m=None, ef_construction=None, ef_search=None, quantization=None, "
    "metric=None, multi_vector=None, config=None, embedding_fn=None)\n--\n\n"
    "Open or create a vector database.\n\n"
    "Args:\n"
    "    path: Path of the database (a str, bytes or os.PathLike): \"fruit\" or \"fruit.kelv\" "
    "keep fruit.kelv, fruit.wal, fruit.segments/ and fruit/; \":memory:\" gives a database "
    "that is never written to disk.\n"
    "    dimensions: Number of dimensions of the vectors, 0 to 4294967295 (0 means 128); an "
    "existing database keeps its own.\n"
    "    m: HNSW neighbours per node, 4 to 64 (default 16).\n"
    "    ef_construction: HNSW build width, 1 to 65535 (default 100); at least m.\n"
    "    ef_search: HNSW search width, 1 to 65535 (default 100).\n"
    "    quantization: True, \"sq8\" or \"scalar\" to keep SQ8 codes of the vectors in the "
    "graph (L2 only); False or None for none.\n"
    "    metric: Distance metric: \"l2\" or \"euclidean\" (default), \"cosine\", \"dot\" or "
    "\"ip\" (inner product), in any case.\n"
    "    multi_vector: True, or a dict of settings, for multi-vector (late-interaction) "
    "documents; dimensions is then the length of a token vector. The dict's keys, all "
    "optional: \"repetitions\" (1 to 255, default 8), \"partition_bits\" (default 4), "
    "\"d_proj\" (1 to 255 or None for no projection, default 16), \"seed\" (default 42) and "
    "\"pool_factor\" (None, the default, keeps every token; n pools about n tokens into "
    "one); any other key is refused.\n"
    "    config: Deprecated. A dict whose \"hnsw\" entry may hold \"m\", \"ef_construction\" "
    "and \"ef_search\".\n"
    "    embedding_fn: A callable turning a list of str into one vector each (a list of lists "
    "or a 2-D array), used for documents and str queries.\n\n"
    "Raises:\n"
    "    TypeError: An argument of the wrong Python type (embedding_fn not callable).\n"
    "    InvalidArgumentError: A bad value: an integer out of its range, an unknown metric or "
    "key, settings an existing database cannot take.\n"
    "    LockedError: The database is open in another process, or already in this one.\n"
    "    StorageError: A failed file operation (a missing parent directory included).\n\n"
    "Returns:\n"
    "    A VectorDatabase."};

}  // namespace kelvara::python
