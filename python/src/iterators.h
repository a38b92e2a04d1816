// The two iterator classes: VectorDatabaseIdIterator (from ids()) yields ids,
// VectorDatabaseIterator (from iterating a database) yields record dicts.
// Both walk a snapshot of the live ids taken when they are made, look each id
// up again when it is reached (one call of the database's face, interpreter
// lock released), and skip ids that are no longer live. Two threads may step
// one iterator: each takes the next position with the interpreter lock held.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "binding.h"
#include "database.h"

namespace kelvara::python {

struct IteratorObject {
  PyObject_HEAD
  std::shared_ptr<VectorDatabaseInner> inner;  // keeps the database state alive
  std::vector<std::string> ids;                // the snapshot, in slot order
  std::size_t index;                           // next id to examine; never decreases (interpreter lock held)
};

extern const char* const RECORD_ITERATOR_DOC;
extern const char* const ID_ITERATOR_DOC;

void iterator_dealloc(PyObject* self);

// A new iterator of class `cls` over a snapshot of `db`'s live ids.
PyRef make_iterator(VectorDatabase& db, ClassId cls);

}  // namespace kelvara::python
