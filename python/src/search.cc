// search(), search_batch() and the search timing diagnostic.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <span>
#include <thread>

#include "args.h"
#include "conversions.h"
#include "database.h"
#include "filters.h"
#include "signals.h"
#include "store/search.h"

namespace kelvara::python {

namespace {

VectorDatabase& db_of(PyObject* self) { return as_database(self)->db; }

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
using store::SearchHits;
using store::Vector;
using store::VectorStore;

// Result dicts {"id", "distance", "score", "metadata"}, keys in that order.
// The keys are interned and a dict holding them (values None) is made once
// per process; a result is a copy of it with its values replaced, so no key
// is hashed or inserted per result. Metadata keys come from the database's
// cache, and a record without metadata gets an empty dict without going
// through the JSON conversion.
class ResultDicts {
 public:
  ResultDicts(Metric metric, KeyCache& metadata_keys)
      : metric_(metric), template_(shape()), keys_(keys()), metadata_keys_(metadata_keys) {}

  // The results as a list of dicts.
  PyRef list(const SearchHits& hits) const {
    const std::size_t n = hits.size();
    PyRef out = PyRef::check(PyList_New(static_cast<Py_ssize_t>(n)));
    for (std::size_t i = 0; i < n; ++i)
      PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), make(hits, i).release());
    return out;
  }

 private:
  enum Key { ID, DISTANCE, SCORE, METADATA, KEY_COUNT };

  PyRef make(const SearchHits& hits, std::size_t i) const {
    PyRef dict = PyRef::check(PyDict_Copy(template_));
    const std::string_view id = hits.id(i);
    const auto d = static_cast<double>(hits.distances[i]);
    const std::optional<Json>& metadata = hits.metadata[i];
    put(dict.get(), ID, PyRef::check(PyUnicode_DecodeUTF8(id.data(), static_cast<Py_ssize_t>(id.size()), "replace")));
    put(dict.get(), DISTANCE, PyRef::check(PyFloat_FromDouble(d)));
    put(dict.get(), SCORE, PyRef::check(PyFloat_FromDouble(distance_to_score(d, metric_))));
    put(dict.get(), METADATA,
        metadata ? json_to_pyobject(*metadata, &metadata_keys_) : PyRef::check(PyDict_New()));
    return dict;
  }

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
  void put(PyObject* dict, Key key, PyRef value) const {
    if (PyDict_SetItem(dict, keys_[key], value.get()) < 0) throw PyError{};
  }

  Metric metric_;
  PyObject* template_;      // borrowed: lives for the process
  PyObject* const* keys_;   // borrowed: live for the process
  KeyCache& metadata_keys_;
};

// Results of one search call on this thread, kept between calls so that a
// search allocates no buffers of its own. A call takes the buffers out while
// it uses them (a call made meanwhile on this thread, from a finalizer run
// by the garbage collector, finds none and makes its own), and gives them
// back cleared unless they grew past KEPT_RESULTS.
thread_local SearchHits THREAD_HITS;
constexpr std::size_t KEPT_RESULTS = 1024;

class ThreadHits {
 public:
  ThreadHits() : hits_(std::move(THREAD_HITS)) { hits_.clear(); }
  ~ThreadHits() {
    if (hits_.id_ends.capacity() > KEPT_RESULTS || hits_.ids.capacity() > 64 * KEPT_RESULTS) return;
    hits_.clear();
    THREAD_HITS = std::move(hits_);
  }
  ThreadHits(const ThreadHits&) = delete;
  ThreadHits& operator=(const ThreadHits&) = delete;
  SearchHits& get() { return hits_; }

 private:
  SearchHits hits_;
};

// A search through the database's face with the interpreter lock
// released. A store that must build its graph first (a lazy build) is
// searched after that build, which Ctrl-C stops: the watch is set up only
// then, so that a plain search pays nothing for it.
StoreResult<void> search_after_lazy_build(VectorDatabaseInner& inner, const store::SearchRequest& request,
                                          SearchHits& hits) {
  using GraphBuild = store::Database::GraphBuild;
  std::optional<StoreResult<void>> outcome =
      released([&] { return inner.database.search_into(request, hits, GraphBuild::Defer); });
  if (outcome) return std::move(*outcome);
  SignalWatch watch;
  return std::move(*released([&] { return inner.database.search_into(request, hits, GraphBuild::Run); }));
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

PyRef store_search(VectorDatabase& db, const store::SearchRequest& request) {
  std::shared_ptr<VectorDatabaseInner> inner = db.inner;
  ThreadHits hits;
  take(search_after_lazy_build(*inner, request, hits.get()));
  return ResultDicts(inner->database.metric(), *db.metadata_keys).list(hits.get());
}

// The queries of a batch as views: the rows of a C-contiguous 2D float32
// array read in place (the view holds its buffer until the call returns),
// else `copies` of the rows of a list of float sequences.
std::vector<std::span<const float>> batch_query_views(const F32Rows& rows, PyObject* queries,
                                                      std::vector<std::vector<float>>& copies) {
  std::vector<std::span<const float>> views;
  if (rows.valid()) {
    const std::size_t n = rows.count(), dims = rows.dims();
    views.reserve(n);
    for (std::size_t i = 0; i < n; ++i) views.push_back(rows.values().subspan(i * dims, dims));
    return views;
  }
  copies = extract_batch_queries(queries);
  views.reserve(copies.size());
  for (const std::vector<float>& q : copies) views.emplace_back(q);
  return views;
}

// A batch search whose results are turned into Python objects while it
// runs. A thread of its own makes one face call for the whole batch, which
// holds one read access
// (building the graph first when it must; Ctrl-C stops that build and the
// batch) and searches every query under it on the worker pool, queries in
// order, announcing each chunk of outcomes as it completes; meanwhile the
// calling thread, holding the interpreter lock, converts the chunks already
// announced. The access is held only by that thread, which never needs the
// interpreter lock, and is given back once the last query is searched: the
// calling thread must never wait for the interpreter lock while it holds
// the access, since another thread may hold the interpreter lock while it
// waits for the access (behind a writer that waits for this batch). A batch
// of one chunk runs on the calling thread, interpreter lock released.
//
// Thread safety: made, used and dropped on one thread with the interpreter
// lock held; dropping it stops the batch's remaining queries and waits for
// its thread. The queries and the request must outlive it.
class BatchSearch {
 public:
  BatchSearch(VectorDatabaseInner& inner, std::span<const std::span<const float>> queries,
              const store::SearchRequest& request)
      : inner_(inner),
        queries_(queries),
        request_(request),
        interrupt_(Interrupt::current()),
        outcomes_(queries.size(), StoreResult<SearchHits>(SearchHits{})),
        progress_(queries.size(), chunk_size(queries.size())) {
    if (progress_.chunks() <= 1) {
      GilRelease gil;
      run();
    } else {
      thread_ = std::thread([this] { run(); });
    }
  }
  ~BatchSearch() {
    progress_.cancel();
    GilRelease gil;
    if (thread_.joinable()) thread_.join();
    std::vector<StoreResult<SearchHits>>().swap(outcomes_);
  }
  BatchSearch(const BatchSearch&) = delete;
  BatchSearch& operator=(const BatchSearch&) = delete;

  std::size_t chunks() const { return progress_.chunks(); }
  std::size_t chunk_begin(std::size_t c) const { return progress_.chunk_begin(c); }
  // The outcomes of chunk c, in query order, once the batch has announced
  // them (waited for with the interpreter lock released); raises what
  // refused the batch (a closed database, an interrupted graph build).
  std::span<const StoreResult<SearchHits>> chunk(std::size_t c) {
    if (!progress_.ready(c)) {
      GilRelease gil;
      progress_.wait(c);
    }
    if (refused_) raise_store_error(*refused_);
    const std::size_t begin = progress_.chunk_begin(c);
    return std::span<const StoreResult<SearchHits>>(outcomes_).subspan(begin, progress_.chunk_end(c) - begin);
  }
  // The store's metric; once a chunk has been returned.
  Metric metric() const { return metric_; }
  // Waits for the batch's thread; raises what refused the batch or escaped
  // it (the outcomes already returned are then not all there were).
  void finish() {
    {
      GilRelease gil;
      if (thread_.joinable()) thread_.join();
    }
    if (refused_) raise_store_error(*refused_);
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  // Queries per chunk: about 16 chunks a batch, so the conversion of the
  // last one (the part not overlapped) is small, but never so few queries
  // that announcing a chunk costs more than searching it.
  static std::size_t chunk_size(std::size_t count) {
    constexpr std::size_t CHUNKS = 16, MIN_QUERIES = 32, MAX_QUERIES = 512;
    return std::clamp<std::size_t>(count / CHUNKS, MIN_QUERIES, MAX_QUERIES);
  }

  // The batch: on its thread, or on the calling thread with the interpreter
  // lock released.
  void run() noexcept {
    std::optional<Interrupt::Scope> scope;
    if (interrupt_ != nullptr) scope.emplace(*interrupt_);
    try {
      metric_ = inner_.database.metric();
      StoreResult<void> searched = inner_.database.search_batch_into(queries_, request_, outcomes_, progress_);
      if (!searched.ok()) refused_ = std::move(searched).error();
    } catch (...) {
      failure_ = std::current_exception();
    }
    progress_.finish_all();
  }

  VectorDatabaseInner& inner_;
  std::span<const std::span<const float>> queries_;
  const store::SearchRequest& request_;
  const Interrupt* interrupt_;  // the caller's (its SignalWatch's), or null
  // Written by run() before it announces a chunk (refused_ before any),
  // read by the calling thread after; failure_ read only after the join.
  Metric metric_ = Metric::L2;
  std::optional<Error> refused_;
  std::exception_ptr failure_;
  std::vector<StoreResult<SearchHits>> outcomes_;  // size = queries
  store::BatchProgress progress_;
  std::thread thread_;
};

// Keeps the cyclic garbage collector from running while it lives, and
// gives back the state it found (enabled or not) on every way out. A
// batch's results are two dicts per hit: building 1,000 queries' worth
// would otherwise start dozens of collections, each walking the results
// made so far (none of which can be garbage while the batch holds them),
// on the thread that should be converting. The collector's switch belongs
// to the whole interpreter, so a pause must not outlive the interpreter
// lock it was made under: other threads never run while it is off, and a
// thread that switches the collector meanwhile keeps its choice.
//
// Thread safety: made and dropped on one thread with the interpreter lock
// held throughout.
class CollectorPause {
 public:
  CollectorPause() : was_enabled_(PyGC_Disable() != 0) {}
  ~CollectorPause() {
    if (was_enabled_) PyGC_Enable();
  }
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;

 private:
  bool was_enabled_;
};

PyRef store_search_batch(VectorDatabase& db, std::span<const std::span<const float>> queries,
                         const store::SearchRequest& request) {
  std::shared_ptr<VectorDatabaseInner> inner = db.inner;
  SignalWatch watch;
  BatchSearch batch(*inner, queries, request);
  PyRef list = PyRef::check(PyList_New(static_cast<Py_ssize_t>(queries.size())));
  std::optional<ResultDicts> dicts;
  for (std::size_t c = 0; c < batch.chunks(); ++c) {
    const std::span<const StoreResult<SearchHits>> outcomes = batch.chunk(c);
    if (!dicts) dicts.emplace(batch.metric(), *db.metadata_keys);
    // Per chunk: chunk() gives the interpreter lock up while it waits.
    CollectorPause no_collections;
    const std::size_t begin = batch.chunk_begin(c);
    for (std::size_t j = 0; j < outcomes.size(); ++j) {
      const StoreResult<SearchHits>& o = outcomes[j];
      if (!o.ok()) convert_error(o.error());
      check_signals_every(begin + j, 1024);
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(begin + j), dicts->list(o.value()).release());
    }
  }
  batch.finish();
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
  const std::size_t k = static_cast<std::size_t>(k64);
  constexpr std::size_t FIXED_EF = 100;

  const store::SearchRequest request = make_request(k, nullptr, std::nullopt, std::nullopt).with_query(query);
  SearchHits hits;
  {
    // The lazy build, as a search makes it.
    SignalWatch watch;
    take(released([&] { return inner->database.prepare_graph(); }));
  }
  Clock::time_point t0 = Clock::now();
  for (std::uint64_t i = 0; i < n; ++i) {
    hits.clear();
    (void)released([&] { return inner->database.search_into(request, hits, store::Database::GraphBuild::Run); });
  }
  Clock::time_point t1 = Clock::now();
  for (std::uint64_t i = 0; i < n; ++i) {
    (void)released([&] { return inner->database.search_graph_only(query, k, FIXED_EF, 1); });
  }
  Clock::time_point t2 = Clock::now();
  Clock::time_point t3;
  {
    GilRelease gil;
    (void)inner->database.search_graph_only(query, k, FIXED_EF, static_cast<std::size_t>(n));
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
        call_embedding_fn(db.embedding_fn.get(), {arg_string(query, "query")});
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
  const F32Rows rows(queries_obj);
  std::vector<std::vector<float>> copies;
  const std::vector<std::span<const float>> queries = batch_query_views(rows, queries_obj, copies);
  std::optional<store::MetadataFilter> filter;
  if (filter_dict != nullptr) filter = parse_filter(filter_dict);
  return store_search_batch(db_of(self), queries, make_request(k, filter ? &*filter : nullptr, ef, max_distance))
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
     "    k: Number of results, at least 1.\n"
     "    ef: Search width override (must be >= k).\n"
     "    filter: Metadata filter dict, e.g. {\"age\": {\"$gt\": 30}}.\n"
     "    max_distance: Drop results farther than this.\n"
     "    rerank: MaxSim reranking for multi-vector stores (default True).\n"
     "    rerank_factor: Candidates per result reranked (default 32).\n\n"
     "Returns:\n"
     "    A list of dicts with \"id\", \"distance\", \"score\" and \"metadata\".\n\n"
     "Raises:\n"
     "    TypeError: An argument of the wrong Python type (a query that is no vector).\n"
     "    InvalidArgumentError: A bad value: a query of the wrong length or a 2-D array (use "
     "search_batch()), k below 1, a bad filter."},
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
