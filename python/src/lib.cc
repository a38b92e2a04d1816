// The module initialiser, the panic exception, the error plumbing of the call
// wrappers and the creation of the three class types from their registered
// method tables.

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "binding.h"
#include "conversions.h"
#include "database.h"
#include "iterators.h"
#include "open.h"
#include "types/invariant.h"

namespace kelvara::python {

// ---- Errors ----------------------------------------------------------------

void raise(PyObject* type, const std::string& message) {
  // The error travels in two parts: Python's error indicator holds type and message, while PyError
  // only unwinds the C++ frames up to the wrapper.
  PyErr_SetString(type, message.c_str());
  throw PyError{};
}

// For use after a Python API call has failed. It makes sure an error is set before PyError is
// thrown, since returning failure to the interpreter without one is itself an error.
void throw_current() {
  if (PyErr_Occurred() == nullptr) {
    PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
  }
  throw PyError{};
}

namespace {
PyObject* PANIC_TYPE = nullptr;  // guarded by the interpreter lock; lives for the process
}  // namespace

PyObject* panic_exception_type() {
  if (PANIC_TYPE == nullptr) {
    // Created on first use. If creation fails, the pointer stays null with Python's error set, and
    // the next call tries again.
    PANIC_TYPE = PyErr_NewExceptionWithDoc(
        "kelvara_binding.PanicException",
        "An operation aborted on a broken internal invariant. Derived from BaseException so "
        "that handlers for Exception do not catch it.",
        PyExc_BaseException, nullptr);
  }
  return PANIC_TYPE;
}

void set_panic(const char* message) noexcept {
  PyObject* type = panic_exception_type();
  if (type == nullptr) return;  // the interpreter's error from creating it stays set
  PyErr_SetString(type, message);
}

void set_error_from_current_exception() noexcept {
  try {
    // Rethrows the exception being handled in order to sort it by type, so this function may be
    // called only from inside a catch block; with no active exception, `throw;` terminates the
    // process.
    throw;
  } catch (const PyError&) {
    if (PyErr_Occurred() == nullptr) {
      PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    }
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const InvariantViolation& e) {
    set_panic(e.what());
  } catch (const std::exception& e) {
    set_panic(e.what());
  } catch (...) {
    set_panic("the operation aborted");
  }
}

// ---- Registry and type creation ---------------------------------------------

std::atomic<MethodTable*>& registry_head(ClassId cls) {
  // Constant-initialised, so safe to use from any static initialiser.
  static constinit std::atomic<MethodTable*> heads[3] = {nullptr, nullptr, nullptr};
  // The enum value is the index, so ClassId must keep its values within 0 to 2; a further class
  // needs a longer array here and in TYPES.
  return heads[static_cast<int>(cls)];
}

namespace {

struct ClassInfo {
  const char* qualified_name;
  const char* doc;
  Py_ssize_t basic_size;
  destructor dealloc;
  unsigned long extra_flags;
};

PyTypeObject* TYPES[3] = {nullptr, nullptr, nullptr};  // guarded by the interpreter lock

}  // namespace

ClassInfo class_info(ClassId cls) {
  switch (cls) {
    case ClassId::VectorDatabase:
      // With Py_TPFLAGS_HAVE_GC the type needs a tp_traverse slot. class_type() adds none itself,
      // so a registered table has to supply it.
      return {"kelvara.VectorDatabase", VECTOR_DATABASE_DOC,
              static_cast<Py_ssize_t>(sizeof(DatabaseObject)), database_dealloc, Py_TPFLAGS_HAVE_GC};
    case ClassId::VectorDatabaseIterator:
      return {"kelvara.VectorDatabaseIterator", RECORD_ITERATOR_DOC,
              static_cast<Py_ssize_t>(sizeof(IteratorObject)), iterator_dealloc, 0};
    case ClassId::VectorDatabaseIdIterator:
      return {"kelvara.VectorDatabaseIdIterator", ID_ITERATOR_DOC,
              static_cast<Py_ssize_t>(sizeof(IteratorObject)), iterator_dealloc, 0};
  }
  return {};
}

// Creates the type on the first call and returns the cached one afterwards, as a borrowed pointer.
// It gathers the entries of every table registered for the class, so methods can be spread over
// several source files. A failure leaves the cache empty.
PyTypeObject* class_type(ClassId cls) {
  PyTypeObject*& cached = TYPES[static_cast<int>(cls)];
  if (cached != nullptr) return cached;
  ClassInfo info = class_info(cls);

  // The definitions below must outlive the type: they are kept for the life
  // of the process, like the type itself.
  auto* methods = new std::vector<PyMethodDef>();
  auto* getsets = new std::vector<PyGetSetDef>();
  std::vector<PyType_Slot> slots;
  slots.push_back({Py_tp_doc, const_cast<char*>(info.doc)});
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(info.dealloc)});
  for (MethodTable* t = registry_head(cls).load(std::memory_order_acquire); t != nullptr;
       t = t->next) {
    for (std::size_t i = 0; i < t->method_count; ++i) {
      const MethodEntry& e = t->methods[i];
      if (e.kind == EntryKind::Method) {
        methods->push_back({e.name, reinterpret_cast<PyCFunction>(e.function), e.flags, e.doc});
        continue;
      }
      PyGetSetDef* gs = nullptr;
      // A property's getter and setter are separate entries, possibly in different tables. They
      // are matched by name and merged into one definition, in either order. A property without a
      // setter entry keeps a null `set` and is read-only in Python.
      for (PyGetSetDef& existing : *getsets) {
        if (std::string(existing.name) == e.name) gs = &existing;
      }
      if (gs == nullptr) {
        getsets->push_back({e.name, nullptr, nullptr, nullptr, nullptr});
        // Valid only until the next push_back, which may move the elements; it is looked up afresh
        // for each entry.
        gs = &getsets->back();
      }
      if (e.kind == EntryKind::Getter) {
        gs->get = reinterpret_cast<getter>(e.function);
        gs->doc = e.doc;
      } else {
        gs->set = reinterpret_cast<setter>(e.function);
      }
    }
    for (std::size_t i = 0; i < t->slot_count; ++i) {
      slots.push_back({t->slots[i].slot, t->slots[i].function});
    }
  }
  // Python finds the end of these arrays by a zeroed entry. The data() pointers are taken only
  // after these last additions, since growing a vector can move its storage.
  methods->push_back({nullptr, nullptr, 0, nullptr});
  getsets->push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
  slots.push_back({Py_tp_methods, methods->data()});
  slots.push_back({Py_tp_getset, getsets->data()});
  slots.push_back({0, nullptr});

  PyType_Spec spec{};
  spec.name = info.qualified_name;
  spec.basicsize = static_cast<int>(info.basic_size);
  spec.itemsize = 0;
  // Disallowing instantiation makes a call of the class from Python raise TypeError. Objects come
  // only from C++ code, such as make_iterator(), which also constructs their members.
  spec.flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | info.extra_flags;
  spec.slots = slots.data();
  PyObject* type = PyType_FromSpec(&spec);
  if (type == nullptr) {
    // No type exists to refer to the definitions, so they can be freed here; after success they
    // must stay.
    delete methods;
    delete getsets;
    throw PyError{};
  }
  cached = reinterpret_cast<PyTypeObject*>(type);  // kept for the process
  return cached;
}

// ---- Module ---------------------------------------------------------------

namespace {

PyObject* MODULE = nullptr;  // the one module of the process; guarded by the interpreter lock

const char* const MODULE_DOC =
    "An embedded vector database.\n\n"
    "Records (a str id, a float32 vector, JSON metadata and optional text) are stored and "
    "searched in this process, with no server: HNSW nearest-neighbour search under L2, cosine "
    "or inner-product distance (optionally SQ8-quantized), metadata filters, BM25 text search, "
    "hybrid search by weighted reciprocal rank fusion and multi-vector (late-interaction) "
    "documents. A database opened by path persists to disk; every write that returns is "
    "durable.\n\n"
    "    import kelvara\n"
    "    with kelvara.open(\"fruit\", dimensions=3) as db:\n"
    "        db.set(\"apple\", [0.1, 0.9, 0.0], {\"colour\": \"red\"})\n"
    "        db.search([0.1, 0.8, 0.1], k=5, filter={\"colour\": \"red\"})\n\n"
    "open() returns a VectorDatabase; help(kelvara.VectorDatabase) lists its methods. Every "
    "error is a kelvara.Error: InvalidArgumentError (a ValueError) for a bad value, QueryError "
    "for a text query that cannot be read, NotFoundError, ClosedError, LockedError, "
    "CorruptionError and StorageError; an argument of the wrong Python type raises TypeError.";

PyModuleDef MODULE_DEF = {
    PyModuleDef_HEAD_INIT,
    "kelvara",
    MODULE_DOC,
    0,  // no per-module state; a repeated initialisation calls the initialiser again
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

void add_to_module(PyObject* module, const char* name, PyObject* value /* borrowed */) {
  // The first name added finds no `__all__` and creates it. Only AttributeError means that; other
  // errors are passed on, and the expected one is cleared before further API calls.
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyError{};
    PyErr_Clear();
    all = PyRef::check(PyList_New(0));
    if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) throw PyError{};
  }
  PyRef name_obj = PyRef::check(PyUnicode_FromString(name));
  if (PyList_Append(all.get(), name_obj.get()) < 0) throw PyError{};
  if (PyObject_SetAttr(module, name_obj.get(), value) < 0) throw PyError{};
}

PyObject* make_module() {
  PyRef module = PyRef::check(PyModule_Create(&MODULE_DEF));
  PyRef module_name = PyRef::check(PyObject_GetAttrString(module.get(), "__name__"));
  if (!PyUnicode_Check(module_name.get())) raise(PyExc_TypeError, "module __name__ is not a str");
  // The module is passed as the function's self, and its name becomes the function's `__module__`.
  PyRef open_fn =
      PyRef::check(PyCFunction_NewEx(&OPEN_METHOD_DEF, module.get(), module_name.get()));
  add_to_module(module.get(), "open", open_fn.get());
  add_to_module(module.get(), "VectorDatabase",
                reinterpret_cast<PyObject*>(class_type(ClassId::VectorDatabase)));
  add_to_module(module.get(), "VectorDatabaseIdIterator",
                reinterpret_cast<PyObject*>(class_type(ClassId::VectorDatabaseIdIterator)));
  // The exception classes have to exist before exception_classes() is read on the next line.
  make_exception_classes();
  for (const auto& [name, type] : exception_classes()) add_to_module(module.get(), name, type);
  // The package version (pyproject.toml); not part of __all__.
  if (PyModule_AddStringConstant(module.get(), "__version__", KELVARA_VERSION) < 0) throw PyError{};
  // Until this release the PyRef owns the module, so a failure in any step above drops it.
  return module.release();
}

}  // namespace

// A borrowed reference, null until PyInit_kelvara() has completed once; code run from
// make_module() cannot rely on it.
PyObject* module_object() { return MODULE; }

}  // namespace kelvara::python

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_kelvara() {
  using namespace kelvara::python;
  // A repeated initialisation gets the same module back, with a new reference for the caller.
  if (MODULE != nullptr) {
    Py_INCREF(MODULE);
    return MODULE;
  }
  PyObject* module = nullptr;
  // On failure MODULE stays null, so a later import starts again.
  if (!guarded([&] { module = make_module(); })) return nullptr;
  MODULE = module;  // the cache keeps this reference
  Py_INCREF(module);
  return module;
}
