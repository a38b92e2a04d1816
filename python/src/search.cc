// search(), search_batch() and the search timing diagnostic.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <span>

#include "args.h"
#include "conversions.h"
#include "database.h"
#include "filters.h"
#include "signals.h"

namespace kelvara::python {

namespace {

VectorDatabase& db_of(PyObject* self) { return as_database(self)->db; }
BorrowFlag& flag_of(PyObject* self) { return as_database(self)->borrow; }

std::optional<float> to_f32(std::optional<double> v) {
  if (!v) return std::nullopt;
  return static_cast<float>(*v);
}

// Rerank choice for multi-vector queries: 0 off, 1 on (factor 32), 2 a factor.
struct RerankChoice {
  int mode;
  std::uint64_t factor;
};

RerankChoice rerank_choice(std::optional<bool> rerank, std::optional<std::uint64_t> factor) {
  if (rerank && !*rerank) return {0, 0};
  if (factor) return {2, *factor};
  return {1, 32};
}

using store::MetadataFilter;
using store::SearchResult;
using store::Vector;
using store::VectorStore;
using SearchOutcome = StoreResult<std::vector<SearchResult>>;

// Result dicts {"id", "distance", "score", "metadata"}, keys in that order.
// The keys are interned and a dict holding them (values None) is made once
// per process; a result is a copy of it with its values replaced, so no key
// is hashed or inserted per result, and an empty metadata object becomes an
// empty dict without going through the JSON conversion.
class ResultDicts {
 public:
  explicit ResultDicts(Metric metric) : metric_(metric), template_(shape()) {}

  PyRef make(const std::string& id, float distance, const Json& metadata) const {
    PyRef dict = PyRef::check(PyDict_Copy(template_));
    const auto d = static_cast<double>(distance);
    put(dict.get(), ID, PyRef::check(PyUnicode_DecodeUTF8(id.data(), static_cast<Py_ssize_t>(id.size()), "replace")));
    put(dict.get(), DISTANCE, PyRef::check(PyFloat_FromDouble(d)));
    put(dict.get(), SCORE, PyRef::check(PyFloat_FromDouble(distance_to_score(d, metric_))));
    put(dict.get(), METADATA, metadata.is_object() && metadata.empty() ? PyRef::check(PyDict_New())
                                                                        : json_to_pyobject(metadata));
    return dict;
  }

  PyRef list(const std::vector<SearchResult>& results) const {
    PyRef out = PyRef::check(PyList_New(static_cast<Py_ssize_t>(results.size())));
    for (std::size_t i = 0; i < results.size(); ++i) {
      const SearchResult& r = results[i];
      PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), make(r.id, r.distance, r.metadata).release());
    }
    return out;
  }

 private:
  enum Key { ID, DISTANCE, SCORE, METADATA, KEY_COUNT };

  // The interned keys and the template dict, made on first use and kept for
  // the process (the interpreter lock guards the first creation).
  static PyObject* const* keys() {
    static PyObject* k[KEY_COUNT] = {};
    if (k[ID] == nullptr) {
      const char* names[KEY_COUNT] = {"id", "distance", "score", "metadata"};
      for (int i = 0; i < KEY_COUNT; ++i) {
        if (k[i] == nullptr) k[i] = PyUnicode_InternFromString(names[i]);
        if (k[i] == nullptr) throw PyError{};
      }
    }
    return k;
  }
  static PyObject* shape() {
    static PyObject* dict = nullptr;
    if (dict != nullptr) return dict;
    PyObject* const* k = keys();
    PyRef made = PyRef::check(PyDict_New());
    for (int i = 0; i < KEY_COUNT; ++i)
      if (PyDict_SetItem(made.get(), k[i], Py_None) < 0) throw PyError{};
    dict = made.release();
    return dict;
  }
  static void put(PyObject* dict, Key key, PyRef value) {
    if (PyDict_SetItem(dict, keys()[key], value.get()) < 0) throw PyError{};
  }

  Metric metric_;
  PyObject* template_;  // borrowed: lives for the process
};

// Runs `read(store)` under read access, after the store's lazy graph build,
// with the interpreter lock released throughout; a failed build, or a closed
// database, is raised instead once the interpreter lock is held again.
// Ctrl-C stops the build, and with `long_read` the read too (which then
// reports "Interrupted" itself).
template <typename Read>
void read_after_lazy_build(VectorDatabaseInner& inner, Read&& read, bool long_read = false) {
  std::optional<Error> refused;
  bool building = long_read;
  if (!building) {
    ReadAccess access(inner.store);
    building = inner.store.needs_index_rebuild();
  }
  std::optional<SignalWatch> watch;
  if (building) watch.emplace();
  {
    GilRelease gil;
    auto access = inner.store.read_access(VectorStore::ReadNeed::Graph);
    if (access.ok()) {
      read(inner.store);
    } else {
      refused = std::move(access).error();
    }
  }
  if (refused) raise_store_error(*refused);
}

store::Rerank to_rerank(RerankChoice choice) {
  using store::Rerank;
  return choice.mode == 0   ? Rerank::off()
         : choice.mode == 1 ? Rerank::on()
                            : Rerank::factor(static_cast<std::size_t>(choice.factor));
}

std::size_t to_size(std::uint64_t n) {
  return n > std::numeric_limits<std::size_t>::max() ? std::numeric_limits<std::size_t>::max()
                                                     : static_cast<std::size_t>(n);
}

store::SearchRequest make_request(std::uint64_t k, const MetadataFilter* filter,
                                          std::optional<std::uint64_t> ef, std::optional<float> max_distance) {
  store::SearchRequest request;
  request.k = to_size(k);
  request.filter = filter;
  if (ef) request.ef = to_size(*ef);
  request.max_distance = max_distance;
  return request;
}

PyRef store_search(VectorDatabase& db, store::SearchRequest request) {
  std::shared_ptr<VectorDatabaseInner> inner = db.inner;
  std::optional<SearchOutcome> outcome;
  Metric metric = Metric::L2;
  read_after_lazy_build(*inner, [&](VectorStore& store) {
    metric = store.metric();
    outcome.emplace(store.search(request));
  });
  return ResultDicts(metric).list(take(std::move(*outcome)));
}

PyRef store_search_batch(VectorDatabase& db, std::vector<std::vector<float>>&& rows,
                         const store::SearchRequest& request) {
  std::vector<Vector> queries;
  queries.reserve(rows.size());
  for (auto& r : rows) queries.emplace_back(std::move(r));
  std::shared_ptr<VectorDatabaseInner> inner = db.inner;
  Metric metric = Metric::L2;
  std::vector<SearchOutcome> outcomes;
  // One release of the interpreter lock for the whole batch.
  read_after_lazy_build(
      *inner,
      [&](VectorStore& store) {
        metric = store.metric();
        outcomes = store.search_batch(std::span<const Vector>(queries), request);
      },
      true);
  for (SearchOutcome& o : outcomes) {
    if (!o.ok()) convert_error(o.error());
  }
  const ResultDicts dicts(metric);
  PyRef list = PyRef::check(PyList_New(static_cast<Py_ssize_t>(outcomes.size())));
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    check_signals_every(i, 1024);
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), dicts.list(outcomes[i].value()).release());
  }
  return list;
}

// Whole microseconds between two readings; never negative.
double elapsed_us(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(b - a).count();
  return us < 0 ? 0.0 : static_cast<double>(us);
}

PyRef store_debug_timing(VectorDatabase& db, std::vector<float>&& query, std::uint64_t k64,
                         std::uint64_t n) {
  using Clock = std::chrono::steady_clock;
  std::shared_ptr<VectorDatabaseInner> inner = db.inner;
  read_after_lazy_build(*inner, [](VectorStore&) {});
  const std::size_t k = static_cast<std::size_t>(k64);
  constexpr std::size_t FIXED_EF = 100;

  Clock::time_point t0 = Clock::now();
  for (std::uint64_t i = 0; i < n; ++i) {
    GilRelease gil;
    ReadAccess access(inner->store);
    (void)inner->store.search(make_request(k, nullptr, std::nullopt, std::nullopt).with_query(query));
  }
  Clock::time_point t1 = Clock::now();
  for (std::uint64_t i = 0; i < n; ++i) {
    GilRelease gil;
    ReadAccess access(inner->store);
    (void)inner->store.search_graph_only(query, k, FIXED_EF);
  }
  Clock::time_point t2 = Clock::now();
  Clock::time_point t3;
  {
    GilRelease gil;
    ReadAccess access(inner->store);
    for (std::uint64_t i = 0; i < n; ++i) (void)inner->store.search_graph_only(query, k, FIXED_EF);
    t3 = Clock::now();
  }
  double T1 = elapsed_us(t0, t1);
  double T2 = elapsed_us(t1, t2);
  double T3 = elapsed_us(t2, t3);
  double iterations = static_cast<double>(n);
  PyRef dict = PyRef::check(PyDict_New());
  auto put = [&](const char* key, double v) {
    PyRef f = PyRef::check(PyFloat_FromDouble(v));
    if (PyDict_SetItemString(dict.get(), key, f.get()) < 0) throw PyError{};
  };
  put("search_per_call_us", T1 / iterations);
  put("hnsw_per_call_us", T2 / iterations);
  put("hnsw_tight_per_call_us", T3 / iterations);
  put("overhead_per_call_us", (T1 - T2) / iterations);
  put("gil_overhead_per_call_us", (T2 - T3) / iterations);
  put("n_iterations", iterations);
  return dict;
}

constexpr const char* SEARCH_NAMES[] = {"query", "k", "ef", "filter", "max_distance", "rerank",
                                        "rerank_factor"};
constexpr Signature SEARCH_SIG{"search", SEARCH_NAMES, 7, 7, 2};

PyObject* search(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[7];
  parse_args(SEARCH_SIG, args, nargs, kwnames, a);
  PyObject* query = a[0];  // borrowed from the call
  std::uint64_t k = arg_u64(a[1], "k");
  std::optional<std::uint64_t> ef = arg_opt_u64(a[2], "ef");
  PyObject* filter_dict = arg_opt_dict(a[3], "filter");
  std::optional<float> max_distance = to_f32(arg_opt_f64(a[4], "max_distance"));
  std::optional<bool> rerank = arg_opt_bool(a[5], "rerank");
  std::optional<std::uint64_t> rerank_factor = arg_opt_u64(a[6], "rerank_factor");

  SharedBorrow borrow(flag_of(self));
  VectorDatabase& db = db_of(self);
  std::optional<store::MetadataFilter> filter;
  if (filter_dict != nullptr) filter = parse_filter(filter_dict);
  const store::MetadataFilter* f = filter ? &*filter : nullptr;

  if (PyUnicode_Check(query)) {
    if (!db.embedding_fn) {
      raise_invalid(
            "String query requires an embedding function. Pass embedding_fn to open() or provide "
            "a vector query.");
    }
    std::vector<std::vector<float>> embedded =
        call_embedding_fn(db.embedding_fn.get(), {to_string(query)});
    return store_search(db, make_request(k, f, ef, max_distance).with_query(embedded.front())).release();
  }
  if (db.is_multi_vector) {
    std::vector<std::vector<float>> tokens = extract_multi_vector_query(query);
    store::SearchRequest request = make_request(k, f, ef, max_distance);
    request.tokens = std::span<const std::vector<float>>(tokens);
    request.rerank = to_rerank(rerank_choice(rerank, rerank_factor));
    return store_search(db, request).release();
  }
  std::vector<float> vector = extract_query_vector(query);
  return store_search(db, make_request(k, f, ef, max_distance).with_query(vector)).release();
}

constexpr const char* BATCH_NAMES[] = {"queries", "k", "ef", "filter", "max_distance"};
constexpr Signature BATCH_SIG{"search_batch", BATCH_NAMES, 5, 5, 2};

PyObject* search_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[5];
  parse_args(BATCH_SIG, args, nargs, kwnames, a);
  PyObject* queries_obj = a[0];  // borrowed from the call
  std::uint64_t k = arg_u64(a[1], "k");
  std::optional<std::uint64_t> ef = arg_opt_u64(a[2], "ef");
  PyObject* filter_dict = arg_opt_dict(a[3], "filter");
  std::optional<float> max_distance = to_f32(arg_opt_f64(a[4], "max_distance"));

  SharedBorrow borrow(flag_of(self));
  std::vector<std::vector<float>> queries = extract_batch_queries(queries_obj);
  std::optional<store::MetadataFilter> filter;
  if (filter_dict != nullptr) filter = parse_filter(filter_dict);
  return store_search_batch(db_of(self), std::move(queries),
                            make_request(k, filter ? &*filter : nullptr, ef, max_distance))
      .release();
}

constexpr const char* TIMING_NAMES[] = {"query", "k", "n_iterations"};
constexpr Signature TIMING_SIG{"_debug_search_timing", TIMING_NAMES, 3, 3, 2};

PyObject* debug_search_timing(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  PyObject* a[3];
  parse_args(TIMING_SIG, args, nargs, kwnames, a);
  std::uint64_t k = arg_u64(a[1], "k");
  std::uint64_t n = a[2] == nullptr ? 100 : arg_u64(a[2], "n_iterations");
  std::vector<float> query = extract_query_vector(a[0]);
  SharedBorrow borrow(flag_of(self));
  return store_debug_timing(db_of(self), std::move(query), k, n).release();
}

constexpr int FAST = METH_FASTCALL | METH_KEYWORDS;

const MethodEntry METHODS[] = {
    {EntryKind::Method, "search", reinterpret_cast<void*>(&fastcall_entry<search>), FAST,
     "search($self, query, k, ef=None, filter=None, max_distance=None, rerank=None, "
     "rerank_factor=None)\n--\n\n"
     "Search for k nearest neighbors (single query).\n\n"
     "Releases the interpreter lock while it searches.\n\n"
     "Args:\n"
     "    query: A list of floats or a 1D NumPy float32 array (for multi-vector stores a list "
     "of lists or a 2D array); a str is embedded with embedding_fn.\n"
     "    k: Number of results.\n"
     "    ef: Search width override (must be >= k).\n"
     "    filter: Metadata filter dict, e.g. {\"age\": {\"$gt\": 30}}.\n"
     "    max_distance: Drop results farther than this.\n"
     "    rerank: MaxSim reranking for multi-vector stores (default True).\n"
     "    rerank_factor: Candidates per result reranked (default 32).\n\n"
     "Returns:\n"
     "    A list of dicts with \"id\", \"distance\", \"score\" and \"metadata\"."},
    {EntryKind::Method, "_debug_search_timing",
     reinterpret_cast<void*>(&fastcall_entry<debug_search_timing>), FAST,
     "_debug_search_timing($self, query, k, n_iterations=100)\n--\n\n"
     "Debug timing search - returns timing breakdown in microseconds"},
    {EntryKind::Method, "search_batch", reinterpret_cast<void*>(&fastcall_entry<search_batch>),
     FAST,
     "search_batch($self, queries, k, ef=None, filter=None, max_distance=None)\n--\n\n"
     "Batch search multiple queries with parallel execution.\n\n"
     "Args:\n"
     "    queries: A 2D NumPy float32 array or a list of vectors.\n"
     "    k, ef, filter, max_distance: As for search(); the filter is parsed once for the "
     "whole batch.\n\n"
     "Returns:\n"
     "    One list of result dicts per query."},
};

MethodTable TABLE{METHODS, std::size(METHODS), nullptr, 0};
const TableRegistration REGISTRATION(ClassId::VectorDatabase, &TABLE);

}  // namespace

}  // namespace kelvara::python
