// VectorDatabase: the Python object through which a program uses one
// database, and the state it shares with its iterators.
//
// Thread safety: the store guards itself (store/concurrency.h); the binding
// keeps no lock of its own over it. Every method enters the store through
// one of its accesses (read, write or exclusive) and releases the
// interpreter lock around store work that touches no Python object. The
// interpreter lock is always taken before a store access, never the
// reverse: an access is given back before the interpreter lock is taken
// again. The Python object itself is guarded by its borrow flag (binding.h).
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

namespace kelvara::python {

struct VectorDatabaseInner {
  VectorStore store;

  explicit VectorDatabaseInner(VectorStore s) : store(std::move(s)) {}
};

using ReadAccess = VectorStore::ReadAccess;
using WriteAccess = VectorStore::WriteAccess;
using ExclusiveAccess = VectorStore::ExclusiveAccess;
using MaintenanceAccess = VectorStore::MaintenanceAccess;

// Raises ClosedError "Database is closed" (interpreter lock held).
[[noreturn]] void raise_closed();
// Raises the Python exception of a store error (interpreter lock held).
[[noreturn]] void raise_store_error(const Error& error);

// The store's access of a kind, taken with the interpreter lock held, for
// short work that builds Python objects; raises "Database is closed" when the
// database was closed.
template <typename Access>
Access open_or_raise(StoreResult<Access> access) {
  if (!access.ok()) raise_store_error(access.error());
  return std::move(access).value();
}
inline ReadAccess read_open(VectorDatabaseInner& inner) { return open_or_raise(inner.store.read_access()); }
inline WriteAccess write_open(VectorDatabaseInner& inner) { return open_or_raise(inner.store.write_access()); }
inline ExclusiveAccess exclusive_open(VectorDatabaseInner& inner) {
  return open_or_raise(inner.store.exclusive_access());
}

// The kind of access a store call needs (Maintenance: flush and compact,
// which searches run beside).
enum class Access { Read, Write, Exclusive, Maintenance };

// Runs `body(store)` with the interpreter lock released and the store's
// access of kind `kind` held, for store work that touches no Python object.
// When the access is refused (a closed database) `body` does not run, and
// the error is raised once the interpreter lock is held again.
template <Access kind, typename Body>
void with_store_released(VectorDatabaseInner& inner, Body&& body) {
  std::optional<Error> refused;
  {
    GilRelease gil;
    VectorStore& store = inner.store;
    const auto run = [&](auto access) {
      if (!access.ok()) {
        refused = std::move(access).error();
        return;
      }
      body(store);
    };
    if constexpr (kind == Access::Read) {
      run(store.read_access());
    } else if constexpr (kind == Access::Write) {
      run(store.write_access());
    } else if constexpr (kind == Access::Exclusive) {
      run(store.exclusive_access());
    } else {
      run(store.maintenance_access());
    }
  }
  if (refused) raise_store_error(*refused);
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
// releases its files; a persistent database is then closed. Called with
// exclusive access held.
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
