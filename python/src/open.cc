#include "open.h"

#include "storage/database_paths.h"

#include <algorithm>
#include <cstring>

#include "args.h"
#include "conversions.h"
#include "database.h"
#include "multi_vector.h"

namespace kelvara::python {

namespace {

// The data file keeps m, ef_construction and ef_search in 16 bits.
constexpr std::uint64_t MAX_GRAPH_SETTING = 65535;
constexpr std::uint64_t MAX_DIMENSIONS = 4294967295ULL;

std::string lower(std::string s) {
  // Full Unicode lower-casing through the interpreter.
  PyRef text = PyRef::check(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict"));
  PyRef low = PyRef::check(PyObject_CallMethod(text.get(), "lower", nullptr));
  return to_string(low.get());
}

void check_graph_setting(const char* name, std::optional<std::uint64_t> v) {
  if (v && *v > MAX_GRAPH_SETTING) {
    raise(PyExc_ValueError, std::string(name) + " must be at most 65535, got " + std::to_string(*v));
  }
}

// Value under `key` of a dict as a new reference, or empty when absent.
PyRef dict_get(PyObject* dict, const char* key) {
  PyRef k = PyRef::check(PyUnicode_FromString(key));
  PyObject* v = PyDict_GetItemWithError(dict, k.get());  // borrowed
  if (v == nullptr) throw_if_error();
  return PyRef::borrow(v);
}

VectorStoreOptions build_store_options(std::size_t dimensions, std::optional<std::uint64_t> m,
                                      std::optional<std::uint64_t> ef_construction,
                                      std::optional<std::uint64_t> ef_search, bool quantization,
                                      const std::optional<std::string>& metric) {
  VectorStoreOptions options;
  options.dimensions = dimensions;
  if (m) options.m = static_cast<std::size_t>(*m);
  if (ef_construction) options.ef_construction = static_cast<std::size_t>(*ef_construction);
  if (ef_search) options.ef_search = static_cast<std::size_t>(*ef_search);
  options.quantization = quantization;
  if (metric) {
    StoreResult<VectorStoreOptions> named = std::move(options).with_metric(*metric);
    if (!named.ok()) raise(PyExc_ValueError, named.error().message());
    return std::move(named).value();
  }
  return options;
}

}  // namespace

bool parse_quantization(PyObject* value) {
  if (absent(value)) return false;
  if (std::optional<bool> b = as_bool_like(value)) return *b;
  if (PyUnicode_Check(value)) {
    std::string text = to_string(value);
    std::string mode = lower(text);
    if (mode == "sq8" || mode == "scalar") return true;
    raise(PyExc_ValueError, "Unknown quantization mode: '" + text + "'. Valid: True, 'sq8'");
  }
  raise(PyExc_ValueError, "quantization must be True, False, or 'sq8'");
}

std::optional<MultiVectorSettings> parse_multi_vector(PyObject* value) {
  if (absent(value)) return std::nullopt;
  if (std::optional<bool> b = as_bool_like(value)) {
    if (!*b) return std::nullopt;
    return MultiVectorSettings{};
  }
  if (PyDict_Check(value)) {
    MultiVectorSettings s;
    if (PyRef v = dict_get(value, "repetitions")) s.repetitions = static_cast<std::uint8_t>(to_unsigned(v.get(), 255));
    if (PyRef v = dict_get(value, "partition_bits")) {
      s.partition_bits = static_cast<std::uint8_t>(to_unsigned(v.get(), 255));
    }
    if (PyRef v = dict_get(value, "seed")) s.seed = to_u64(v.get());
    if (PyRef v = dict_get(value, "d_proj")) {
      if (v.get() == Py_None) {
        s.d_proj.reset();
      } else {
        s.d_proj = static_cast<std::uint8_t>(to_unsigned(v.get(), 255));
      }
    }
    if (PyRef v = dict_get(value, "pool_factor")) {
      if (v.get() != Py_None) s.pool_factor = static_cast<std::uint8_t>(to_unsigned(v.get(), 255));
    }
    return s;
  }
  raise(PyExc_ValueError,
        "multi_vector must be True, False, or dict with {repetitions, partition_bits, d_proj, "
        "pool_factor}");
}

namespace {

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

// An existing database keeps its dimension and metric: asking for other
// ones is refused rather than silently ignored. Multi-vector databases
// compare their token dimension; their metric is their own.
void check_matches_stored(const OpenArgs& in, const VectorStore& store) {
  const std::size_t stored_dims = store.is_multi_vector() ? store.token_dimension() : store.dimensions();
  if (in.dimensions != 0 && stored_dims != 0 && in.dimensions != stored_dims) {
    raise(PyExc_ValueError, "dimensions=" + std::to_string(in.dimensions) +
                                " conflicts with the existing database's dimensions=" + std::to_string(stored_dims));
  }
  if (in.metric && !store.is_multi_vector()) {
    auto asked = Metric::parse(*in.metric);
    if (asked && *asked != store.metric()) {
      raise(PyExc_ValueError, "metric='" + *in.metric + "' conflicts with the existing database's metric='" +
                                  metric_option(store.metric()) + "'");
    }
  }
}

// The store of a database path: an existing data file, or a new one.
// Fills the persistence fields of `db`.
VectorStore open_persistent(const OpenArgs& in, std::size_t dimensions, bool quantization,
                            const std::optional<MultiVectorSettings>& multi, bool data_file_exists,
                            bool path_exists, VectorDatabase& db) {
  db.is_persistent = true;
  if (data_file_exists) {
    // An existing data file keeps everything it stores; the options were
    // only checked.
    VectorStore store = take(VectorStore::open(in.path));
    if (multi && !store.is_multi_vector()) {
      raise(PyExc_ValueError, "Cannot open existing single-vector database with multi_vector=True");
    }
    check_matches_stored(in, store);
    db.is_multi_vector = store.is_multi_vector();
    if (db.is_multi_vector) {
      db.dimensions = store.token_dimension();
    } else if (store.dimensions() != 0) {
      db.dimensions = store.dimensions();
    }
    return store;
  }
  if (multi) {
    // The encoder's settings are checked before the data file exists.
    VectorStore store = build_multi_vector_store(dimensions, *multi);
    take(store.persist(in.path));
    db.is_multi_vector = true;
    return store;
  }

  VectorStoreOptions options = build_store_options(dimensions, in.m, in.ef_construction,
                                                   in.ef_search, quantization, in.metric);
  if (in.config != nullptr) {
    if (PyRef hnsw = dict_get(in.config, "hnsw")) {
      if (!PyDict_Check(hnsw.get())) raise(PyExc_ValueError, "'hnsw' must be a dict");
      auto from_config = [&](const char* key, std::optional<std::size_t>& option, bool given) {
        if (given) return;
        if (PyRef v = dict_get(hnsw.get(), key)) {
          std::uint64_t n = to_u64(v.get());
          check_graph_setting(key, n);
          option = static_cast<std::size_t>(n);
        }
      };
      from_config("m", options.m, in.m.has_value());
      from_config("ef_construction", options.ef_construction, in.ef_construction.has_value());
      from_config("ef_search", options.ef_search, in.ef_search.has_value());
    }
  }
  if (path_exists && quantization) {
    VectorStore existing = take(VectorStore::open(in.path));
    warn_about_set_aside_log(existing);
    warn_about_rebuilt_text_index(existing);
    if (existing.len() > 0) {
      raise(PyExc_ValueError,
            "Cannot enable quantization on existing database. Create a new database with quantization.");
    }
  }
  if (path_exists) {
    // A directory without a data file: the new data file gets every
    // option, as at a path that does not exist yet.
    StoreResult<VectorStore> built = options.build();
    if (!built.ok()) raise(PyExc_ValueError, "Failed to create store: " + built.error().message());
    VectorStore store = std::move(built).value();
    take(store.persist(in.path));
    return store;
  }
  return take(VectorStore::open_with_options(in.path, options));
}

PyObject* open_body(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) {
  PyObject* a[10];
  parse_args(OPEN_SIG, args, nargs, kwnames, a);
  OpenArgs in;
  in.path = arg_string(a[0], "path");
  if (in.path.empty()) raise(PyExc_ValueError, "path must not be empty");
  if (in.path.find('\0') != std::string::npos) {
    raise(PyExc_ValueError, "path must not contain a NUL character");
  }
  if (a[1] != nullptr) in.dimensions = arg_u64(a[1], "dimensions");
  in.m = arg_opt_u64(a[2], "m");
  in.ef_construction = arg_opt_u64(a[3], "ef_construction");
  in.ef_search = arg_opt_u64(a[4], "ef_search");
  in.quantization = a[5];
  in.metric = arg_opt_string(a[6], "metric");
  in.multi_vector = a[7];
  in.config = arg_opt_dict(a[8], "config");
  in.embedding_fn = absent(a[9]) ? nullptr : a[9];

  // Checks, in order; nothing on disk is touched before they pass.
  if (in.m && (*in.m < 4 || *in.m > 64)) {
    raise(PyExc_ValueError, "m must be between 4 and 64, got " + std::to_string(*in.m));
  }
  bool quantization = parse_quantization(in.quantization);
  if (in.ef_construction && in.m && *in.ef_construction < *in.m) {
    raise(PyExc_ValueError, "ef_construction (" + std::to_string(*in.ef_construction) +
                                ") must be >= m (" + std::to_string(*in.m) + ")");
  }
  check_graph_setting("ef_construction", in.ef_construction);
  check_graph_setting("ef_search", in.ef_search);
  std::string metric_name = "l2";
  if (in.metric) {
    metric_name = lower(*in.metric);
    static constexpr const char* VALID[] = {"l2", "ip", "dot", "cosine", "euclidean"};
    if (std::none_of(std::begin(VALID), std::end(VALID),
                     [&](const char* v) { return metric_name == v; })) {
      raise(PyExc_ValueError,
            "Unknown metric: '" + *in.metric + "'. Valid: l2, euclidean, cosine, dot, ip");
    }
  }
  if (in.dimensions > MAX_DIMENSIONS) {
    raise(PyExc_ValueError, "dimensions must be at most 4294967295, got " + std::to_string(in.dimensions));
  }
  std::size_t dimensions = in.dimensions == 0 ? 128 : static_cast<std::size_t>(in.dimensions);
  std::optional<MultiVectorSettings> multi = parse_multi_vector(in.multi_vector);
  if (multi && quantization) {
    raise(PyExc_ValueError, "Multi-vector stores don't support quantization yet");
  }
  if (quantization && metric_name != "l2" && metric_name != "euclidean") {
    raise(PyExc_ValueError, "Quantization only supports L2 distance, got metric='" +
                                (in.metric ? *in.metric : std::string("l2")) + "'");
  }

  VectorDatabase db;
  db.path = in.path;
  db.dimensions = dimensions;
  db.embedding_fn = PyRef::borrow(in.embedding_fn);

  bool in_memory = in.path == ":memory:";
  if (!in_memory) {
    const storage::PathState at_path = storage::inspect(storage::DatabasePaths::of(in.path));
    if (at_path == storage::PathState::NotADatabase) {
      // Opening it in memory would silently lose everything written.
      raise(PyExc_ValueError, "Cannot open '" + in.path +
                                  "': it exists and is neither a directory nor a kelvara data file");
    }
    VectorStore store = open_persistent(in, dimensions, quantization, multi, at_path == storage::PathState::Database,
                                        at_path == storage::PathState::Directory, db);
    warn_about_set_aside_log(store);
    warn_about_rebuilt_text_index(store);
    db.inner = std::make_shared<VectorDatabaseInner>(std::move(store));
    return make_database_object(std::move(db)).release();
  }

  if (multi) {
    db.inner = std::make_shared<VectorDatabaseInner>(build_multi_vector_store(dimensions, *multi));
    db.is_multi_vector = true;
    return make_database_object(std::move(db)).release();
  }
  VectorStoreOptions options = build_store_options(dimensions, in.m, in.ef_construction,
                                                   in.ef_search, quantization, in.metric);
  StoreResult<VectorStore> built = options.build();
  if (!built.ok()) raise(PyExc_ValueError, "Failed to create store: " + built.error().message());
  db.inner = std::make_shared<VectorDatabaseInner>(std::move(built).value());
  db.is_multi_vector = false;
  return make_database_object(std::move(db)).release();
}

}  // namespace

PyMethodDef OPEN_METHOD_DEF = {
    "open", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fastcall_entry<open_body>)),
    METH_FASTCALL | METH_KEYWORDS,
    "open(path, dimensions=0, m=None, ef_construction=None, ef_search=None, quantization=None, "
    "metric=None, multi_vector=None, config=None, embedding_fn=None)\n--\n\n"
    "Open or create a vector database.\n\n"
    "Args:\n"
    "    path: Directory or file path of the database, or \":memory:\" for an in-memory "
    "database that is never written to disk.\n"
    "    dimensions: Number of dimensions of the vectors (default 128 when 0).\n"
    "    m: HNSW neighbours per node, 4 to 64 (default 16).\n"
    "    ef_construction: HNSW build width (default 100); must be >= m.\n"
    "    ef_search: HNSW search width (default 100).\n"
    "    quantization: True, \"sq8\" or \"scalar\" to store vectors with 8-bit scalar "
    "quantization (L2 only).\n"
    "    metric: Distance metric: \"l2\" or \"euclidean\" (default), \"cosine\", \"dot\" or "
    "\"ip\" (inner product).\n"
    "    multi_vector: True, or a dict with \"repetitions\", \"partition_bits\" and \"d_proj\", "
    "for multi-vector (late-interaction) documents.\n"
    "    config: Deprecated. A dict whose \"hnsw\" entry may hold \"m\", \"ef_construction\" "
    "and \"ef_search\".\n"
    "    embedding_fn: A callable turning a list of str into one vector each, used for "
    "documents and text queries.\n\n"
    "Returns:\n"
    "    A VectorDatabase."};

}  // namespace kelvara::python
