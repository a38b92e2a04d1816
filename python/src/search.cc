// search(), search_batch() and the search timing diagnostic.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <span>

#include "args.h"
#include "conversions.h"
#include "database.h"
#include "filters.h"

namespace kelvara::python {

namespace {

VectorDatabase& db_of(PyObject* self) { return as_database(self)->db; }
BorrowFlag& flag_of(PyObject* self) { return as_database(self)->borrow; }

// The checks search() and search_batch() share, in their order.
void check_k_ef_distance(std::uint64_t k, std::optional<std::uint64_t> ef,
                         std::optional<float> max_distance) {
  if (k == 0) raise(PyExc_ValueError, "k must be greater than 0");
  if (ef && *ef < k) {
    raise(PyExc_ValueError,
          "ef (" + std::to_string(*ef) + ") must be >= k (" + std::to_string(k) + ")");
  }
  if (max_distance && *max_distance < 0.0F) {
    raise(PyExc_ValueError, "max_distance must be non-negative");
  }
  // A NaN limit would drop every result.
  if (max_distance && std::isnan(*max_distance)) raise(PyExc_ValueError, "max_distance must not be NaN");
}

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

using vector::store::MetadataFilter;
using vector::store::SearchResult;
using vector::store::Vector;
using vector::store::VectorStore;
using SearchOutcome = StoreResult<std::vector<SearchResult>>;

// Lazy graph build: a test under the read lock, the build (which tests
// again) under the write lock. Called without the interpreter lock, so
// other threads run while a build is going on.
StoreResult<void> lazy_build(VectorDatabaseInner& inner) {
  {
    ReadLock lock(inner.lock);
    if (inner.closed || !inner.store.needs_index_rebuild()) return {};
  }
  WriteLock lock(inner.lock);
  return inner.store.ensure_index_ready();
}

// Runs `read(store)` under the read lock, after the lazy graph build, with
// the interpreter lock released throughout; a failed build, or a closed
// database, is raised instead once the interpreter lock is held again.
template <typename Read>
void read_after_lazy_build(VectorDatabaseInner& inner, Read&& read) {
  std::optional<StoreResult<void>> built;
  bool closed = false;
  {
    GilRelease gil;
    built.emplace(lazy_build(inner));
    if (built->ok()) {
      ReadLock lock(inner.lock);
      closed = inner.closed;
      if (!closed) read(inner.store);
    }
  }
  if (closed) raise_closed();
  take(std::move(*built));
}

// k and ef as the store may take them: a beam or result count above every
// node the store holds finds nothing more, so huge values are cut to that
// (no allocation is ever sized by the caller's number).
struct Bounded {
  std::size_t k;
  std::optional<std::size_t> ef;
};

Bounded bound_k_ef(const VectorStore& store, std::uint64_t k, std::optional<std::uint64_t> ef) {
  std::uint64_t nodes = store.records.len();
  if (store.segments) nodes = std::max<std::uint64_t>(nodes, store.segments->len());
  const std::uint64_t limit = std::max<std::uint64_t>(nodes, 1);
  Bounded b{static_cast<std::size_t>(std::min(k, limit)), std::nullopt};
  if (ef) b.ef = static_cast<std::size_t>(std::min(*ef, limit));
  return b;
}

PyRef store_search(VectorDatabase& db, std::vector<float>&& query, std::uint64_t k,
                   const MetadataFilter* filter, std::optional<std::uint64_t> ef,
                   std::optional<float> max_distance) {
  std::shared_ptr<VectorDatabaseInner> inner = db.inner;
  std::optional<SearchOutcome> outcome;
  Metric metric = Metric::L2;
  read_after_lazy_build(*inner, [&](VectorStore& store) {
    metric = store.metric();
    Bounded b = bound_k_ef(store, k, ef);
    outcome.emplace(store.search_with_options(query, b.k, filter, b.ef, max_distance));
  });
  return results_to_py(take(std::move(*outcome)), metric);
}

PyRef store_query_tokens(VectorDatabase& db, std::vector<std::vector<float>>&& tokens, std::uint64_t k,
                         const MetadataFilter* filter, std::optional<std::uint64_t> ef,
                         std::optional<float> max_distance, RerankChoice choice) {
  using vector::store::Rerank;
  if (choice.mode == 2 && choice.factor == 0) raise(PyExc_ValueError, "rerank_factor must be greater than 0");
  vector::store::SearchOptions options;
  options.rerank = choice.mode == 0   ? Rerank::off()
                   : choice.mode == 1 ? Rerank::on()
                                      : Rerank::factor(static_cast<std::size_t>(choice.factor));
  if (ef) options.ef = static_cast<std::size_t>(*ef);
  if (filter != nullptr) options.filter = *filter;
  options.max_distance = max_distance;
  std::shared_ptr<VectorDatabaseInner> inner = db.inner;
  std::optional<SearchOutcome> outcome;
  Metric metric = Metric::InnerProduct;
  read_after_lazy_build(*inner, [&](VectorStore& store) {
    metric = store.metric();
    outcome.emplace(store.search_multi(tokens, static_cast<std::size_t>(k), options));
  });
  return results_to_py(take(std::move(*outcome)), metric);
}

PyRef store_search_batch(VectorDatabase& db, std::vector<std::vector<float>>&& rows, std::uint64_t k,
                         const MetadataFilter* filter, std::optional<std::uint64_t> ef,
                         std::optional<float> max_distance) {
  std::vector<Vector> queries;
  queries.reserve(rows.size());
  for (auto& r : rows) queries.emplace_back(std::move(r));
  std::shared_ptr<VectorDatabaseInner> inner = db.inner;
  Metric metric = Metric::L2;
  std::vector<SearchOutcome> outcomes;
  // One release of the interpreter lock for the whole batch.
  read_after_lazy_build(*inner, [&](VectorStore& store) {
    metric = store.metric();
    Bounded b = bound_k_ef(store, k, ef);
    outcomes = store.search_batch_with_filter(std::span<const Vector>(queries), b.k, filter, b.ef, max_distance);
  });
  for (SearchOutcome& o : outcomes) {
    if (!o.ok()) convert_error(o.error());
  }
  PyRef list = PyRef::check(PyList_New(static_cast<Py_ssize_t>(outcomes.size())));
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), results_to_py(outcomes[i].value(), metric).release());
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
    ReadLock lock(inner->lock);
    (void)inner->store.search_with_options(query, k, nullptr, std::nullopt, std::nullopt);
  }
  Clock::time_point t1 = Clock::now();
  for (std::uint64_t i = 0; i < n; ++i) {
    GilRelease gil;
    ReadLock lock(inner->lock);
    if (inner->store.segments) (void)inner->store.segments->search(query, k, FIXED_EF);
  }
  Clock::time_point t2 = Clock::now();
  Clock::time_point t3;
  {
    GilRelease gil;
    ReadLock lock(inner->lock);
    if (inner->store.segments) {
      for (std::uint64_t i = 0; i < n; ++i) (void)inner->store.segments->search(query, k, FIXED_EF);
    }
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
  check_k_ef_distance(k, ef, max_distance);
  std::optional<vector::store::MetadataFilter> filter;
  if (filter_dict != nullptr) filter = parse_filter(filter_dict);
  const vector::store::MetadataFilter* f = filter ? &*filter : nullptr;

  if (PyUnicode_Check(query)) {
    if (!db.embedding_fn) {
      raise(PyExc_ValueError,
            "String query requires an embedding function. Pass embedding_fn to open() or provide "
            "a vector query.");
    }
    std::vector<std::vector<float>> embedded =
        call_embedding_fn(db.embedding_fn.get(), {to_string(query)});
    return store_search(db, std::move(embedded.front()), k, f, ef, max_distance).release();
  }
  if (db.is_multi_vector) {
    std::vector<std::vector<float>> tokens = extract_multi_vector_query(query);
    return store_query_tokens(db, std::move(tokens), k, f, ef, max_distance,
                              rerank_choice(rerank, rerank_factor))
        .release();
  }
  std::vector<float> vector = extract_query_vector(query);
  const std::size_t dims = current_dimensions(db);
  if (dims != 0 && vector.size() != dims) {
    raise(PyExc_ValueError, "Query vector dimension (" + std::to_string(vector.size()) +
                                ") does not match database dimension (" + std::to_string(dims) + ")");
  }
  return store_search(db, std::move(vector), k, f, ef, max_distance).release();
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
  check_k_ef_distance(k, ef, max_distance);
  std::vector<std::vector<float>> queries = extract_batch_queries(queries_obj);
  std::optional<vector::store::MetadataFilter> filter;
  if (filter_dict != nullptr) filter = parse_filter(filter_dict);
  return store_search_batch(db_of(self), std::move(queries), k, filter ? &*filter : nullptr, ef,
                            max_distance)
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
