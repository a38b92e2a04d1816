// VectorDatabase: the Python object through which a program uses one
// database, and the state it shares with its iterators.
//
// Thread safety: VectorDatabaseInner::lock guards the store: the read side
// for lookups, the write side for any change. The interpreter lock is always
// taken before the database lock, never the reverse; methods that release
// the interpreter lock take the database lock afterwards and give it back
// before re-taking the interpreter lock. The Python object itself is guarded
// by its borrow flag (binding.h).
#pragma once

#include <map>
#include <mutex>
#include <memory>
#include <shared_mutex>
#include <string>

#include "binding.h"
#include "store_api.h"

namespace kelvara::python {

struct VectorDatabaseInner {
  std::shared_mutex lock;
  VectorStore store;  // guarded by lock
  // Set by close() on a persistent database (guarded by lock): its store is
  // then an empty in-memory one, so a write would never reach a file.
  bool closed = false;

  explicit VectorDatabaseInner(VectorStore s) : store(std::move(s)) {}
};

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
};

struct DatabaseObject {
  PyObject_HEAD
  BorrowFlag borrow;
  VectorDatabase db;
};

extern const char* const VECTOR_DATABASE_DOC;

void database_dealloc(PyObject* self);

// Moves `db` into a new Python object of class VectorDatabase.
PyRef make_database_object(VectorDatabase&& db);

// The object behind `self` (which is a VectorDatabase instance).
inline DatabaseObject* as_database(PyObject* self) { return reinterpret_cast<DatabaseObject*>(self); }

// Raises RuntimeError when the database was closed; called with the write
// lock and the interpreter lock held.
inline void require_open(const VectorDatabaseInner& inner) {
  if (inner.closed) raise(PyExc_RuntimeError, "Database is closed");
}

// The store's dimension once it has one, else the one the database was
// opened with (0: fixed by the first vector).
std::size_t current_dimensions(VectorDatabase& db);

// Replaces the store by an empty in-memory one without flushing it, which
// releases its files; a persistent database is then closed. Called with the
// write lock held.
void discard_store(VectorDatabaseInner& inner, std::size_t dimensions);

// Flushes the store under the write lock (flush(), __exit__).
void flush_store(VectorDatabase& db);

// Shared read and write access to the store of `inner`.
using ReadLock = std::shared_lock<std::shared_mutex>;
using WriteLock = std::unique_lock<std::shared_mutex>;

}  // namespace kelvara::python
