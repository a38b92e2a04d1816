// The VectorDatabase class: its object lifecycle, and the method table of
// writing, deleting and reading methods, properties and protocol slots.

#include "database.h"

#include <concepts>
#include <new>

#include "args.h"
#include "conversions.h"
#include "filters.h"
#include "iterators.h"
#include "multi_vector.h"
#include "parsing.h"
#include "signals.h"

namespace kelvara::python {

const char* const VECTOR_DATABASE_DOC =
    "An embedded vector database.\n\n"
    "Stores records (a string id, a float32 vector, JSON metadata and optional text) and "
    "answers k-nearest-neighbour queries with HNSW similarity search, optional SQ8 "
    "quantization, ACORN-1 filtered search over the metadata, BM25 text and hybrid search, "
    "and multi-vector (late-interaction) retrieval. A database opened by path persists "
    "automatically to disk. Use it as a context manager to flush on exit:\n\n"
    "    with kelvara.open(\"db\", dimensions=3) as db:\n"
    "        db.set(\"a\", [0.1, 0.2, 0.3])\n";

// The teardown order matters. The type pointer is read first because self is gone after tp_free.
// The object leaves the cycle collector before its members are destroyed, so traverse() cannot
// meet a half-destroyed database. The destructor is called by hand because make_database_object()
// built the member with placement new. The type reference that the instance owned is dropped last,
// since tp_free is read from the type.
void database_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  as_database(self)->db.~VectorDatabase();
  type->tp_free(self);
  Py_DECREF(type);
}

// Moves a finished C++ database into a new Python object. The allocator hands back raw memory as
// far as C++ is concerned, so the member is constructed in place, and database_dealloc() later
// runs the matching destructor. Nothing that could start a garbage collection belongs between the
// allocation and the placement new, because traverse() reads the member.
PyRef make_database_object(VectorDatabase&& db) {
  PyTypeObject* type = class_type(ClassId::VectorDatabase);
  allocfunc alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  if (alloc == nullptr) alloc = PyType_GenericAlloc;
  PyObject* obj = alloc(type, 0);
  // A null result means the allocator has already set a Python exception, which is passed on as it
  // is.
  if (obj == nullptr) throw_current();
  DatabaseObject* d = as_database(obj);
  new (&d->db) VectorDatabase(std::move(db));
  // The reference returned by the allocator is handed over, not added to, so the caller ends up as
  // the sole owner.
  return PyRef::steal(obj);
}

void raise_store_error(const Error& error) { convert_error(error); }

// A multi-vector database reports its configured dimension without looking at the summary.
// Otherwise the store's own value wins, and 0 there falls back to the configured one: a summary of
// 0 with db.dimensions 128 gives 128, a summary of 4 gives 4.
std::size_t current_dimensions(VectorDatabase& db, const store::Database::Summary& summary) {
  if (db.is_multi_vector) return db.dimensions;
  return summary.dimensions != 0 ? summary.dimensions : db.dimensions;
}

std::size_t current_dimensions(VectorDatabase& db) {
  if (db.is_multi_vector) return db.dimensions;
  // The local shared_ptr keeps the store object alive while the interpreter lock is released,
  // whatever other threads do to db.inner in the meantime. The store helpers below copy it for the
  // same reason.
  std::shared_ptr<VectorDatabaseInner> inner = db.inner;
  // A closed database keeps its dimension.
  return current_dimensions(db, released([&] { return inner->database.describe(); }));
}

namespace {

// The Python objects a database holds (its embedding function and its
// cached collections) can lead back to it; the cycle collector sees them.
int traverse(PyObject* self, visitproc visit, void* arg) {
  // Instances of a heap type own a reference to their type, so the type has to be reported too.
  // Py_VISIT returns from this function as soon as the visitor gives a nonzero result.
  Py_VISIT(Py_TYPE(self));
  VectorDatabase& db = as_database(self)->db;
  Py_VISIT(db.embedding_fn.get());
  // The cache may not exist, so it is tested before its map is walked. A Python reference added to
  // VectorDatabase later needs a visit here and a matching release in clear(), or cycles through
  // it are not collected.
  if (db.collections_cache) {
    for (auto& [name, object] : db.collections_cache->map) Py_VISIT(object.get());
  }
  return 0;
}

// Breaks the cycles that traverse() reports. Dropping a reference can run arbitrary Python code,
// which may come back to this same database, so the references are first moved into locals and die
// with them on return. The swap leaves an empty map in the cache, not one that is being destroyed
// entry by entry.
int clear(PyObject* self) {
  VectorDatabase& db = as_database(self)->db;
  PyRef fn = std::move(db.embedding_fn);
  std::map<std::string, PyRef> cached;
  if (db.collections_cache) cached.swap(db.collections_cache->map);
  return 0;  // the references drop here, after the object is consistent
}

VectorDatabase& db_of(PyObject* self) { return as_database(self)->db; }

// ---- Store calls ---------------------------------------------------------------
// Each converts its arguments with the interpreter lock held, makes one call
// of the database's face with it released, and converts the result (or
// raises the store's error through convert_error) once it is held again.

using store::MetadataFilter;
using store::StoreItem;
using store::Vector;

// Turns parsed items into store items in the same order. Ids, vectors and metadata are moved, not
// copied, so the batch must not be read afterwards. These items carry no text; lists with text go
// through store_set_items().
std::vector<StoreItem> to_store_items(std::vector<BatchItem>&& batch) {
  std::vector<StoreItem> out;
  out.reserve(batch.size());
  for (BatchItem& b : batch) {
    out.push_back(StoreItem{std::move(b.id), Vector(std::move(b.vector)), std::move(b.metadata)});
  }
  return out;
}

// After a write that returned: a RuntimeWarning when an automatic
// checkpoint failed since the last one was told (the write is durable in
// the log; flush() tries the checkpoint again).
void warn_if_checkpoint_failed(VectorDatabaseInner& inner) {
  // Taking the notice consumes it, so one failed checkpoint is reported by one write.
  const std::optional<std::string> notice = inner.database.take_checkpoint_notice();
  // PyErr_WarnEx returns nonzero when the user's warning filter turns warnings into exceptions.
  // The pending exception is then raised although the write itself succeeded, so a caller who sees
  // it must not conclude that the records are missing.
  if (notice.has_value() && PyErr_WarnEx(PyExc_RuntimeWarning, notice->c_str(), 1) != 0) throw PyError{};
}

PyRef store_set_batch(VectorDatabase& db, std::vector<BatchItem>&& batch) {
  // Checked before the batch is converted or the store is entered, so a refused write has no
  // effect.
  refuse_single_vector_write(db);
  std::vector<StoreItem> items = to_store_items(std::move(batch));
  std::shared_ptr<VectorDatabaseInner> inner = db.inner;
  SignalWatch watch;
  // released() gives the result back with the interpreter lock held again, and take() raises from
  // it only then, because building a Python exception needs the lock.
  const std::size_t n = take(released([&] { return inner->database.set_batch(std::move(items)); }));
  warn_if_checkpoint_failed(*inner);
  return PyRef::check(PyLong_FromSize_t(n));
}

// Rows of a NumPy array, read in place by the store with the interpreter
// lock released (the view keeps the array's buffer).
PyRef store_set_rows(VectorDatabase& db, std::vector<std::string>&& ids, const F32Rows& rows,
                     std::vector<Json>&& metadata) {
  refuse_single_vector_write(db);
  std::shared_ptr<VectorDatabaseInner> inner = db.inner;
  SignalWatch watch;
  // The span from rows.values() points into the NumPy buffer, so the caller's F32Rows has to
  // outlive this call. Inside the lambda only fields of the already acquired view are read, with
  // no call into Python, which is what permits it to run without the lock. An empty metadata
  // vector stands for records without metadata.
  const std::size_t n = take(released(
      [&] { return inner->database.set_rows(std::move(ids), rows.values(), rows.dims(), std::move(metadata)); }));
  warn_if_checkpoint_failed(*inner);
  return PyRef::check(PyLong_FromSize_t(n));
}

// Single record, with the interpreter lock released while it waits for its
// log sync (other writers' records share it).
PyRef store_set_one(VectorDatabase& db, const std::string& id, std::vector<float>&& v, Json&& meta) {
  refuse_single_vector_write(db);
  std::shared_ptr<VectorDatabaseInner> inner = db.inner;
  // The result is used for its error alone: a write that did not raise is reported as 1, whether
  // the id was new or replaced an existing record.
  take(released([&] { return inner->database.set(id, Vector(std::move(v)), std::move(meta)); }));
  warn_if_checkpoint_failed(*inner);
  return PyRef::check(PyLong_FromLong(1));
}

// Multi-vector items as one store write: all stored, or none (the first
// refused item's error).
PyRef store_set_multi(VectorDatabase& db, std::vector<ParsedMultiVecItem>&& items) {
  // The count is taken before the items are moved away. It is the number of items given, not of
  // distinct ids, and it is returned once the whole write has succeeded.
  const std::size_t n = items.size();
  std::vector<store::DocumentItem> documents;
  documents.reserve(n);
  for (ParsedMultiVecItem& item : items) {
    documents.push_back({std::move(item.id), std::move(item.vectors), std::move(item.metadata)});
  }
  std::shared_ptr<VectorDatabaseInner> inner = db.inner;
  SignalWatch watch;
  take(released([&] { return inner->database.set_documents(std::move(documents)); }));
  warn_if_checkpoint_failed(*inner);
  return PyRef::check(PyLong_FromSize_t(n));
}

// An item list as one store write: all or nothing. The database turns text
// search on first when some item has text.
PyRef store_set_items(VectorDatabase& db, std::vector<ParsedItem>&& items) {
  bool with_text = false;
  for (const ParsedItem& item : items) with_text = with_text || item.text.has_value();
  if (!with_text) refuse_single_vector_write(db);
  std::vector<StoreItem> batch;
  batch.reserve(items.size());
  for (ParsedItem& item : items) {
    batch.push_back(
        StoreItem{std::move(item.id), Vector(std::move(item.vector)), std::move(item.metadata), std::move(item.text)});
  }
  std::shared_ptr<VectorDatabaseInner> inner = db.inner;
  SignalWatch watch;
  const std::size_t n = take(released([&] { return inner->database.set_items(std::move(batch)); }));
  warn_if_checkpoint_failed(*inner);
  return PyRef::check(PyLong_FromSize_t(n));
}

PyRef store_delete(VectorDatabase& db, std::vector<std::string>&& ids) {
  std::shared_ptr<VectorDatabaseInner> inner = db.inner;
  // The ids are passed by reference into the unlocked call, which works because they belong to
  // this frame and are not Python objects that another thread could change.
  const std::size_t n = take(released([&] { return inner->database.remove(ids); }));
  warn_if_checkpoint_failed(*inner);
  return PyRef::check(PyLong_FromSize_t(n));
}

PyRef store_delete_by_filter(VectorDatabase& db, const MetadataFilter& filter) {
  std::shared_ptr<VectorDatabaseInner> inner = db.inner;
  const std::size_t n = take(released([&] { return inner->database.remove_by_filter(filter); }));
  warn_if_checkpoint_failed(*inner);
  return PyRef::check(PyLong_FromSize_t(n));
}

PyRef store_count(VectorDatabase& db, const MetadataFilter* filter) {
  std::shared_ptr<VectorDatabaseInner> inner = db.inner;
  // A null filter counts all records, which is how store_len() asks for the size of the database.
  return PyRef::check(PyLong_FromSize_t(take(released([&] { return inner->database.count(filter); }))));
}

// The metadata is converted before the store is entered: converting it may
// run user code (a number's __float__), which must not run while this
// database's access is held.
void store_update(VectorDatabase& db, const std::string& id, std::optional<std::vector<float>>&& vector,
                  PyObject* metadata, std::optional<std::string>&& text) {
  // Checked first, so a refused write fails before the metadata conversion can run user code. A
  // change of metadata alone skips the check.
  if (vector || text) refuse_single_vector_write(db);
  // An unset optional tells the store that the caller did not give this field. That keeps a
  // missing metadata argument apart from an explicit empty dict, which replaces the old metadata
  // with nothing.
  std::optional<Json> given;
  if (metadata != nullptr) given = metadata_arg(metadata, "metadata");
  std::optional<Vector> v;
  if (vector) v = Vector(std::move(*vector));
  std::shared_ptr<VectorDatabaseInner> inner = db.inner;
  take(released([&] { return inner->database.update(id, std::move(v), std::move(given), std::move(text)); }));
  warn_if_checkpoint_failed(*inner);
}

PyRef store_get(VectorDatabase& db, const std::string& id) {
  std::shared_ptr<VectorDatabaseInner> inner = db.inner;
  store::Database::Found record = take(released([&] { return inner->database.get(id); }));
  // A missing id is a normal answer and becomes None, while a failing store has already raised in
  // take().
  if (!record) return PyRef::borrow(Py_None);
  return record_to_py(id, record->first, record->second);
}

PyRef store_get_batch(VectorDatabase& db, const std::vector<std::string>& ids) {
  std::shared_ptr<VectorDatabaseInner> inner = db.inner;
  std::vector<store::Database::Found> found = take(released([&] { return inner->database.get_batch(ids); }));
  // The list is created at its full length with empty slots, so each must be filled before the
  // list is handed out. If a conversion throws midway, dropping the list is still fine, since list
  // deallocation accepts null slots.
  PyRef list = PyRef::check(PyList_New(static_cast<Py_ssize_t>(ids.size())));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Results are matched to ids by position: for ["a", "x"] with "x" missing, the list is [{...},
    // None].
    PyRef entry = found[i] ? record_to_py(ids[i], found[i]->first, found[i]->second)
                           : PyRef::borrow(Py_None);
    // PyList_SET_ITEM takes over the reference, hence release(); keeping it in entry as well would
    // drop it twice.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), entry.release());
  }
  return list;
}

bool store_contains(VectorDatabase& db, const std::string& id) {
  std::shared_ptr<VectorDatabaseInner> inner = db.inner;
  return take(released([&] { return inner->database.contains(id); }));
}

PyRef store_ef_search(VectorDatabase& db) {
  std::shared_ptr<VectorDatabaseInner> inner = db.inner;
  return PyRef::check(PyLong_FromSize_t(take(released([&] { return inner->database.ef_search(); }))));
}

// Runs alone: waits, interpreter lock released, for the writes in flight
// and for the graph to take the records written so far.
void store_set_ef_search(VectorDatabase& db, std::uint64_t n) {
  std::shared_ptr<VectorDatabaseInner> inner = db.inner;
  // Clamps instead of truncating where size_t is narrower than 64 bits. With a 32-bit size_t,
  // 4294967306 would be cut to 10 by a plain cast; here it becomes 4294967295. With a 64-bit
  // size_t the value is unchanged.
  const auto ef = static_cast<std::size_t>(std::min<std::uint64_t>(n, SIZE_MAX));
  take(released([&] { return inner->database.set_ef_search(ef); }));
}

std::size_t store_len(VectorDatabase& db) {
  std::shared_ptr<VectorDatabaseInner> inner = db.inner;
  return take(released([&] { return inner->database.count(nullptr); }));
}

PyRef store_items(VectorDatabase& db) {
  std::shared_ptr<VectorDatabaseInner> inner = db.inner;
  SignalWatch watch;
  // The store first copies out all records without the interpreter lock, and the Python objects
  // are built from that copy afterwards. Both exist until the function returns, so a large
  // database needs memory for the two at once.
  std::vector<StoreItem> items = take(released([&] { return inner->database.items(); }));
  // A signal that arrived during the unlocked call is acted on here, before the long conversion
  // starts.
  watch.raise_if_requested();
  PyRef list = PyRef::check(PyList_New(static_cast<Py_ssize_t>(items.size())));
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Building the dicts holds the interpreter lock for as long as there are records, so signals
    // are looked at along the way. If this throws, the partly filled list is released.
    check_signals_every(i);
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                    record_to_py(items[i].id, items[i].vector.data, items[i].metadata).release());
  }
  return list;
}

// ---- set() -------------------------------------------------------------------

constexpr const char* SET_NAMES[] = {"id_or_items", "vector", "metadata", "ids", "vectors",
                                     "metadatas", "document", "documents"};
// Eight names, of which the first three may be passed by position and none is required. The order
// of SET_NAMES fixes the indexes a[0] to a[7] used in set().
constexpr Signature SET_SIG{"set", SET_NAMES, 8, 3, 0};

const char* const NO_EMBEDDING =
    "No embedding function configured. Pass embedding_fn to open() or provide vectors directly.";

// Accepts four forms and tries them in this order: ids with documents, ids with vectors, a str id,
// a list of items. The arguments are converted before the form is chosen, so a value of the wrong
// type raises even where the chosen form would not use it.
PyObject* set(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[8];
  parse_args(SET_SIG, args, nargs, kwnames, a);
  // None and a missing argument are treated alike from here on, as a null pointer.
  PyObject* id_or_items = absent(a[0]) ? nullptr : a[0];
  std::optional<std::vector<float>> vector = arg_opt_f32_sequence(a[1], "vector");
  PyObject* metadata = arg_opt_dict(a[2], "metadata");
  std::optional<std::vector<std::string>> ids = arg_opt_string_list(a[3], "ids");
  // A two-dimensional float32 array is read in place, never copied per row.
  std::optional<F32Rows> rows;
  // The view is built inside the optional because F32Array can be neither copied nor moved.
  if (!absent(a[4])) rows.emplace(a[4]);
  // Lists, arrays of other element types and arrays that are not C-contiguous give an invalid
  // view. They drop it and take the general conversion below, so at most one of rows and vectors
  // is set.
  if (rows && !rows->valid()) rows.reset();
  std::optional<std::vector<std::vector<float>>> vectors =
      rows ? std::nullopt : arg_opt_f32_rows(a[4], "vectors");
  const bool has_vectors = rows || vectors;
  PyObject* metadatas = arg_opt_list(a[5], "metadatas");
  std::optional<std::string> document = arg_opt_string(a[6], "document");
  std::optional<std::vector<std::string>> documents = arg_opt_string_list(a[7], "documents");
  VectorDatabase& db = db_of(self);

  // Refuses before the lengths are compared and, above all, before the embedding function is
  // called, so a write that cannot succeed does not cost an embedding run. A list of items is not
  // checked here because multi-vector databases accept that form.
  if ((ids && (documents || has_vectors)) || (id_or_items != nullptr && PyUnicode_Check(id_or_items))) {
    refuse_single_vector_write(db);
  }
  // One metadata dict per id: a shorter list would leave records without
  // their metadata, a longer one has entries that belong to no id.
  auto check_metadatas = [&] {
    // Reads ids without testing it, so it may be called only in the branches that have established
    // that ids is set.
    if (metadatas != nullptr && static_cast<std::size_t>(PyList_GET_SIZE(metadatas)) != ids->size()) {
      raise_invalid("ids and metadatas must have same length: " + std::to_string(ids->size()) + " vs " +
                    std::to_string(PyList_GET_SIZE(metadatas)));
    }
  };
  if (ids && documents) {
    if (ids->size() != documents->size()) {
      raise_invalid("ids and documents must have same length: " +
                                  std::to_string(ids->size()) + " vs " +
                                  std::to_string(documents->size()));
    }
    if (has_vectors) raise_invalid("Cannot provide both vectors and documents");
    // The checks on the arguments come before the embedding call, which runs user code and may be
    // slow.
    check_metadatas();
    if (!db.embedding_fn) raise_invalid(NO_EMBEDDING);
    std::vector<std::vector<float>> embedded = call_embedding_fn(db.embedding_fn.get(), *documents);
    std::vector<BatchItem> batch = zip_batch(*ids, std::move(embedded), metadatas);
    return store_set_batch(db, std::move(batch)).release();
  }
  if (ids && has_vectors) {
    // The count comes from whichever representation was chosen: the array's first dimension or the
    // number of converted rows.
    const std::size_t count = rows ? rows->count() : vectors->size();
    if (ids->size() != count) {
      raise_invalid("ids and vectors must have same length: " +
                                  std::to_string(ids->size()) + " vs " + std::to_string(count));
    }
    check_metadatas();
    if (rows) {
      // Without metadatas the records carry none: no empty object per row.
      std::vector<Json> metadata = metadatas != nullptr ? metadata_of(metadatas, count) : std::vector<Json>();
      // rows stays alive in this frame until the store has finished reading the array in place.
      return store_set_rows(db, std::move(*ids), *rows, std::move(metadata)).release();
    }
    std::vector<BatchItem> batch = zip_batch(*ids, std::move(*vectors), metadatas);
    return store_set_batch(db, std::move(batch)).release();
  }
  if (id_or_items != nullptr) {
    if (PyUnicode_Check(id_or_items)) {
      std::string id = arg_string(id_or_items, "id_or_items");
      // These tests ask whether an argument was given, not whether it has content, so an empty
      // document string still counts as a document.
      if (vector && document) raise_invalid("Cannot provide both vector and document");
      std::vector<float> v;
      if (vector) {
        v = std::move(*vector);
      } else if (document) {
        if (!db.embedding_fn) raise_invalid(NO_EMBEDDING);
        // front() is valid because call_embedding_fn() checks that one vector came back for the
        // one document sent.
        v = std::move(call_embedding_fn(db.embedding_fn.get(), {*document}).front());
      } else {
        raise_invalid("vector or document required when id is a string");
      }
      // Missing metadata is stored as an empty object here, whereas the array form may store none
      // at all. Readers see no difference, since record_to_py() shows JSON null as an empty dict.
      Json meta = metadata != nullptr ? metadata_arg(metadata, "metadata") : Json::object();
      return store_set_one(db, id, std::move(v), std::move(meta)).release();
    }
    // Lists and their subclasses pass; a tuple or a generator ends in the TypeError below.
    if (PyList_Check(id_or_items)) {
      if (db.is_multi_vector) {
        std::vector<ParsedMultiVecItem> items = parse_multi_vec_items(id_or_items);
        return store_set_multi(db, std::move(items)).release();
      }
      std::vector<ParsedItem> items = parse_batch_items_with_text(id_or_items);
      // The documents of all items are embedded in one call. A list in which no item has a
      // document needs no embedding function.
      std::vector<std::string> docs;
      for (const ParsedItem& item : items) {
        if (item.document) docs.push_back(*item.document);
      }
      if (!docs.empty()) {
        if (!db.embedding_fn) raise_invalid(NO_EMBEDDING);
        std::vector<std::vector<float>> embedded = call_embedding_fn(db.embedding_fn.get(), docs);
        std::size_t j = 0;
        for (ParsedItem& item : items) {
          // j advances only for items with a document, which keeps it in step with docs. For
          // [document A, vector, document B] the function gets [A, B], embedded[0] goes to the
          // first item and embedded[1] to the third.
          if (item.document) item.vector = std::move(embedded[j++]);
        }
      }
      return store_set_items(db, std::move(items)).release();
    }
    raise(PyExc_TypeError, "argument 'id_or_items': expected a str id or a list of item dicts, got '" +
                               type_name(id_or_items) + "'");
  }
  // Reached when no form is complete, for example set(ids=["a"]) without vectors or documents.
  raise_invalid(
        "set() requires either (id, vector) or a list of items or (ids=, vectors=)");
}

// ---- delete(), delete_by_filter() ------------------------------------------------

constexpr const char* IDS_NAMES[] = {"ids"};
constexpr Signature DELETE_SIG{"delete", IDS_NAMES, 1, 1, 1};

PyObject* delete_(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  parse_args(DELETE_SIG, args, nargs, kwnames, a);
  // A str is itself a sequence of one-character strs, so a lone one has to be allowed explicitly:
  // delete("ab") means the single id "ab". get_batch() does not allow it, as its result is a list
  // with one entry per id.
  std::vector<std::string> ids = arg_ids(a[0], "ids", /*one_str_allowed=*/true);
  return store_delete(db_of(self), std::move(ids)).release();
}

constexpr const char* FILTER_NAMES[] = {"filter"};
constexpr Signature DELETE_BY_FILTER_SIG{"delete_by_filter", FILTER_NAMES, 1, 1, 1};

PyObject* delete_by_filter(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  PyObject* a[1];
  parse_args(DELETE_BY_FILTER_SIG, args, nargs, kwnames, a);
  PyObject* filter_dict = arg_dict(a[0], "filter");
  // The filter is parsed into the store's own form while the interpreter lock is held, so the
  // unlocked call touches no Python object.
  store::MetadataFilter filter = parse_filter(filter_dict);
  // A filter without a condition ({} or only empty operator dicts) selects
  // every record: most likely a filter built from nothing by mistake.
  // Deleting everything takes an explicit {"$and": []}.
  const auto* all = std::get_if<store::MetadataFilter::And>(&filter.variant());
  // Once parsed, {} and {"$and": []} are the same empty And, so the caller's dict is consulted for
  // the "$and" key to tell the deliberate request from the accidental one.
  if (all != nullptr && all->filters.empty() && PyDict_GetItemString(filter_dict, "$and") == nullptr) {
    raise_invalid(
        "delete_by_filter() needs a filter with at least one condition; to delete every record, pass "
        "{\"$and\": []}");
  }
  return store_delete_by_filter(db_of(self), filter).release();
}

// ---- count() ------------------------------------------------------------------

constexpr Signature COUNT_SIG{"count", FILTER_NAMES, 1, 1, 0};

PyObject* count(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  parse_args(COUNT_SIG, args, nargs, kwnames, a);
  PyObject* filter_dict = arg_opt_dict(a[0], "filter");
  // None takes the path without a filter. An empty dict is parsed and has no condition either, so
  // it counts every record; the guard of delete_by_filter() is not needed for a read.
  if (filter_dict == nullptr) return store_count(db_of(self), nullptr).release();
  store::MetadataFilter filter = parse_filter(filter_dict);
  return store_count(db_of(self), &filter).release();
}

// ---- update() -----------------------------------------------------------------

constexpr const char* UPDATE_NAMES[] = {"id", "vector", "metadata", "text"};
constexpr Signature UPDATE_SIG{"update", UPDATE_NAMES, 4, 4, 1};

PyObject* update(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[4];
  parse_args(UPDATE_SIG, args, nargs, kwnames, a);
  std::string id = arg_string(a[0], "id");
  std::optional<std::vector<float>> vector = arg_opt_f32_sequence(a[1], "vector");
  PyObject* metadata = arg_opt_dict(a[2], "metadata");
  std::optional<std::string> text = arg_opt_string(a[3], "text");
  // metadata is compared with null, not tested for content, so update(id, metadata={}) is a valid
  // request that empties the metadata.
  if (!vector && metadata == nullptr && !text) {
    raise_invalid("update() requires at least one of vector, metadata, or text");
  }
  if (vector || text) refuse_single_vector_write(db_of(self));
  store_update(db_of(self), id, std::move(vector), metadata, std::move(text));
  Py_RETURN_NONE;
}

// ---- get(), get_batch(), exists() -----------------------------------------------

constexpr const char* ID_NAMES[] = {"id"};
constexpr Signature GET_SIG{"get", ID_NAMES, 1, 1, 1};
constexpr Signature EXISTS_SIG{"exists", ID_NAMES, 1, 1, 1};
constexpr Signature GET_BATCH_SIG{"get_batch", IDS_NAMES, 1, 1, 1};

PyObject* get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  parse_args(GET_SIG, args, nargs, kwnames, a);
  std::string id = arg_string(a[0], "id");
  return store_get(db_of(self), id).release();
}

PyObject* get_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  parse_args(GET_BATCH_SIG, args, nargs, kwnames, a);
  std::vector<std::string> ids = arg_ids(a[0], "ids", /*one_str_allowed=*/false);
  return store_get_batch(db_of(self), ids).release();
}

PyObject* exists(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  parse_args(EXISTS_SIG, args, nargs, kwnames, a);
  std::string id = arg_string(a[0], "id");
  return PyBool_FromLong(store_contains(db_of(self), id) ? 1 : 0);
}

bool contains(PyObject* self, PyObject* key) {
  std::string id = arg_string(key, "key");
  return store_contains(db_of(self), id);
}

// ---- Context manager ------------------------------------------------------------

PyObject* enter(PyObject* self) {
  std::shared_ptr<VectorDatabaseInner> inner = db_of(self).inner;
  // Entering a with block on a closed database raises here, before the body has run.
  take(released([&] { return inner->database.check_open(); }));
  return Py_NewRef(self);
}

constexpr const char* EXIT_NAMES[] = {"_exc_type", "_exc_val", "_exc_tb"};
constexpr Signature EXIT_SIG{"__exit__", EXIT_NAMES, 3, 3, 3};

PyObject* exit_(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  parse_args(EXIT_SIG, args, nargs, kwnames, a);
  // Runs whether or not the block raised, as the three exception arguments are parsed but not
  // used. WhenClosed::Ignore lets a block that closed the database itself end without an error.
  flush_store(db_of(self), WhenClosed::Ignore);
  // A false result tells Python not to suppress an exception raised in the block.
  Py_RETURN_FALSE;
}

// ---- Properties and small readers ---------------------------------------------

PyObject* ef_search_get(PyObject* self) {
  return store_ef_search(db_of(self)).release();
}

void ef_search_set(PyObject* self, PyObject* value) {
  // Python calls a setter with a null value for "del db.ef_search".
  if (value == nullptr) raise(PyExc_AttributeError, "can't delete attribute");
  std::uint64_t n = to_unsigned(value, "ef_search");
  store_set_ef_search(db_of(self), n);
}

PyObject* dimensions_get(PyObject* self) {
  return PyLong_FromSize_t(current_dimensions(db_of(self)));
}

PyObject* is_multi_vector_get(PyObject* self) {
  return PyBool_FromLong(db_of(self).is_multi_vector ? 1 : 0);
}

PyObject* embedding_fn_get(PyObject* self) {
  const PyRef& fn = db_of(self).embedding_fn;
  // Hands out the callable itself with a new reference, or None when there is none.
  return Py_NewRef(fn ? fn.get() : Py_None);
}

PyObject* is_empty(PyObject* self) {
  return PyBool_FromLong(store_len(db_of(self)) == 0 ? 1 : 0);
}

Py_ssize_t length(PyObject* self) {
  return static_cast<Py_ssize_t>(store_len(db_of(self)));
}

bool truth(PyObject* self) {
  // Like len() and is_empty(), this asks the store, so bool(db) raises when the store reports an
  // error and does not pass it off as False.
  return store_len(db_of(self)) != 0;
}

PyObject* ids(PyObject* self) {
  // ids() and iter() share one constructor, and the class id decides which kind of iterator comes
  // out.
  return make_iterator(db_of(self), ClassId::VectorDatabaseIdIterator).release();
}

PyObject* iter(PyObject* self) {
  return make_iterator(db_of(self), ClassId::VectorDatabaseIterator).release();
}

PyObject* items(PyObject* self) {
  return store_items(db_of(self)).release();
}

// <kelvara.VectorDatabase path='fruit' dimensions=4 metric='cosine' count=2>,
// or "... closed>" once closed; never raises for the database's state.
PyObject* repr(PyObject* self) {
  VectorDatabase& db = db_of(self);
  std::shared_ptr<VectorDatabaseInner> inner = db.inner;
  // describe() returns a plain summary and no StoreResult, so there is no error to raise. The
  // closed flag, the count and the dimension all come from this one summary and therefore agree
  // with each other.
  const store::Database::Summary summary = released([&] { return inner->database.describe(); });
  const bool closed = summary.closed;
  const Metric metric = inner->database.metric();
  const std::size_t count = summary.count;
  // "replace" turns path bytes that are not valid UTF-8 into replacement characters, where strict
  // decoding would make repr() raise.
  PyRef path = PyRef::check(
      PyUnicode_DecodeUTF8(db.path.data(), static_cast<Py_ssize_t>(db.path.size()), "replace"));
  const std::size_t dims = current_dimensions(db, summary);
  if (closed) return PyUnicode_FromFormat("<kelvara.VectorDatabase path=%R dimensions=%zu closed>", path.get(), dims);
  // %s needs a null-terminated string, which the temporary std::string supplies; it lives until
  // the end of this full expression, so the pointer is valid during formatting.
  return PyUnicode_FromFormat("<kelvara.VectorDatabase path=%R dimensions=%zu metric='%s' count=%zu>", path.get(),
                              dims, std::string(metric.option_name()).c_str(), count);
}

PyObject* stats(PyObject* self) {
  VectorDatabase& db = db_of(self);
  std::shared_ptr<VectorDatabaseInner> inner = db.inner;
  // Unlike repr(), this goes through take(), so an error from the store is raised.
  const store::Database::Summary summary = take(released([&] { return inner->database.stats(); }));
  PyRef dict = PyRef::check(PyDict_New());
  PyRef dims = PyRef::check(PyLong_FromSize_t(current_dimensions(db, summary)));
  PyRef n = PyRef::check(PyLong_FromSize_t(summary.count));
  PyRef path = PyRef::check(
      PyUnicode_DecodeUTF8(db.path.data(), static_cast<Py_ssize_t>(db.path.size()), "replace"));
  // PyDict_SetItemString adds its own references, so the PyRefs keep theirs and drop them on
  // return. The chain stops at the first failure, whose Python exception is already pending when
  // PyError is thrown.
  if (PyDict_SetItemString(dict.get(), "dimensions", dims.get()) < 0 ||
      PyDict_SetItemString(dict.get(), "count", n.get()) < 0 ||
      PyDict_SetItemString(dict.get(), "path", path.get()) < 0) {
    throw PyError{};
  }
  return dict.release();
}

// ---- Method table ---------------------------------------------------------------

constexpr int FAST = METH_FASTCALL | METH_KEYWORDS;

// CPython reads the docstring part before "--" as the signature that help() and inspect show. It
// is kept by hand, so a change to a Signature or its names has to be repeated there. A writable
// property takes two entries of the same name, a Getter and a Setter, as ef_search has; the others
// are read-only.
const MethodEntry METHODS[] = {
    {EntryKind::Method, "set", reinterpret_cast<void*>(&fastcall_entry<set>), FAST,
     "set($self, id_or_items=None, vector=None, metadata=None, *, ids=None, vectors=None, "
     "metadatas=None, document=None, documents=None)\n--\n\n"
     "Set (insert or replace) vectors.\n\n"
     "An existing id is replaced. An item with a ``text`` field enables text search, and its "
     "text is also stored in metadata[\"text\"].\n\n"
     "Forms:\n"
     "    set(id, vector, metadata=None)           one record (or document= with embedding_fn)\n"
     "    set([{\"id\": ..., \"vector\": ..., \"metadata\": ..., \"text\": ...}, ...])\n"
     "    set(ids=[...], vectors=[...], metadatas=[...])  (or documents=[...])\n\n"
     "Returns:\n    The number of vectors inserted or updated."},
    {EntryKind::Method, "delete", reinterpret_cast<void*>(&fastcall_entry<delete_>), FAST,
     "delete($self, ids)\n--\n\n"
     "Delete vectors by ID.\n\n"
     "Accepts one id string or a list of ids; missing ids are skipped silently.\n\n"
     "Returns:\n    The number of vectors deleted."},
    {EntryKind::Method, "delete_by_filter",
     reinterpret_cast<void*>(&fastcall_entry<delete_by_filter>), FAST,
     "delete_by_filter($self, filter)\n--\n\n"
     "Delete vectors matching a metadata filter.\n\n"
     "The filter uses the syntax of search().\n\n"
     "Returns:\n    The number of vectors deleted."},
    {EntryKind::Method, "count", reinterpret_cast<void*>(&fastcall_entry<count>), FAST,
     "count($self, filter=None)\n--\n\n"
     "Count vectors, optionally filtered by metadata.\n\n"
     "Without a filter this equals len(db)."},
    {EntryKind::Method, "update", reinterpret_cast<void*>(&fastcall_entry<update>), FAST,
     "update($self, id, vector=None, metadata=None, text=None)\n--\n\n"
     "Update vector, metadata, and/or text for existing ID.\n\n"
     "At least one of vector, metadata or text is required (InvalidArgumentError otherwise). "
     "New metadata replaces the old entirely; new text is re-indexed. A missing id raises "
     "NotFoundError."},
    {EntryKind::Method, "get", reinterpret_cast<void*>(&fastcall_entry<get>), FAST,
     "get($self, id)\n--\n\n"
     "Get vector by ID.\n\n"
     "Returns:\n    A dict with keys \"id\", \"vector\" and \"metadata\", or None when the id "
     "does not exist."},
    {EntryKind::Method, "get_batch", reinterpret_cast<void*>(&fastcall_entry<get_batch>), FAST,
     "get_batch($self, ids)\n--\n\n"
     "Get multiple vectors by ID.\n\n"
     "Returns:\n    One result per id, in input order: a dict as get() returns, or None for a "
     "missing id."},
    {EntryKind::Method, "__enter__", reinterpret_cast<void*>(&noargs_entry<enter>), METH_NOARGS,
     "__enter__($self)\n--\n\n"
     "Context manager entry - returns self for `with` statement."},
    {EntryKind::Method, "__exit__", reinterpret_cast<void*>(&fastcall_entry<exit_>), FAST,
     "__exit__($self, _exc_type, _exc_val, _exc_tb)\n--\n\n"
     "Context manager exit - flushes changes on exit.\n\n"
     "Called automatically when exiting a `with` block.\n"
     "Flushes pending changes to disk for persistent databases."},
    {EntryKind::Getter, "ef_search", reinterpret_cast<void*>(&getter_entry<ef_search_get>), 0,
     "ef_search property - controls the search quality/speed tradeoff.\n\n"
     "Higher values give better recall but slower search."},
    {EntryKind::Setter, "ef_search", reinterpret_cast<void*>(&setter_entry<ef_search_set>), 0,
     ""},
    {EntryKind::Getter, "dimensions", reinterpret_cast<void*>(&getter_entry<dimensions_get>), 0,
     "Get database dimensions.\n\nReturns:\n    The dimensionality of the vectors, as an int."},
    {EntryKind::Getter, "is_multi_vector",
     reinterpret_cast<void*>(&getter_entry<is_multi_vector_get>), 0,
     "Whether this is a multi-vector store, for late-interaction retrieval."},
    {EntryKind::Getter, "embedding_fn", reinterpret_cast<void*>(&getter_entry<embedding_fn_get>),
     0, "The embedding function, if configured."},
    {EntryKind::Method, "is_empty", reinterpret_cast<void*>(&noargs_entry<is_empty>), METH_NOARGS,
     "is_empty($self)\n--\n\nCheck if database is empty."},
    {EntryKind::Method, "ids", reinterpret_cast<void*>(&noargs_entry<ids>), METH_NOARGS,
     "ids($self)\n--\n\n"
     "Iterate over all vector IDs (without loading vector data).\n\n"
     "Returns:\n    A lazy iterator of id strings."},
    {EntryKind::Method, "items", reinterpret_cast<void*>(&noargs_entry<items>), METH_NOARGS,
     "items($self)\n--\n\n"
     "Get all items as list of dicts.\n\n"
     "Each dict has the keys \"id\", \"vector\" and \"metadata\"."},
    {EntryKind::Method, "exists", reinterpret_cast<void*>(&fastcall_entry<exists>), FAST,
     "exists($self, id)\n--\n\n"
     "Check if an ID exists in the database.\n\n"
     "True only for an id that exists and is not deleted."},
    {EntryKind::Method, "stats", reinterpret_cast<void*>(&noargs_entry<stats>), METH_NOARGS,
     "stats($self)\n--\n\n"
     "Get database statistics.\n\n"
     "Returns:\n    A dict with \"dimensions\", \"count\" and \"path\"."},
};

// The bool and contains slots spare Python its fallbacks: without them, truth would be taken from
// the length and "in" would walk the iterator record by record. traverse and clear stand here
// without a wrapper because they already have the signatures CPython expects.
const SlotEntry SLOTS[] = {
    {Py_mp_length, reinterpret_cast<void*>(&length_entry<length>)},
    {Py_nb_bool, reinterpret_cast<void*>(&truth_entry<truth>)},
    {Py_sq_contains, reinterpret_cast<void*>(&contains_entry<contains>)},
    {Py_tp_iter, reinterpret_cast<void*>(&self_entry<iter>)},
    {Py_tp_repr, reinterpret_cast<void*>(&self_entry<repr>)},
    {Py_tp_traverse, reinterpret_cast<void*>(&traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(&clear)},
};

MethodTable TABLE{METHODS, std::size(METHODS), SLOTS, std::size(SLOTS)};
// Runs during static initialization and keeps to the address of TABLE, which is defined just above
// it and lives as long as the module's code.
const TableRegistration REGISTRATION(ClassId::VectorDatabase, &TABLE);

}  // namespace

}  // namespace kelvara::python
