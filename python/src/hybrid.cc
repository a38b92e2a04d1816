// Text and hybrid search: enable_text_search(), has_text_search(),
// search_text() and search_hybrid().

#include <charconv>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "args.h"
#include "conversions.h"
#include "database.h"
#include "filters.h"

namespace kelvara::python {

namespace {

// The reference points into the Python object itself, so it is good only while the caller holds a
// reference to `self`, as it does for the length of a method call.
VectorDatabase& db_of(PyObject* self) { return as_database(self)->db; }

// A 32-bit float in plain decimal notation with the fewest digits that read
// back to the same value, without a trailing ".0"; NaN and inf by name.
std::string format_f32(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // The shortest round-trip digits and their exponent, then written out in
  // plain notation: 3e38 gives 3 followed by 38 zeros, not the float's exact
  // expansion.
  char buf[64];
  // Scientific form without a precision gives the shortest digits that read back to the same
  // float, always with an exponent: 0.25 becomes "2.5e-01" and 3e38 becomes "3e+38". The code
  // below relies on that "e" being present.
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  if (ec != std::errc()) return std::to_string(v);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  // Dropping the point leaves the bare digits, and `exp` then says where the point belongs: the
  // value is the first digit, a point, the other digits, times ten to the power `exp`.
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  std::string_view e_text = sci.substr(e_pos + 1);
  // std::from_chars accepts a leading minus but no plus, so without this step "+38" would fail to
  // parse and leave `exp` at 0.
  if (!e_text.empty() && e_text.front() == '+') e_text.remove_prefix(1);
  std::from_chars(e_text.data(), e_text.data() + e_text.size(), exp);
  const auto n = static_cast<int>(digits.size());
  // No fractional part: the last digit stands at the units place or to the left of it, and zeros
  // fill the gap. 1.5e+01 has n = 2 and exp = 1, so it gives "15" with no zeros added; 3e+38 has n
  // = 1 and gets 38 zeros.
  if (exp >= n - 1) {
    out += digits;
    out.append(static_cast<std::size_t>(exp - (n - 1)), '0');
  } else if (exp >= 0) {
    // The point falls inside the digits, after the first exp + 1 of them: 1.25e+01 has digits
    // "125" and exp = 1, which gives "12.5".
    out += digits.substr(0, static_cast<std::size_t>(exp + 1));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(exp + 1));
  } else {
    // Below one, -exp - 1 zeros follow the point before the first digit: 2.5e-01 gives "0.25" with
    // no extra zero, 2.5e-03 gives "0.0025" with two.
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  }
  return out;
}

void store_enable_text_search(VectorDatabase& db, std::optional<std::uint64_t> buffer_mb) {
  std::optional<text::TextSearchConfig> config;
  // Without a buffer size the config stays empty, which leaves the choice of size to the database
  // instead of fixing a number here.
  if (buffer_mb) config = text::TextSearchConfig{static_cast<std::size_t>(*buffer_mb)};
  // The local shared_ptr keeps the database state alive while the interpreter lock is released,
  // whatever other threads do with the Python object meanwhile. The other store_ functions hold
  // one for the same reason.
  std::shared_ptr<VectorDatabaseInner> inner = db.inner;
  take(released([&] { return inner->database.enable_text_search(std::move(config)); }));
}

bool store_has_text_search(VectorDatabase& db) {
  std::shared_ptr<VectorDatabaseInner> inner = db.inner;
  return take(released([&] { return inner->database.has_text_search(); }));
}

// The dict takes its own reference to the value, and `value` gives up the one passed in when the
// function returns, so callers can hand over a fresh object without keeping it. A failed insertion
// leaves the Python error set for PyError to carry out.
void set_item(PyObject* dict, const char* key, PyRef value) {
  if (PyDict_SetItemString(dict, key, value.get()) != 0) throw PyError{};
}

// A missing score becomes None, which keeps it apart from a real score of 0.0.
PyRef float_or_none(std::optional<float> v) {
  if (!v) return PyRef::borrow(Py_None);
  return PyRef::check(PyFloat_FromDouble(static_cast<double>(*v)));
}

// Builds the part of a hit that text and hybrid results share. It creates Python objects, so it
// must run with the interpreter lock held, after the search has returned. If a step throws, the
// PyRef drops the half-filled dict.
PyRef dict_of(const std::string& id, float score, const Json& metadata) {
  PyRef dict = PyRef::check(PyDict_New());
  set_item(dict.get(), "id", PyRef::check(PyUnicode_FromStringAndSize(id.data(), static_cast<Py_ssize_t>(id.size()))));
  set_item(dict.get(), "score", PyRef::check(PyFloat_FromDouble(static_cast<double>(score))));
  set_item(dict.get(), "metadata", json_to_pyobject(metadata));
  return dict;
}

// PyList_Append takes its own reference, so the caller's PyRef still releases its own as usual.
void append(PyObject* list, const PyRef& dict) {
  if (PyList_Append(list, dict.get()) != 0) throw PyError{};
}

// The text index answers with every write applied so far; the searches run
// with the interpreter lock released, so other threads, and other searches,
// go on meanwhile.
PyRef store_search_text(VectorDatabase& db, const std::string& query, std::uint64_t k) {
  std::shared_ptr<VectorDatabaseInner> inner = db.inner;
  const auto found =
      take(released([&] { return inner->database.search_text(query, static_cast<std::size_t>(k)); }));
  PyRef list = PyRef::check(PyList_New(0));
  // The conversion starts only after released() has returned, when the lock is held again, and it
  // keeps the order in which the database gave the hits.
  for (const auto& [hit, metadata] : found) append(list.get(), dict_of(hit.id, hit.score, metadata));
  return list;
}

// `text` and `filter` are used in place while the lock is released, so the caller must keep both
// alive until this returns. They are plain C++ values, which is why the search can read them
// without the interpreter lock. A null `filter` means no filter was given.
PyRef store_search_hybrid(VectorDatabase& db, std::vector<float>&& query, const std::string& text,
                          std::uint64_t k, const store::MetadataFilter* filter,
                          std::optional<float> alpha, std::optional<std::uint64_t> rrf_k, bool subscores) {
  std::shared_ptr<VectorDatabaseInner> inner = db.inner;
  std::optional<std::size_t> rrf;
  // An absent rank constant stays absent, as does an absent `alpha`, so that the database applies
  // its own defaults.
  if (rrf_k) rrf = static_cast<std::size_t>(*rrf_k);
  const auto n = static_cast<std::size_t>(k);
  PyRef list = PyRef::check(PyList_New(0));
  // The two searches return differently shaped results, hence two loops. Both build the same base
  // dict, and the subscore form adds its two keys to it.
  if (subscores) {
    const auto results = take(
        released([&] { return inner->database.search_hybrid_with_subscores(query, text, n, filter, alpha, rrf); }));
    for (const auto& [r, metadata] : results) {
      PyRef dict = dict_of(r.id, r.score, metadata);
      // Both keys are set on every result in this branch, with None where there is no score, so
      // Python code can read them without testing for the key.
      set_item(dict.get(), "keyword_score", float_or_none(r.keyword_score));
      set_item(dict.get(), "semantic_score", float_or_none(r.semantic_score));
      append(list.get(), dict);
    }
  } else {
    const auto results =
        take(released([&] { return inner->database.search_hybrid(query, text, n, filter, alpha, rrf); }));
    for (const auto& [id, score, metadata] : results) append(list.get(), dict_of(id, score, metadata));
  }
  return list;
}

constexpr const char* ENABLE_NAMES[] = {"buffer_mb"};
constexpr Signature ENABLE_SIG{"enable_text_search", ENABLE_NAMES, 1, 1, 0};

PyObject* enable_text_search(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  PyObject* a[1];
  parse_args(ENABLE_SIG, args, nargs, kwnames, a);
  std::optional<std::uint64_t> buffer_mb = arg_opt_u64(a[0], "buffer_mb");
  store_enable_text_search(db_of(self), buffer_mb);
  Py_RETURN_NONE;
}

PyObject* has_text_search(PyObject* self) {
  return PyBool_FromLong(store_has_text_search(db_of(self)) ? 1 : 0);
}

constexpr const char* TEXT_NAMES[] = {"query", "k"};
// The array passed to parse_args must have as many elements as the signature has names, in the
// same order; adding a parameter means changing the names, the counts, the array and the reads by
// index together.
constexpr Signature TEXT_SIG{"search_text", TEXT_NAMES, 2, 2, 2};

PyObject* search_text(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  parse_args(TEXT_SIG, args, nargs, kwnames, a);
  std::string query = arg_string(a[0], "query");
  std::uint64_t k = arg_u64(a[1], "k");
  return store_search_text(db_of(self), query, k).release();
}

constexpr const char* HYBRID_NAMES[] = {"query_vector", "query_text", "k", "filter", "alpha",
                                        "rrf_k", "subscores"};
// Seven names, of which only the first is required. The optional ones may be left null in the
// argument array, so each needs a reader that copes with that or a test of its own.
constexpr Signature HYBRID_SIG{"search_hybrid", HYBRID_NAMES, 7, 7, 1};

PyObject* search_hybrid(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  PyObject* a[7];
  parse_args(HYBRID_SIG, args, nargs, kwnames, a);
  PyObject* query_vector = a[0];  // borrowed from the call
  std::optional<std::string> query_text = arg_opt_string(a[1], "query_text");
  // `k` has no optional reader, so an omitted argument is caught here and gets the documented
  // default of 10.
  std::uint64_t k = a[2] == nullptr ? 10 : arg_u64(a[2], "k");
  PyObject* filter_dict = arg_opt_dict(a[3], "filter");
  std::optional<double> alpha64 = arg_opt_f64(a[4], "alpha");
  std::optional<std::uint64_t> rrf_k = arg_opt_u64(a[5], "rrf_k");
  bool subscores = arg_opt_bool(a[6], "subscores").value_or(false);
  VectorDatabase& db = db_of(self);
  std::optional<float> alpha;
  if (alpha64) {
    // The range is tested after narrowing, on the value the search will use: 1.00000001 rounds to
    // 1.0F and is accepted.
    alpha = static_cast<float>(*alpha64);
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // refused as well.
    if (!(*alpha >= 0.0F && *alpha <= 1.0F)) {
      raise_invalid("alpha must be between 0.0 and 1.0, got " + format_f32(*alpha));
    }
  }

  std::vector<float> vector;
  std::string text;
  // The type of the first argument selects the mode. A str is embedded to give the vector;
  // anything else has to convert to a vector and needs a separate text.
  if (PyUnicode_Check(query_vector)) {
    if (!db.embedding_fn) {
      raise_invalid(
            "String query requires an embedding function. Pass embedding_fn to open() or provide "
            "(vector, text) arguments.");
    }
    std::string q = arg_string(query_vector, "query_vector");
    // The embedding function works on a batch, so the query goes in as a list of one and the first
    // vector comes out.
    vector = std::move(call_embedding_fn(db.embedding_fn.get(), {q}).front());
    // An explicit `query_text` wins, so a caller can embed one phrase and match keywords with
    // another. An empty string given explicitly also counts as given.
    text = query_text ? *query_text : q;
  } else {
    vector = extract_query_vector(query_vector, "query_vector");
    if (!query_text) raise_invalid("query_text is required when query_vector is provided");
    text = *query_text;
  }
  std::optional<store::MetadataFilter> filter;
  // The parsed filter lives in this frame, and the search below borrows a pointer to it; it must
  // not move into a narrower scope.
  if (filter_dict != nullptr) filter = parse_filter(filter_dict);
  return store_search_hybrid(db, std::move(vector), text, k, filter ? &*filter : nullptr, alpha,
                             rrf_k, subscores)
      .release();
}

constexpr int FAST = METH_FASTCALL | METH_KEYWORDS;

// Each docstring opens with a signature line closed by "--" and a blank line. CPython splits that
// part off as the text signature that help() and inspect.signature() show, so it has to be kept in
// step with the names and defaults read above.
const MethodEntry METHODS[] = {
    {EntryKind::Method, "enable_text_search",
     reinterpret_cast<void*>(&fastcall_entry<enable_text_search>), FAST,
     "enable_text_search($self, buffer_mb=None)\n--\n\n"
     "Enable text search for hybrid (vector + text) search.\n\n"
     "The index holds the text the records already carry in metadata[\"text\"]. On disk it "
     "is durable when the call returns; a failure leaves text search off, also after a "
     "reopen. Called automatically when set() receives items with a ``text`` field.\n\n"
     "Args:\n    buffer_mb: Writer buffer size in MB (default 50)."},
    {EntryKind::Method, "has_text_search", reinterpret_cast<void*>(&noargs_entry<has_text_search>),
     METH_NOARGS,
     "has_text_search($self)\n--\n\n"
     "Check if text search is enabled.\n\nReturns:\n    A bool."},
    {EntryKind::Method, "search_text", reinterpret_cast<void*>(&fastcall_entry<search_text>), FAST,
     "search_text($self, query, k)\n--\n\n"
     "Search using text only (BM25 scoring).\n\n"
     "Args:\n"
     "    query: Words (any may match), \"quoted phrases\", +required and -excluded clauses, "
     "(groups) nested up to 64 levels, and the fields text: and id:.\n"
     "    k: Number of hits, at least 1.\n\n"
     "Returns:\n    A list of dicts with \"id\", \"score\" and \"metadata\", sorted by "
     "descending BM25 score.\n\n"
     "Raises:\n    QueryError: Excluded clauses alone (in the query or in a group), nesting "
     "deeper than 64 levels, or a query over 65536 bytes."},
    {EntryKind::Method, "search_hybrid", reinterpret_cast<void*>(&fastcall_entry<search_hybrid>),
     FAST,
     "search_hybrid($self, query_vector, query_text=None, k=10, filter=None, alpha=None, "
     "rrf_k=None, subscores=None)\n--\n\n"
     "Hybrid search combining vector similarity and text relevance.\n\n"
     "Fuses the HNSW vector ranking and the BM25 text ranking by reciprocal rank fusion.\n\n"
     "Args:\n"
     "    query_vector: The query vector (a list of floats or a 1-D array), or a str, which "
     "embedding_fn turns into the vector and which is also the text unless query_text is "
     "given.\n"
     "    query_text: The text query (required with a vector), as for search_text().\n"
     "    k: Number of hits, at least 1 (default 10).\n"
     "    filter: Metadata filter dict, as for search().\n"
     "    alpha: Weight of the vector ranking against the text ranking: 0.0 text only, 1.0 "
     "vector only (default 0.5).\n"
     "    rrf_k: The rank constant of the fusion, at least 1 (default 60).\n"
     "    subscores: Add \"keyword_score\" and \"semantic_score\" to each result."},
};

// class_type() reads the registered tables when it first creates the type, so this registration
// has to happen during static initialisation, before the module is set up.
MethodTable TABLE{METHODS, std::size(METHODS), nullptr, 0};
const TableRegistration REGISTRATION(ClassId::VectorDatabase, &TABLE);

}  // namespace

}  // namespace kelvara::python
