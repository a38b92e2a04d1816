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

// A module attribute as a new reference. Importing may run Python code, and
// with it a pending signal handler: its exception propagates (PyError), it
// is never cleared, so no Ctrl-C is lost.
PyRef attribute(const char* module, const char* name) {
  PyRef m = PyRef::check(PyImport_ImportModule(module));
  return PyRef::check(PyObject_GetAttrString(m.get(), name));
}

bool on_main_thread() {
  static unsigned long main_ident = 0;  // written with the interpreter lock held
  if (main_ident == 0) {
    PyRef main = attribute("threading", "main_thread");
    PyRef thread = PyRef::check(PyObject_CallNoArgs(main.get()));
    PyRef ident = PyRef::check(PyObject_GetAttrString(thread.get(), "ident"));
    const unsigned long value = PyLong_AsUnsignedLong(ident.get());
    throw_if_error();
    main_ident = value;
  }
  return PyThread_get_thread_ident() == main_ident;
}

// Python's SIGINT handler is the one that raises KeyboardInterrupt.
bool default_sigint_handler() {
  static PyObject* getsignal = attribute("signal", "getsignal").release();                   // kept for the process
  static PyObject* default_handler = attribute("signal", "default_int_handler").release();  // kept for the process
  PyRef signo = PyRef::check(PyLong_FromLong(SIGINT));
  PyRef handler = PyRef::check(PyObject_CallOneArg(getsignal, signo.get()));
  return handler.get() == default_handler;
}

}  // namespace

SignalWatch::SignalWatch() : interrupt_(start()), scope_(*interrupt_) {}

const Interrupt* SignalWatch::start() {
  if (!WATCHING.load(std::memory_order_relaxed) && on_main_thread() && default_sigint_handler() &&
      sigaction(SIGINT, nullptr, &previous_) == 0 &&
      ((previous_.sa_flags & SA_SIGINFO) != 0 ||
       (previous_.sa_handler != SIG_DFL && previous_.sa_handler != SIG_IGN))) {
    FORWARD_TO = previous_;
    WATCHED.clear();
    WATCHING.store(true, std::memory_order_release);
    struct sigaction mine {};
    mine.sa_sigaction = forward_sigint;
    mine.sa_mask = previous_.sa_mask;
    mine.sa_flags = (previous_.sa_flags | SA_SIGINFO) & ~SA_RESETHAND;
    if (sigaction(SIGINT, &mine, nullptr) == 0) {
      active_ = true;
    } else {
      WATCHING.store(false, std::memory_order_release);
    }
  }
  // A SIGINT that arrived before the watch (while the arguments were
  // converted) raises now, before any work.
  if (PyErr_CheckSignals() < 0) {
    stop();
    throw PyError{};
  }
  return active_ ? &WATCHED : &idle_;
}

void SignalWatch::stop() {
  if (!active_) return;
  (void)sigaction(SIGINT, &previous_, nullptr);
  WATCHING.store(false, std::memory_order_release);
  active_ = false;
}

SignalWatch::~SignalWatch() { stop(); }

void SignalWatch::raise_if_requested() const {
  if (requested()) convert_error(interrupted_error());
}

}  // namespace kelvara::python
