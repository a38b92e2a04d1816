// VectorDatabase: the Python object through which a program uses one
// database, and the state it shares with its iterators.
//
// Thread safety: the database guards itself (store/database.h): each call
// of its face takes the access it needs and waits, never fails, for the
// calls in flight. The binding keeps no lock over it and no flag of its
// own. Every method converts its arguments with the interpreter lock held,
// releases the interpreter lock around its face call (which touches no
// Python object), and converts the result or raises once it holds the
// interpreter lock again; so the interpreter lock is never awaited while an
// access is held, and user code (an embedding function, a number's
// __float__) never runs while one is held.
#pragma once

#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "binding.h"
#include "conversions.h"
#include "store_api.h"
#include "store/database.h"

namespace kelvara::python {

struct VectorDatabaseInner {
  store::Database database;

  explicit VectorDatabaseInner(VectorStore s) : database(std::move(s)) {}
};

// Raises the Python exception of a store error (interpreter lock held).
[[noreturn]] void raise_store_error(const Error& error);

// Runs `call()`, a call of the database's face, with the interpreter lock
// released, and gives its result (interpreter lock held again).
template <typename Call>
auto released(Call&& call) -> decltype(call()) {
  GilRelease gil;
  return call();
}

// Collection objects handed out, by name (owned references). The map is
// guarded by `lock`; its Python objects are touched only with the
// interpreter lock held.
struct CollectionsCache {
  std::shared_mutex lock;
  std::map<std::string, PyRef> map;
};

struct VectorDatabase {
  std::shared_ptr<VectorDatabaseInner> inner;
  std::string path;
  std::size_t dimensions = 0;
  bool is_persistent = false;
  bool is_multi_vector = false;
  PyRef embedding_fn;  // the user's callable, or empty
  std::unique_ptr<CollectionsCache> collections_cache = std::make_unique<CollectionsCache>();
  // The strings of the metadata keys its results carry (interpreter lock
  // held).
  std::unique_ptr<KeyCache> metadata_keys = std::make_unique<KeyCache>();
};

struct DatabaseObject {
  PyObject_HEAD
  VectorDatabase db;
};

extern const char* const VECTOR_DATABASE_DOC;

void database_dealloc(PyObject* self);

// Moves `db` into a new Python object of class VectorDatabase.
PyRef make_database_object(VectorDatabase&& db);

// The object behind `self` (which is a VectorDatabase instance).
inline DatabaseObject* as_database(PyObject* self) { return reinterpret_cast<DatabaseObject*>(self); }

// The dimension of the vectors a caller passes: the token dimension of a
// multi-vector database, else the store's dimension once it has one, else
// the one the database was opened with.
std::size_t current_dimensions(VectorDatabase& db);
// The same from a summary the caller holds.
std::size_t current_dimensions(VectorDatabase& db, const store::Database::Summary& summary);

// flush(): raises "Database is closed" on a closed database. Leaving a
// `with` block flushes the same way but does nothing on a closed one, so
// that a close() inside the block is fine.
enum class WhenClosed { Raise, Ignore };
void flush_store(VectorDatabase& db, WhenClosed when_closed);

// close(): the database's collections first (each closed in turn), then
// the database itself: flushed, its files released. Every one of them is
// closed even when a flush fails (the log keeps every acknowledged write for
// the next open to replay); the first failure is raised afterwards. A closed
// database stays closed; closing it again does nothing.
void close_database(VectorDatabase& db);

}  // namespace kelvara::python
