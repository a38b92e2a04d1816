// Named collections: collection(), collections() and delete_collection().
// A collection called N of a database at P is the database at
// P/collections/N, with its own data file and log.

#include <utility>

#include "args.h"
#include "conversions.h"
#include "database.h"

namespace kelvara::python {

namespace {

VectorDatabase& db_of(PyObject* self) { return as_database(self)->db; }

// Longest collection name, in bytes of UTF-8: its files' names (the name
// with ".kelv", ".wal", ".segments", a log's ".wal.damaged-{n}" of up to
// 33 bytes) must fit the 255 bytes a file name may take.
constexpr std::size_t MAX_COLLECTION_NAME_BYTES = 200;

// Empty, longer than MAX_COLLECTION_NAME_BYTES, or a character that is
// neither "_" nor alphanumeric in Unicode's sense: InvalidArgumentError. So
// a name can never leave the collections directory, and its files can be
// made.
void check_name(PyObject* name_obj, const std::string& name) {
  if (name.empty()) raise_invalid("Collection name cannot be empty");
  if (name.size() > MAX_COLLECTION_NAME_BYTES) {
    raise_invalid("Collection name must be at most " + std::to_string(MAX_COLLECTION_NAME_BYTES) +
                  " bytes in UTF-8, got " + std::to_string(name.size()));
  }
  Py_ssize_t n = PyUnicode_GET_LENGTH(name_obj);
  int kind = PyUnicode_KIND(name_obj);
  const void* data = PyUnicode_DATA(name_obj);
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (c != '_' && !Py_UNICODE_ISALNUM(c)) {
      raise_invalid(
            "Collection name must contain only alphanumeric characters and underscores");
    }
  }
}

void require_persistent(const VectorDatabase& db) {
  if (!db.is_persistent) raise_invalid("Collections require persistent storage");
}

// Opens (creating when missing) the collection's store; a collection
// inherits the parent's dimension and, unless given one, its embedding
// function.
PyRef open_collection(VectorDatabase& parent, const std::string& name, PyObject* embedding_fn) {
  VectorStore store = take(VectorStore::open_collection(parent.path, name, parent.dimensions));
  warn_about_set_aside_log(store);
  warn_about_replayed_log(store);
  warn_about_rebuilt_graph(store);
  warn_about_rebuilt_text_index(store);
  VectorDatabase db;
  db.inner = std::make_shared<VectorDatabaseInner>(std::move(store));
  db.path = VectorStore::collection_path(parent.path, name);
  db.dimensions = parent.dimensions;
  db.is_persistent = true;
  db.is_multi_vector = false;
  db.embedding_fn = PyRef::borrow(embedding_fn != nullptr ? embedding_fn : parent.embedding_fn.get());
  return make_database_object(std::move(db));
}

// Raises "Database is closed" when `db` was closed.
void require_open(VectorDatabase& db) {
  std::shared_ptr<VectorDatabaseInner> inner = db.inner;
  take(released([&] { return inner->database.check_open(); }));
}

// A cached collection object that was closed on its own is replaced by a
// newly opened one.
// Waits for nothing: it is asked under the cache's lock.
bool is_closed(PyObject* collection) { return as_database(collection)->db.inner->database.is_closed(); }

constexpr const char* COLLECTION_NAMES[] = {"name", "embedding_fn"};
constexpr Signature COLLECTION_SIG{"collection", COLLECTION_NAMES, 2, 2, 1};

PyObject* collection(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  parse_args(COLLECTION_SIG, args, nargs, kwnames, a);
  std::string name = arg_string(a[0], "name");
  PyObject* embedding_fn = arg_opt_callable(a[1], "embedding_fn");
  VectorDatabase& db = db_of(self);
  check_name(a[0], name);
  require_persistent(db);
  require_open(db);
  CollectionsCache& cache = *db.collections_cache;
  {
    std::shared_lock lock(cache.lock);
    auto it = cache.map.find(name);
    if (it != cache.map.end() && !is_closed(it->second.get())) return Py_NewRef(it->second.get());
  }
  // The object is made, and a losing duplicate dropped, outside the cache
  // lock: creating or freeing a Python object can run a finalizer that calls
  // back into this database.
  PyRef object = open_collection(db, name, embedding_fn);
  PyRef existing;
  PyRef replaced;  // a closed object, dropped after the lock is given back
  {
    std::unique_lock lock(cache.lock);
    auto it = cache.map.find(name);
    if (it == cache.map.end()) {
      cache.map.emplace(name, PyRef::borrow(object.get()));
    } else if (is_closed(it->second.get())) {
      replaced = std::exchange(it->second, PyRef::borrow(object.get()));
    } else {
      existing = PyRef::borrow(it->second.get());
    }
  }
  return existing ? existing.release() : object.release();
}

PyObject* collections(PyObject* self) {
  VectorDatabase& db = db_of(self);
  PyRef list = PyRef::check(PyList_New(0));
  if (!db.is_persistent) return list.release();
  require_open(db);
  for (const std::string& name : take(VectorStore::list_collections(db.path))) {
    PyRef s = PyRef::steal(PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "strict"));
    if (!s) {
      PyErr_Clear();  // not valid UTF-8: skipped
      continue;
    }
    if (PyList_Append(list.get(), s.get()) < 0) throw PyError{};
  }
  return list.release();
}

constexpr const char* DELETE_NAMES[] = {"name"};
constexpr Signature DELETE_SIG{"delete_collection", DELETE_NAMES, 1, 1, 1};

PyObject* delete_collection(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  PyObject* a[1];
  parse_args(DELETE_SIG, args, nargs, kwnames, a);
  std::string name = arg_string(a[0], "name");
  VectorDatabase& db = db_of(self);
  require_persistent(db);
  check_name(a[0], name);
  require_open(db);
  // The cached object is closed without a flush (a later flush would write
  // the old records back) and dropped after the cache lock is given back.
  PyRef dropped;
  {
    std::unique_lock lock(db.collections_cache->lock);
    auto it = db.collections_cache->map.find(name);
    if (it != db.collections_cache->map.end()) {
      dropped = std::move(it->second);
      db.collections_cache->map.erase(it);
    }
  }
  if (dropped) {
    // A collection closed already has no files left to release.
    std::shared_ptr<VectorDatabaseInner> old = as_database(dropped.get())->db.inner;
    (void)released([&] { return old->database.discard(); });
  }
  take(VectorStore::delete_collection(db.path, name));
  Py_RETURN_NONE;
}

constexpr int FAST = METH_FASTCALL | METH_KEYWORDS;

const MethodEntry METHODS[] = {
    {EntryKind::Method, "collection", reinterpret_cast<void*>(&fastcall_entry<collection>), FAST,
     "collection($self, name, embedding_fn=None)\n--\n\n"
     "Create or get a named collection.\n\n"
     "A collection is a separate namespace with its own vectors and metadata under the same "
     "database path. The name allows only letters, digits and underscores, at most 200 bytes in "
     "UTF-8; an empty or invalid name raises InvalidArgumentError. The same name returns the "
     "same object. embedding_fn, a callable, defaults to this database's."},
    {EntryKind::Method, "collections", reinterpret_cast<void*>(&noargs_entry<collections>),
     METH_NOARGS,
     "collections($self)\n--\n\n"
     "List all collections in this database.\n\nReturns:\n    A list of collection names."},
    {EntryKind::Method, "delete_collection",
     reinterpret_cast<void*>(&fastcall_entry<delete_collection>), FAST,
     "delete_collection($self, name)\n--\n\n"
     "Delete a collection from this database.\n\n"
     "A missing collection raises NotFoundError; a failed deletion raises StorageError."},
};

MethodTable TABLE{METHODS, std::size(METHODS), nullptr, 0};
const TableRegistration REGISTRATION(ClassId::VectorDatabase, &TABLE);

}  // namespace

}  // namespace kelvara::python
