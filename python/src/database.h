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
  // Set by close() (guarded by lock): a persistent database's files are
  // released, and every later call raises "Database is closed", in memory
  // as on disk.
  bool closed = false;

  explicit VectorDatabaseInner(VectorStore s) : store(std::move(s)) {}
};

// Shared and exclusive access to the store of a VectorDatabaseInner.
using ReadLock = std::shared_lock<std::shared_mutex>;
using WriteLock = std::unique_lock<std::shared_mutex>;

// Raises ClosedError "Database is closed" (interpreter lock held).
[[noreturn]] void raise_closed();

// The database lock on the side a method needs, taken with the interpreter
// lock held; raises "Database is closed" (the lock given back) when the
// database was closed. Methods that release the interpreter lock test
// `closed` themselves once they hold the lock, and raise after re-taking
// the interpreter lock.
template <typename Lock>
Lock lock_open(VectorDatabaseInner& inner) {
  Lock lock(inner.lock);
  if (inner.closed) {
    lock.unlock();
    raise_closed();
  }
  return lock;
}
inline ReadLock read_open(VectorDatabaseInner& inner) { return lock_open<ReadLock>(inner); }
inline WriteLock write_open(VectorDatabaseInner& inner) { return lock_open<WriteLock>(inner); }

// Runs `body(store)` with the interpreter lock released and the database
// lock of type `Lock` held, for store work that touches no Python object.
// When the database was closed `body` does not run, and "Database is
// closed" is raised once the interpreter lock is held again.
template <typename Lock, typename Body>
void with_store_released(VectorDatabaseInner& inner, Body&& body) {
  bool closed = false;
  {
    GilRelease gil;
    Lock lock(inner.lock);
    closed = inner.closed;
    if (!closed) body(inner.store);
  }
  if (closed) raise_closed();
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

// The dimension of the vectors a caller passes: the token dimension of a
// multi-vector database, else the store's dimension once it has one, else
// the one the database was opened with.
std::size_t current_dimensions(VectorDatabase& db);

// Replaces the store by an empty in-memory one without flushing it, which
// releases its files; a persistent database is then closed. Called with the
// write lock held.
void discard_store(VectorDatabaseInner& inner);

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
