#include "signals.h"

#include <atomic>

#include "conversions.h"

namespace kelvara::python {

namespace {

// The Interrupt of the active watch. It lives for the process, so a handler
// still running on another thread when a watch ends never writes to freed
// memory; a new watch clears it before use.
Interrupt WATCHED;
// Whether a watch is active (written with the interpreter lock held, read by
// the handler).
std::atomic<bool> WATCHING{false};
// CPython's SIGINT disposition while a watch is active: the handler passes
// every signal on to it. Written before WATCHING is set.
struct sigaction FORWARD_TO {};

extern "C" void forward_sigint(int signo, siginfo_t* info, void* context) {
  if (WATCHING.load(std::memory_order_acquire)) WATCHED.request();
  if ((FORWARD_TO.sa_flags & SA_SIGINFO) != 0) {
    FORWARD_TO.sa_sigaction(signo, info, context);
  } else if (FORWARD_TO.sa_handler != SIG_DFL && FORWARD_TO.sa_handler != SIG_IGN) {
    FORWARD_TO.sa_handler(signo);
  }
}

// A module attribute as a new reference; null (the error cleared) when it
// cannot be had.
PyObject* attribute(const char* module, const char* name) {
  PyRef m = PyRef::steal(PyImport_ImportModule(module));
  PyObject* a = m ? PyObject_GetAttrString(m.get(), name) : nullptr;
  if (a == nullptr) PyErr_Clear();
  return a;
}

bool on_main_thread() {
  static unsigned long main_ident = 0;
  if (main_ident == 0) {
    PyRef main = PyRef::steal(attribute("threading", "main_thread"));
    PyRef thread = main ? PyRef::steal(PyObject_CallNoArgs(main.get())) : PyRef();
    PyRef ident = thread ? PyRef::steal(PyObject_GetAttrString(thread.get(), "ident")) : PyRef();
    if (ident) main_ident = PyLong_AsUnsignedLong(ident.get());
    if (PyErr_Occurred() != nullptr) {
      PyErr_Clear();
      main_ident = 0;
    }
    if (main_ident == 0) return false;
  }
  return PyThread_get_thread_ident() == main_ident;
}

// Python's SIGINT handler is the one that raises KeyboardInterrupt.
bool default_sigint_handler() {
  static PyObject* getsignal = attribute("signal", "getsignal");                   // kept for the process
  static PyObject* default_handler = attribute("signal", "default_int_handler");  // kept for the process
  if (getsignal == nullptr || default_handler == nullptr) return false;
  PyRef signo = PyRef::steal(PyLong_FromLong(SIGINT));
  PyRef handler = signo ? PyRef::steal(PyObject_CallOneArg(getsignal, signo.get())) : PyRef();
  if (!handler) {
    PyErr_Clear();
    return false;
  }
  return handler.get() == default_handler;
}

}  // namespace

SignalWatch::SignalWatch() : interrupt_(start()), scope_(*interrupt_) {}

const Interrupt* SignalWatch::start() {
  // A SIGINT that arrived before the call (while arguments were converted)
  // raises now.
  if (PyErr_CheckSignals() < 0) throw PyError{};
  if (WATCHING.load(std::memory_order_relaxed) || !on_main_thread() || !default_sigint_handler()) return &idle_;
  if (sigaction(SIGINT, nullptr, &previous_) != 0) return &idle_;
  const bool has_handler = (previous_.sa_flags & SA_SIGINFO) != 0 ||
                           (previous_.sa_handler != SIG_DFL && previous_.sa_handler != SIG_IGN);
  if (!has_handler) return &idle_;
  FORWARD_TO = previous_;
  WATCHED.clear();
  WATCHING.store(true, std::memory_order_release);
  struct sigaction mine {};
  mine.sa_sigaction = forward_sigint;
  mine.sa_mask = previous_.sa_mask;
  mine.sa_flags = (previous_.sa_flags | SA_SIGINFO) & ~SA_RESETHAND;
  if (sigaction(SIGINT, &mine, nullptr) != 0) {
    WATCHING.store(false, std::memory_order_release);
    return &idle_;
  }
  active_ = true;
  return &WATCHED;
}

SignalWatch::~SignalWatch() {
  if (!active_) return;
  (void)sigaction(SIGINT, &previous_, nullptr);
  WATCHING.store(false, std::memory_order_release);
}

void SignalWatch::raise_if_requested() const {
  if (requested()) convert_error(interrupted_error());
}

}  // namespace kelvara::python
