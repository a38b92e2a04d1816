/*
 * Builds and steps the iterators over a database. make_iterator() copies the live ids and stores
 * them with a shared hold on the database state; the two next functions then walk that copy and
 * ask the database about each id in turn. The position is advanced under the interpreter lock,
 * before the lock is released for the lookup. The C++ members sit in memory that Python allocates,
 * so they are constructed and destroyed by hand.
 */
#include "iterators.h"

#include <new>

#include "conversions.h"

namespace kelvara::python {

const char* const RECORD_ITERATOR_DOC =
    "Lazy iterator for VectorDatabase items.\n\n"
    "Iterating a database (``for item in db:``) yields the records one at a time from a "
    "snapshot of the ids. Records deleted during the iteration are skipped.";

const char* const ID_ITERATOR_DOC =
    "Lazy iterator for VectorDatabase IDs.\n\n"
    "Iterates over the ids one at a time from a snapshot; ids deleted during the iteration "
    "are skipped.";

void iterator_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto* it = reinterpret_cast<IteratorObject*>(self);
  // Python frees only raw memory, so the members built with placement new must be destroyed before
  // tp_free.
  it->inner.~shared_ptr();
  it->ids.~vector();
  type->tp_free(self);
  // An instance of a heap type owns a reference to its type. It is dropped last, through the
  // pointer saved above, because `self` is already gone.
  Py_DECREF(type);
}

PyRef make_iterator(VectorDatabase& db, ClassId cls) {
  std::shared_ptr<VectorDatabaseInner> inner = db.inner;
  // The snapshot comes before the allocation: a failure here leaves no object whose deallocator
  // would destroy members never constructed.
  std::vector<std::string> snapshot = take(released([&] { return inner->database.ids(); }));
  PyTypeObject* type = class_type(cls);
  PyObject* obj = PyType_GenericAlloc(type, 0);
  if (obj == nullptr) throw_current();
  auto* it = reinterpret_cast<IteratorObject*>(obj);
  new (&it->inner) std::shared_ptr<VectorDatabaseInner>(db.inner);
  new (&it->ids) std::vector<std::string>(std::move(snapshot));
  it->index = 0;
  return PyRef::steal(obj);
}

namespace {

IteratorObject* iter_of(PyObject* self) { return reinterpret_cast<IteratorObject*>(self); }

// An iterator returns itself from iter(), as a new reference, so a loop resumes where the last one
// stopped.
PyObject* self_iter(PyObject* self) { return Py_NewRef(self); }

PyObject* next_id(PyObject* self) {
  IteratorObject* it = iter_of(self);
  std::shared_ptr<VectorDatabaseInner> inner = it->inner;
  while (it->index < it->ids.size()) {
    // A copy: another thread may step the iterator while this one waits.
    const std::string id = it->ids[it->index++];
    // With ids a, b, c and b deleted after the snapshot, the calls yield a, then c.
    if (take(released([&] { return inner->database.contains(id); }))) {
      return PyUnicode_DecodeUTF8(id.data(), static_cast<Py_ssize_t>(id.size()), "replace");
    }
  }
  return nullptr;  // exhausted: the interpreter raises StopIteration
}

PyObject* next_record(PyObject* self) {
  IteratorObject* it = iter_of(self);
  std::shared_ptr<VectorDatabaseInner> inner = it->inner;
  while (it->index < it->ids.size()) {
    // A copy: another thread may step the iterator while this one waits.
    const std::string id = it->ids[it->index++];
    // One lookup both tests and reads the record, so no deletion can fall between the two.
    store::Database::Found record = take(released([&] { return inner->database.get(id); }));
    if (record) return record_to_py(id, record->first, record->second).release();
  }
  return nullptr;
}

const SlotEntry ID_SLOTS[] = {
    {Py_tp_iter, reinterpret_cast<void*>(&self_entry<self_iter>)},
    {Py_tp_iternext, reinterpret_cast<void*>(&self_entry<next_id>)},
};
const SlotEntry RECORD_SLOTS[] = {
    {Py_tp_iter, reinterpret_cast<void*>(&self_entry<self_iter>)},
    {Py_tp_iternext, reinterpret_cast<void*>(&self_entry<next_record>)},
};

MethodTable RECORD_TABLE{nullptr, 0, RECORD_SLOTS, std::size(RECORD_SLOTS)};
MethodTable ID_TABLE{nullptr, 0, ID_SLOTS, std::size(ID_SLOTS)};
const TableRegistration RECORD_REGISTRATION(ClassId::VectorDatabaseIterator, &RECORD_TABLE);
const TableRegistration ID_REGISTRATION(ClassId::VectorDatabaseIdIterator, &ID_TABLE);

}  // namespace

}  // namespace kelvara::python
