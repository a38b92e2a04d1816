// Methods that manage the database as a whole: flush(), close(), compact(),
// merge_from() and optimize().

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "args.h"
#include "conversions.h"
#include "database.h"
#include "multi_vector.h"
#include "signals.h"

namespace kelvara::python {

namespace {

VectorDatabase& db_of(PyObject* self) { return as_database(self)->db; }

// Each runs with the interpreter lock released: other Python threads go on
// while the database works, or waits for the calls in flight.
std::size_t store_compact(VectorDatabase& db) {
  SignalWatch watch;
  std::shared_ptr<VectorDatabaseInner> inner = db.inner;
  return take(released([&] { return inner->database.compact(); }));
}

std::size_t store_merge_from(VectorDatabase& target, VectorDatabase& source) {
  refuse_single_vector_write(target);
  std::shared_ptr<VectorDatabaseInner> into = target.inner;
  std::shared_ptr<VectorDatabaseInner> from = source.inner;
  return take(released([&] { return into->database.merge_from(from->database); }));
}

std::size_t store_optimize(VectorDatabase& db) {
  std::shared_ptr<VectorDatabaseInner> inner = db.inner;
  return take(released([&] { return inner->database.optimize(); }));
}

bool is_closed_error(const Error& error) { return error.kind() == ErrorKind::Closed; }

}  // namespace

void flush_store(VectorDatabase& db, WhenClosed when_closed) {
  std::shared_ptr<VectorDatabaseInner> inner = db.inner;
  StoreResult<void> flushed = released([&] { return inner->database.flush(); });
  if (!flushed.ok() && is_closed_error(flushed.error()) && when_closed == WhenClosed::Ignore) return;
  take(std::move(flushed));
}

namespace {

// Closes `db` and, first, its collections: each is closed even when a flush
// fails. Gives the first flush failure.
std::optional<Error> close_all(VectorDatabase& db) {
  // Collections live under this database's path: they close with it, and
  // then refuse every call as it does.
  std::vector<PyRef> collections;
  {
    std::shared_lock lock(db.collections_cache->lock);
    for (const auto& [name, object] : db.collections_cache->map) collections.push_back(PyRef::borrow(object.get()));
  }
  std::optional<Error> first;
  for (const PyRef& c : collections) {
    std::optional<Error> failed = close_all(as_database(c.get())->db);
    if (failed && !first) first = std::move(failed);
  }
  std::shared_ptr<VectorDatabaseInner> inner = db.inner;
  StoreResult<void> closed = released([&] { return inner->database.close(); });
  // A database closed already stays closed: closing it again does nothing.
  if (!closed.ok() && !is_closed_error(closed.error()) && !first) first = std::move(closed).error();
  return first;
}

}  // namespace

void close_database(VectorDatabase& db) {
  if (std::optional<Error> failed = close_all(db)) convert_error(*failed);
}

namespace {

PyObject* flush(PyObject* self) {
  flush_store(db_of(self), WhenClosed::Raise);
  Py_RETURN_NONE;
}

PyObject* close(PyObject* self) {
  close_database(db_of(self));
  Py_RETURN_NONE;
}

PyObject* compact(PyObject* self) {
  return PyLong_FromSize_t(store_compact(db_of(self)));
}

constexpr const char* MERGE_NAMES[] = {"other"};
constexpr Signature MERGE_SIG{"merge_from", MERGE_NAMES, 1, 1, 1};

PyObject* merge_from(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  parse_args(MERGE_SIG, args, nargs, kwnames, a);
  PyObject* other = a[0];  // borrowed from the call
  PyTypeObject* type = class_type(ClassId::VectorDatabase);
  if (!PyObject_TypeCheck(other, type)) {
    PyErr_Format(PyExc_TypeError, "argument 'other': '%s' object is not an instance of 'VectorDatabase'",
                 Py_TYPE(other)->tp_name);
    throw PyError{};
  }
  VectorDatabase& target = db_of(self);
  VectorDatabase& source = db_of(other);
  // Refused before the multi-vector check, as the database refuses it.
  if (target.inner == source.inner) {
    raise_invalid("Cannot merge a database into itself");
  }
  // Merged records would arrive without token sets.
  if (target.is_multi_vector) {
    raise_invalid("merge_from into a multi-vector database is not supported");
  }
  return PyLong_FromSize_t(store_merge_from(target, source));
}

PyObject* optimize(PyObject* self) {
  return PyLong_FromSize_t(store_optimize(db_of(self)));
}

constexpr int FAST = METH_FASTCALL | METH_KEYWORDS;

const MethodEntry METHODS[] = {
    {EntryKind::Method, "flush", reinterpret_cast<void*>(&noargs_entry<flush>), METH_NOARGS,
     "flush($self)\n--\n\n"
     "Flush pending changes to disk.\n\n"
     "Also commits text-index changes to its files (text is searchable as soon as it is written)."},
    {EntryKind::Method, "close", reinterpret_cast<void*>(&noargs_entry<close>), METH_NOARGS,
     "close($self)\n--\n\n"
     "Close the database and release file locks.\n\n"
     "Flushes, then replaces the internal store by an empty in-memory one to release its file "
     "handles and locks, so that the same path can be opened again in the same process."},
    {EntryKind::Method, "compact", reinterpret_cast<void*>(&noargs_entry<compact>), METH_NOARGS,
     "compact($self)\n--\n\n"
     "Compact the database by removing deleted records and reclaiming space."},
    {EntryKind::Method, "merge_from", reinterpret_cast<void*>(&fastcall_entry<merge_from>), FAST,
     "merge_from($self, other)\n--\n\n"
     "Merge vectors from another database into this one."},
    {EntryKind::Method, "optimize", reinterpret_cast<void*>(&noargs_entry<optimize>), METH_NOARGS,
     "optimize($self)\n--\n\n"
     "Optimize index for cache-efficient search."},
};

MethodTable TABLE{METHODS, std::size(METHODS), nullptr, 0};
const TableRegistration REGISTRATION(ClassId::VectorDatabase, &TABLE);

}  // namespace

}  // namespace kelvara::python
