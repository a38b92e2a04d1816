// The binding layer under every method of the module: owned references,
// the way a Python error travels out of a method body, the call wrappers that
// every entry point goes through, releasing the interpreter lock, and the
// registry of method tables from which the types are built.
//
// Thread safety: everything here that touches a PyObject runs with the
// interpreter lock held. The registry heads are written only by static
// initialisers (atomic compare-and-swap) and read when a type is created.
//
// Invariants:
//  1. A method body either returns a new reference or throws PyError with the
//     interpreter's error indicator set; the wrappers turn that into the
//     failure value of the slot. Nothing else escapes a wrapper: broken
//     engine invariants become the panic exception, allocation failures
//     MemoryError.
//  2. No PyObject* is touched while the interpreter lock is released
//     (GilRelease scopes hold only C++ values).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace kelvara::python {

// Thrown by a method body after it has set the interpreter's error.
struct PyError {};

// Owns one strong reference (or none). Borrowed references stay raw
// PyObject* and are marked "borrowed" where they are kept.
class PyRef {
 public:
  PyRef() = default;
  // Takes over a new reference; null stays empty.
  static PyRef steal(PyObject* o) { return PyRef(o); }
  // Takes a new reference to a borrowed object.
  static PyRef borrow(PyObject* o) {
    Py_XINCREF(o);
    return PyRef(o);
  }
  // Takes over a new reference that must not be null; a null means the
  // call that produced it failed with the error indicator set.
  static PyRef check(PyObject* o) {
    if (o == nullptr) throw PyError{};
    return PyRef(o);
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyRef(PyRef&& other) noexcept : o_(std::exchange(other.o_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      PyObject* old = std::exchange(o_, std::exchange(other.o_, nullptr));
      Py_XDECREF(old);
    }
    return *this;
  }
  ~PyRef() { Py_XDECREF(o_); }

  PyObject* get() const { return o_; }
  explicit operator bool() const { return o_ != nullptr; }
  // Hands the reference to the caller.
  PyObject* release() { return std::exchange(o_, nullptr); }

 private:
  explicit PyRef(PyObject* o) : o_(o) {}
  PyObject* o_ = nullptr;
};

// Sets the error indicator and throws PyError.
[[noreturn]] void raise(PyObject* type, const std::string& message);
// Throws PyError when the interpreter's error indicator is set (after a C API
// call whose failure value is ambiguous).
inline void throw_if_error() {
  if (PyErr_Occurred() != nullptr) throw PyError{};
}
// Throws PyError when a C API call returned its failure value; sets
// SystemError when the call left no error behind.
[[noreturn]] void throw_current();

// Releases the interpreter lock for the scope. Only C++ values may be
// touched inside it.
class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  ~GilRelease() { PyEval_RestoreThread(state_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

// Runs `body` and maps whatever it throws to a set Python error (invariant 1).
// Returns true on success.
template <typename F>
bool guarded(F&& body) noexcept;

// The exception type raised for a broken engine invariant: derived directly
// from BaseException, created on first need, not a module attribute.
PyObject* panic_exception_type();
// Sets the panic exception with `message`.
void set_panic(const char* message) noexcept;

// Error handling shared by every wrapper: converts the in-flight C++
// exception into the interpreter's error indicator.
void set_error_from_current_exception() noexcept;

template <typename F>
bool guarded(F&& body) noexcept {
  try {
    body();
    return true;
  } catch (...) {
    set_error_from_current_exception();
    return false;
  }
}

// Call wrappers, one per calling convention. `Body` receives the object and
// the interpreter's arguments and returns a new reference (or throws).
using FastBody = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames);
using SelfBody = PyObject* (*)(PyObject* self);

template <FastBody Body>
PyObject* fastcall_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  PyObject* result = nullptr;
  guarded([&] { result = Body(self, args, nargs, kwnames); });
  return result;
}

template <SelfBody Body>
PyObject* noargs_entry(PyObject* self, PyObject* /*unused*/) {
  PyObject* result = nullptr;
  guarded([&] { result = Body(self); });
  return result;
}

template <SelfBody Body>
PyObject* self_entry(PyObject* self) {
  PyObject* result = nullptr;
  guarded([&] { result = Body(self); });
  return result;
}

template <SelfBody Body>
PyObject* getter_entry(PyObject* self, void* /*closure*/) {
  PyObject* result = nullptr;
  guarded([&] { result = Body(self); });
  return result;
}

template <void (*Body)(PyObject* self, PyObject* value)>
int setter_entry(PyObject* self, PyObject* value, void* /*closure*/) {
  return guarded([&] { Body(self, value); }) ? 0 : -1;
}

template <Py_ssize_t (*Body)(PyObject* self)>
Py_ssize_t length_entry(PyObject* self) {
  Py_ssize_t result = -1;
  if (!guarded([&] { result = Body(self); })) return -1;
  return result;
}

template <bool (*Body)(PyObject* self)>
int truth_entry(PyObject* self) {
  bool result = false;
  if (!guarded([&] { result = Body(self); })) return -1;
  return result ? 1 : 0;
}

template <bool (*Body)(PyObject* self, PyObject* key)>
int contains_entry(PyObject* self, PyObject* key) {
  bool result = false;
  if (!guarded([&] { result = Body(self, key); })) return -1;
  return result ? 1 : 0;
}

// ---- Method tables -------------------------------------------------------

enum class EntryKind { Method, Getter, Setter };

struct MethodEntry {
  EntryKind kind;
  const char* name;
  void* function;  // PyCFunction, getter or setter
  int flags;       // calling convention (methods only)
  const char* doc;
};

struct SlotEntry {
  int slot;  // Py_tp_iter, Py_mp_length, ...
  void* function;
};

// One method table of one class, linked into that class's registry list.
struct MethodTable {
  const MethodEntry* methods;
  std::size_t method_count;
  const SlotEntry* slots;
  std::size_t slot_count;
  MethodTable* next = nullptr;
};

enum class ClassId { VectorDatabase = 0, VectorDatabaseIterator = 1, VectorDatabaseIdIterator = 2 };

// Head of each class's registry list; written by static initialisers only.
std::atomic<MethodTable*>& registry_head(ClassId cls);

// Pushes `table` onto the head of the class's list without a lock. Called
// from static initialisers, before the interpreter calls the module
// initialiser.
inline void register_table(ClassId cls, MethodTable* table) {
  std::atomic<MethodTable*>& head = registry_head(cls);
  MethodTable* old = head.load(std::memory_order_relaxed);
  do {
    table->next = old;
  } while (!head.compare_exchange_weak(old, table, std::memory_order_release,
                                       std::memory_order_relaxed));
}

// Registers a table at library load: `static TableRegistration r(cls, &table);`
struct TableRegistration {
  TableRegistration(ClassId cls, MethodTable* table) { register_table(cls, table); }
};

// The type object of a class, created on first need from its registered
// tables; throws PyError (with the interpreter's error set) when the type
// cannot be created. Borrowed: types live for the whole process.
PyTypeObject* class_type(ClassId cls);

// Module object helpers used by the initialiser.
PyObject* module_object();

}  // namespace kelvara::python
